// Locks that a child of fork finds free, and work that it finds finished. fork copies only the
// calling thread: a lock that another thread held at that moment stays held in the child for
// good, and the child's first use of it hangs; work that another thread had under way is never
// finished there. A lock handed to LockAroundFork is taken before every fork and released after
// it, in the parent and in the child. The locks handed there are short-held and never nested in
// one another, so the order in which they are taken does not matter; a lock under which they may
// be taken is handed to LockAroundForkFirst instead.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace norix {

// `mu` must live until the process ends. A shared mutex is taken exclusively.
void LockAroundFork(std::mutex& mu);
void LockAroundFork(std::shared_mutex& mu);

// A lock held while locks of LockAroundFork are taken (the context's lock of its random sources,
// held across a draw that looks up the platform's registries): taken before all of those.
void LockAroundForkFirst(std::mutex& mu);

// Work on other threads that a child must find finished (the input layers' prefetch workers).
// Before every fork, before any of the locks above is taken, `finish` returns once no such work
// is under way, and keeps new work from starting until `resume_in_parent` or `resume_in_child`
// runs after the fork. The work may take any of the locks above.
struct ForkFinisher {
  void (*finish)();
  void (*resume_in_parent)();
  void (*resume_in_child)();
};
void FinishBeforeFork(const ForkFinisher& finisher);

}  // namespace norix
