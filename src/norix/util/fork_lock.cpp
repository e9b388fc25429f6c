#include "norix/util/fork_lock.hpp"

#include <pthread.h>

#include <vector>

namespace norix {

namespace {

struct ForkLocks {
  std::mutex mu;  // guards locks; held from before a fork until after it
  std::vector<std::mutex*> locks;
};

ForkLocks& Locks() {
  static ForkLocks* locks = new ForkLocks;  // never destroyed: a fork may come at any time
  return *locks;
}

void Prepare() {
  ForkLocks& f = Locks();
  f.mu.lock();
  for (std::mutex* mu : f.locks) mu->lock();
}

void Release() {
  ForkLocks& f = Locks();
  for (auto it = f.locks.rbegin(); it != f.locks.rend(); ++it) (*it)->unlock();
  f.mu.unlock();
}

}  // namespace

void LockAroundFork(std::mutex& mu) {
  static const bool registered = [] {
    Locks();
    pthread_atfork(Prepare, Release, Release);
    return true;
  }();
  (void)registered;
  ForkLocks& f = Locks();
  std::lock_guard<std::mutex> lock(f.mu);
  f.locks.push_back(&mu);
}

}  // namespace norix
