// The pacing of the thread team's short loops on a busy machine (norix/util/parallel.hpp): how
// many threads a loop of little work may use, learnt from how long such loops wait for helpers
// that lost their cores. The team keeps one; it is a class of its own so that its rules can be
// tested with made-up times.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace norix {

// The threads that short loops may use: cut to a quarter where their waits on preempted helpers
// cost more than a share of their time, raised again one at a time by loops that try one thread
// more once the pause is over, so that on a partly busy machine the count settles near the cores
// left free. A heuristic shared by every thread: relaxed updates that race only change which loop
// tries next, or which window a loop's time falls into.
class LoopPacer {
 public:
  // More threads than any team has.
  static constexpr int kMaxPacedThreads = 64;

  // A short loop whose caller, its own chunks done, waits longer than this for a helper's last
  // chunk (and longer than kStallChunks of its own chunks take) has had a helper lose its core: on
  // a quiet machine the wait is at most about one chunk. A preemption lasts a scheduler slice, some
  // milliseconds.
  static constexpr int64_t kStallNs = 500'000;
  static constexpr int64_t kStallChunks = 4;
  // The pacer weighs the time its short loops lost in such waits against the time they took, in
  // windows of kWindowNs, as each loss comes and not only when the window ends: where more than
  // kMostLost of the time was lost, short loops use a quarter of the threads for a pause. The time
  // is counted as at least kLeastTimeNs, so that a single preemption at a window's start (one on a
  // quiet machine now and then) does not cost the threads, while on a busy machine a few
  // preemptions in a row cut them within milliseconds.
  static constexpr int64_t kWindowNs = 100'000'000;
  static constexpr int64_t kLeastTimeNs = 40'000'000;
  static constexpr double kMostLost = 0.125;
  // The first pause; each window that loses too much doubles it, up to the last figure, and each
  // loop that tries one thread more and is not held up halves it again.
  static constexpr int64_t kMinPauseNs = 50'000'000;
  static constexpr int64_t kMaxPauseNs = 2'000'000'000;

  // Whether short loops are held to fewer threads now: the machine has been found busy. A helper
  // then sleeps at once between loops, since spinning on a contended core would only use up the
  // scheduler's share it needs for its next chunk.
  bool Pausing(const int64_t now) const { return now < retry_at_.load(std::memory_order_relaxed); }

  // The threads a short loop that wants `wanted` may use now.
  int Allowed(const int wanted, const int64_t now) const {
    const int cap = cap_.load(std::memory_order_relaxed);
    if (wanted <= cap) return wanted;
    if (now < retry_at_.load(std::memory_order_relaxed)) return cap;
    return cap + 1;
  }

  // Called after a short loop on `threads` threads whose caller ran `caller_chunks` chunks in
  // `caller_ns` and then waited `wait_ns` for the helpers.
  void Observe(const int threads, const int64_t caller_chunks, const int64_t caller_ns,
               const int64_t wait_ns, const int64_t now) {
    const int64_t chunk_ns = caller_chunks > 0 ? caller_ns / caller_chunks : 0;
    const bool stalled = wait_ns > std::max(kStallNs, kStallChunks * chunk_ns);
    spent_ns_.fetch_add(caller_ns + wait_ns, std::memory_order_relaxed);
    if (stalled) lost_ns_.fetch_add(wait_ns, std::memory_order_relaxed);
    for (int most = most_threads_.load(std::memory_order_relaxed);
         threads > most &&
         !most_threads_.compare_exchange_weak(most, threads, std::memory_order_relaxed);) {
    }
    const int cap = cap_.load(std::memory_order_relaxed);
    if (!stalled && threads > cap) {
      // A loop that tried more threads and was not held up.
      cap_.store(threads, std::memory_order_relaxed);
      pause_ns_.store(std::max(kMinPauseNs, pause_ns_.load(std::memory_order_relaxed) / 2),
                      std::memory_order_relaxed);
    }
    const int64_t spent = spent_ns_.load(std::memory_order_relaxed);
    const int64_t lost = lost_ns_.load(std::memory_order_relaxed);
    const bool losing =
        static_cast<double>(lost) > kMostLost * static_cast<double>(std::max(spent, kLeastTimeNs));
    if (!losing && now < window_end_.load(std::memory_order_relaxed)) return;
    // A new window: the loss is judged (and reset) or the window is over.
    spent_ns_.store(0, std::memory_order_relaxed);
    lost_ns_.store(0, std::memory_order_relaxed);
    const int most = most_threads_.exchange(0, std::memory_order_relaxed);
    window_end_.store(now + kWindowNs, std::memory_order_relaxed);
    if (losing) {
      // A quarter of the most that a loop of the window used (the cap can stand above what loops
      // ask): on a busy machine every further loss costs a scheduler slice, so the count drops
      // fast and climbs back one thread a loop.
      cap_.store(std::max(1, std::min(cap, std::max(most, threads)) / 4),
                 std::memory_order_relaxed);
      const int64_t pause = std::min(kMaxPauseNs, 2 * pause_ns_.load(std::memory_order_relaxed));
      pause_ns_.store(pause, std::memory_order_relaxed);
      retry_at_.store(now + pause, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<int> cap_{kMaxPacedThreads};
  std::atomic<int64_t> pause_ns_{kMinPauseNs / 2};
  std::atomic<int64_t> retry_at_{0};
  std::atomic<int64_t> window_end_{0};
  std::atomic<int64_t> spent_ns_{0};
  std::atomic<int64_t> lost_ns_{0};
  std::atomic<int> most_threads_{0};
};

}  // namespace norix
