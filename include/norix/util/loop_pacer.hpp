// The pacing of the thread team's short loops on a busy machine (norix/util/parallel.hpp): how
// many threads a loop of little work may use, learnt from how long such loops wait for helpers
// that lost their cores. The team keeps one; it is a class of its own so that its rules can be
// tested with made-up times.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace norix {

// The threads that short loops may use: halved where their waits on preempted helpers cost more
// than a share of their time, raised again one at a time by loops that try one thread more once
// the pause is over, so that on a partly busy machine the count settles near the cores left
// free. A heuristic shared by every thread: relaxed updates that race only change
// which loop tries next, or which window a loop's time falls into.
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
  // The pacer weighs the time its short loops lost in such waits against the time they took, over
  // windows of this length. Where more than kMostLost of it was lost, short loops use half the
  // threads for a pause; a loop now and then on one thread more than that is stalled by a
  // preemption on a quiet machine too, and costs less than giving up the threads would.
  static constexpr int64_t kWindowNs = 100'000'000;
  static constexpr double kMostLost = 0.125;
  // The first pause; each window that loses too much doubles it, up to the last figure, and each
  // loop that tries one thread more and is not held up halves it again.
  static constexpr int64_t kMinPauseNs = 50'000'000;
  static constexpr int64_t kMaxPauseNs = 2'000'000'000;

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
    const int64_t window_end = window_end_.load(std::memory_order_relaxed);
    if (now < window_end) return;
    const int64_t spent = spent_ns_.exchange(0, std::memory_order_relaxed);
    const int64_t lost = lost_ns_.exchange(0, std::memory_order_relaxed);
    const int most = most_threads_.exchange(0, std::memory_order_relaxed);
    window_end_.store(now + kWindowNs, std::memory_order_relaxed);
    // A window whose loops stopped long before it ended tells of another time: it is dropped.
    const bool current = now < window_end + kWindowNs;
    if (current && static_cast<double>(lost) > kMostLost * static_cast<double>(spent)) {
      // Half the most that a loop of the window used (the cap can stand above what loops ask).
      cap_.store(std::max(1, std::min(cap, std::max(most, threads)) / 2),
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
