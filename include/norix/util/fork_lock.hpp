// Locks that a child of fork finds free. fork copies only the calling thread: a lock that another
// thread held at that moment stays held in the child for good, and the child's first use of it
// hangs. A lock handed to LockAroundFork is taken before every fork and released after it, in the
// parent and in the child. The locks handed here are short-held and never nested, so the order in
// which they are taken does not matter.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace norix {

// `mu` must live until the process ends. A shared mutex is taken exclusively.
void LockAroundFork(std::mutex& mu);
void LockAroundFork(std::shared_mutex& mu);

}  // namespace norix
