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

struct ForkLocks {
  std::mutex mu;  // guards locks; held from before a fork until after it
  std::vector<ForkLock> locks;
};

ForkLocks& Locks() {
  static ForkLocks* locks = new ForkLocks;  // never destroyed: a fork may come at any time
  return *locks;
}

void Prepare() {
  ForkLocks& f = Locks();
  f.mu.lock();
  for (const ForkLock& l : f.locks) l.lock(l.mu);
}

void ReleaseInParent() {
  ForkLocks& f = Locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) it->unlock_in_parent(it->mu);
  f.mu.unlock();
}

void ReleaseInChild() {
  ForkLocks& f = Locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) it->free_in_child(it->mu);
  f.mu.unlock();
}

void Register(const ForkLock& entry) {
  static const bool registered = [] {
    Locks();
    pthread_atfork(Prepare, ReleaseInParent, ReleaseInChild);
    return true;
  }();
  (void)registered;
  ForkLocks& f = Locks();
  std::lock_guard<std::mutex> lock(f.mu);
  f.locks.push_back(entry);
}

}  // namespace

void LockAroundFork(std::mutex& mu) {
  Register(ForkLock{&mu, [](void* m) { static_cast<std::mutex*>(m)->lock(); },
                    [](void* m) { static_cast<std::mutex*>(m)->unlock(); },
                    [](void* m) { static_cast<std::mutex*>(m)->unlock(); }});
}

void LockAroundFork(std::shared_mutex& mu) {
  Register(ForkLock{&mu, [](void* m) { static_cast<std::shared_mutex*>(m)->lock(); },
                    [](void* m) { static_cast<std::shared_mutex*>(m)->unlock(); },
                    [](void* m) { new (m) std::shared_mutex(); }});
}

}  // namespace norix
