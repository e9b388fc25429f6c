// The host thread team. Workers are started on first use, up to the largest team asked for, and
// sleep on a condition variable between loops. A loop is a Job shared by the caller and the
// workers that join it: chunks are claimed from an atomic counter, and the caller returns once
// every chunk is done. A worker that wakes after the last chunk was claimed finds nothing to do
// and goes back to sleep; it never touches the caller's body, so the caller need not wait for it.
#include "norix/util/parallel.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>

namespace norix {

namespace {

// A fixed team size above the cores is allowed for tests (a thread count that does not divide the
// work); this bounds it.
constexpr int kMaxForcedThreads = 64;

int ProcessCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// A thread count from the environment: the number the variable starts with, when positive (so
// the first entry of OMP_NUM_THREADS's list, "8,2"), else 0.
int ThreadsSetting(const char* variable) {
  const char* setting = std::getenv(variable);
  if (setting == nullptr) return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(setting, &end, 10);
  if (end == setting || errno != 0 || value < 1) return 0;
  return static_cast<int>(std::min<long>(value, INT_MAX));
}

int DefaultThreads() {
  const int cores = ProcessCores();
  const int setting = ThreadsSetting("OMP_NUM_THREADS");
  return setting > 0 ? std::min(setting, cores) : cores;
}

// OpenBLAS's own threads split each product evenly and spin while they wait for one another: on a
// machine whose cores are busy elsewhere a threaded product becomes many times slower than one
// thread. So OpenBLAS runs on one thread, set once when the library loads (after OpenBLAS's own
// start-up, which reads OPENBLAS_NUM_THREADS), and the team does the spreading.
const bool blas_on_one_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

std::atomic<int> forced_threads{0};

// True on a thread while it runs chunks of a loop: a loop it starts runs on that thread alone.
thread_local bool in_team = false;

struct Job {
  const std::function<void(int64_t, int)>* body;
  int64_t chunks;
  int slots;
  std::atomic<int64_t> next_chunk{0};
  std::atomic<int64_t> done_chunks{0};
  std::atomic<int> next_slot{1};  // slot 0 is the caller's
};

class Team {
 public:
  // One loop at a time holds the team; a loop started meanwhile on another thread runs alone.
  bool TryHold() { return hold_.try_lock(); }
  void Release() { hold_.unlock(); }

  // Runs the job on the caller and slots - 1 workers; returns when every chunk is done.
  void Run(const std::shared_ptr<Job>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (static_cast<int>(workers_.size()) < job->slots - 1) {
        workers_.emplace_back([this] { WorkerLoop(); });
        workers_.back().detach();  // the team lives until the process ends
      }
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
    RunChunks(*job, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return job->done_chunks.load() == job->chunks; });
    job_.reset();
  }

 private:
  void WorkerLoop() {
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (job == nullptr) continue;
      const int slot = job->next_slot.fetch_add(1);
      if (slot < job->slots) RunChunks(*job, slot);
    }
  }

  void RunChunks(Job& job, const int slot) {
    in_team = true;
    int64_t finished = 0;
    for (int64_t c = job.next_chunk.fetch_add(1); c < job.chunks; c = job.next_chunk.fetch_add(1)) {
      (*job.body)(c, slot);
      ++finished;
    }
    in_team = false;
    if (finished > 0 && job.done_chunks.fetch_add(finished) + finished == job.chunks) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
  }

  std::mutex hold_;
  std::mutex mutex_;  // guards workers_, job_ and generation_
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::shared_ptr<Job> job_;
  uint64_t generation_ = 0;
};

Team* team = nullptr;
std::once_flag team_once;

// A child of fork has only the forking thread: it gets a team of its own, and the parent's (its
// workers gone, its locks in whatever state the fork found them) is left behind unused.
void NewTeamInChild() {
  team = new Team();
}

Team& TheTeam() {
  std::call_once(team_once, [] {
    team = new Team();
    pthread_atfork(nullptr, nullptr, NewTeamInChild);
  });
  return *team;
}

// The BLAS on one thread while a loop runs on the team, also if a program has given it threads of
// its own since the library loaded; its count afterwards.
class SingleThreadedBlas {
 public:
  SingleThreadedBlas() : threads_(openblas_get_num_threads()) {
    if (threads_ > 1) openblas_set_num_threads(1);
  }
  ~SingleThreadedBlas() {
    if (threads_ > 1) openblas_set_num_threads(threads_);
  }
  SingleThreadedBlas(const SingleThreadedBlas&) = delete;
  SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

 private:
  const int threads_;
};

}  // namespace

int HostThreads() {
  const int forced = forced_threads.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  static const int default_threads = DefaultThreads();
  return default_threads;
}

void SetHostThreads(const int threads) {
  forced_threads.store(std::clamp(threads, 0, kMaxForcedThreads), std::memory_order_relaxed);
}

int BlasThreads() {
  (void)blas_on_one_thread;
  static const int setting = ThreadsSetting("OPENBLAS_NUM_THREADS");
  return setting > 0 ? std::min(setting, HostThreads()) : HostThreads();
}

bool InsideParallelLoop() {
  return in_team;
}

int TeamSize(const int64_t chunks, const int64_t work_per_chunk) {
  if (chunks <= 1) return 1;
  const int64_t work = work_per_chunk > 0 && chunks > INT64_MAX / work_per_chunk
                           ? INT64_MAX
                           : chunks * std::max<int64_t>(work_per_chunk, 0);
  const int64_t by_work = std::max<int64_t>(work / kMinWorkPerThread, 1);
  return static_cast<int>(std::min<int64_t>({HostThreads(), chunks, by_work}));
}

namespace {

// Runs body over [0, items) on the calling thread; with two items or more, as a loop's body.
template <typename Body>
void RunAlone(const int64_t items, const Body& body) {
  if (items == 1) {
    body();
    return;
  }
  const bool outer = in_team;
  in_team = true;
  body();
  in_team = outer;
}

}  // namespace

void ParallelChunks(const int64_t chunks, const int64_t work_per_chunk,
                    const std::function<void(int64_t chunk, int slot)>& body,
                    const int max_threads) {
  if (chunks <= 0) return;
  int threads = TeamSize(chunks, work_per_chunk);
  if (max_threads > 0) threads = std::min(threads, max_threads);
  Team& t = TheTeam();
  if (threads <= 1 || in_team || !t.TryHold()) {
    RunAlone(chunks, [&] {
      for (int64_t c = 0; c < chunks; ++c) body(c, 0);
    });
    return;
  }
  {
    SingleThreadedBlas blas;
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->chunks = chunks;
    job->slots = threads;
    t.Run(job);
  }
  t.Release();
}

void ParallelFor(const int64_t items, const int64_t work_per_item,
                 const std::function<void(int64_t begin, int64_t end)>& body) {
  if (items <= 0) return;
  const int threads = TeamSize(items, work_per_item);
  if (threads <= 1) {
    RunAlone(items, [&] { body(0, items); });
    return;
  }
  // A few ranges per thread, so that a thread that falls behind leaves its share to the others.
  const int64_t ranges = std::min<int64_t>(items, int64_t{4} * threads);
  const int64_t size = (items + ranges - 1) / ranges;
  ParallelChunks((items + size - 1) / size, size * std::max<int64_t>(work_per_item, 0),
                 [&](const int64_t chunk, int) {
                   const int64_t begin = chunk * size;
                   body(begin, std::min(items, begin + size));
                 });
}

}  // namespace norix
