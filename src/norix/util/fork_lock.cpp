#include "norix/util/fork_lock.hpp"

#include <pthread.h>

#include <new>
#include <vector>

namespace norix {

namespace {

// A registered lock: the mutex, how to take it, and how to free it in the parent and in the
// child. A shared mutex records its writer's thread id, which the child's single thread does not
// have: the child makes it anew (nothing else runs there to hold it) instead of unlocking it.
struct ForkLock {
  void* mu;
  void (*lock)(void*);
  void (*unlock_in_parent)(void*);
  void (*free_in_child)(void*);
};

// Each list has its own guard, held from before a fork until after it. A fork runs the finishers
// first, holding only their list's guard: the work they wait for may take any lock below or hand
// a new one over (but never a finisher). Then it takes the first locks, then the others, and
// releases everything in the opposite order.
struct ForkLocks {
  std::mutex finishers_mu;
  std::vector<ForkFinisher> finishers;
  std::mutex first_mu;
  std::vector<ForkLock> first;
  std::mutex mu;
  std::vector<ForkLock> locks;
};

ForkLocks& Locks() {
  static ForkLocks* locks = new ForkLocks;  // never destroyed: a fork may come at any time
  return *locks;
}

void TakeAll(std::vector<ForkLock>& locks) {
  for (const ForkLock& l : locks) l.lock(l.mu);
}

void Prepare() {
  ForkLocks& f = Locks();
  f.finishers_mu.lock();
  for (const ForkFinisher& finisher : f.finishers) finisher.finish();
  f.first_mu.lock();
  TakeAll(f.first);
  f.mu.lock();
  TakeAll(f.locks);
}

// Everything Prepare took, in the opposite order; `child` picks how each piece is freed.
void ReleaseAll(const bool child) {
  ForkLocks& f = Locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) {
    (child ? it->free_in_child : it->unlock_in_parent)(it->mu);
  }
  f.mu.unlock();
  for (auto it = f.first.rbegin(); it != f.first.rend(); ++it) {
    (child ? it->free_in_child : it->unlock_in_parent)(it->mu);
  }
  f.first_mu.unlock();
  for (auto it = f.finishers.rbegin(); it != f.finishers.rend(); ++it) {
    (child ? it->resume_in_child : it->resume_in_parent)();
  }
  f.finishers_mu.unlock();
}

void ReleaseInParent() {
  ReleaseAll(false);
}

void ReleaseInChild() {
  ReleaseAll(true);
}

void RegisterHandlers() {
  static const bool registered = [] {
    Locks();
    pthread_atfork(Prepare, ReleaseInParent, ReleaseInChild);
    return true;
  }();
  (void)registered;
}

void Register(const ForkLock& entry) {
  RegisterHandlers();
  ForkLocks& f = Locks();
  std::lock_guard<std::mutex> lock(f.mu);
  f.locks.push_back(entry);
}

ForkLock MutexEntry(std::mutex& mu) {
  return ForkLock{&mu, [](void* m) { static_cast<std::mutex*>(m)->lock(); },
                  [](void* m) { static_cast<std::mutex*>(m)->unlock(); },
                  [](void* m) { static_cast<std::mutex*>(m)->unlock(); }};
}

}  // namespace

void LockAroundFork(std::mutex& mu) {
  Register(MutexEntry(mu));
}

void LockAroundFork(std::shared_mutex& mu) {
  Register(ForkLock{&mu, [](void* m) { static_cast<std::shared_mutex*>(m)->lock(); },
                    [](void* m) { static_cast<std::shared_mutex*>(m)->unlock(); },
                    [](void* m) { new (m) std::shared_mutex(); }});
}

void LockAroundForkFirst(std::mutex& mu) {
  RegisterHandlers();
  ForkLocks& f = Locks();
  std::lock_guard<std::mutex> lock(f.first_mu);
  f.first.push_back(MutexEntry(mu));
}

void FinishBeforeFork(const ForkFinisher& finisher) {
  RegisterHandlers();
  ForkLocks& f = Locks();
  std::lock_guard<std::mutex> lock(f.finishers_mu);
  f.finishers.push_back(finisher);
}

}  // namespace norix
