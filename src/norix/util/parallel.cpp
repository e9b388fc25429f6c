// The host thread team. Helpers are started on first use, up to the largest team asked for (under
// an address-space limit, as many as fit: StartHelpers). A loop is a Job on the caller's stack,
// published through one atomic ticket that carries its sequence number, its thread count and the
// slots taken so far: a helper joins by taking the next slot with a compare-and-swap, so it can
// never join a loop other than the one it read, and the caller, once its own claims run dry, closes
// the ticket and waits for exactly the helpers that joined. Chunks are claimed from an atomic
// counter.
//
// Waiting, on both sides, spins for a bounded time with the processor's pause hint and then
// sleeps on a condition variable: waking a sleeping thread costs 50 to 150 microseconds on the
// virtual machines this was measured on (up to a millisecond at the 90th percentile), far more
// than a small loop takes, while a spinning helper joins within a microsecond.
#include "norix/util/parallel.hpp"

#include "norix/util/loop_pacer.hpp"

#include <glog/logging.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>

namespace norix {

namespace {

// A fixed team size above the cores is allowed for tests (a thread count that does not divide the
// work); this bounds it, and with it the helpers.
constexpr int kMaxForcedThreads = 64;

// How long a thread spins before it sleeps: a helper waiting for the next loop, and a caller
// waiting for its loop's last chunks. Longer than the gaps between the loops of one net pass and
// between the passes of a sampler iteration, so that the helpers stay awake through a run of
// them; short enough that a program which stops looping has its helpers asleep at once.
constexpr int64_t kSpinNs = 300'000;

// A loop of less work than this (elements touched; about a millisecond on one core) is short: a
// helper that loses its core while it holds a chunk would hold it up for longer than it takes on
// one thread, so such loops are the ones paced (LoopPacer, norix/util/loop_pacer.hpp). Longer loops
// use every thread they may: they outlast a preemption, and a thread that waits for a core only
// takes fewer chunks.
constexpr int64_t kShortLoopWork = int64_t{1} << 22;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every this many pauses a spinning thread yields its core, so that on a machine with more
// runnable threads than cores it never keeps a thread of its own team (a helper holding a chunk)
// from running; with nothing else to run the yield returns at once.
constexpr int kPausesPerYield = 16;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

int ProcessCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

// A thread count from the environment: a positive whole number, with blanks around it and, where
// `list` is true, followed by a comma and more (OMP_NUM_THREADS's list of levels: the first is
// ours). Unset or empty: 0, silently. Anything else: 0, and one WARNING line that names the value
// and what is used instead.
int ThreadsSetting(const char* variable, const bool list, const char* instead) {
  const char* setting = std::getenv(variable);
  if (setting == nullptr || setting[0] == '\0') return 0;
  const char* p = setting;
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  const long value = *p >= '0' && *p <= '9' ? std::strtol(p, &end, 10) : 0;
  bool valid = end != nullptr && end != p && value >= 1;
  if (valid) {
    while (*end == ' ' || *end == '\t') ++end;
    valid = *end == '\0' || (list && *end == ',');
  }
  if (!valid) {
    LOG(WARNING) << variable << "=\"" << setting << "\" is not a positive whole number"
                 << (list ? " (or a list that starts with one)" : "") << ": " << instead << ".";
    return 0;
  }
  // A number too large for a long reads as LONG_MAX (errno ERANGE): still more than the cores.
  return static_cast<int>(std::min<long>(value, INT_MAX));
}

int DefaultThreads() {
  const int cores = ProcessCores();
  const std::string instead = "the host team uses " + std::to_string(cores) +
                              " threads, one per core this process may run on";
  const int setting = ThreadsSetting("OMP_NUM_THREADS", true, instead.c_str());
  return setting > 0 ? std::min(setting, cores) : cores;
}

// OpenBLAS's own threads split each product evenly and spin while they wait for one another: on a
// machine whose cores are busy elsewhere a threaded product becomes many times slower than one
// thread, and its bits depend on the thread count. So OpenBLAS runs on one thread, set when the
// library loads and kept there, and the team does the spreading.
const bool blas_on_one_thread = [] {
  openblas_set_num_threads(1);
  return true;
}();

// The process's address-space limit (RLIMIT_AS, `ulimit -v`) in bytes; 0 where there is none.
uint64_t AddressSpaceLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

// OpenBLAS, as it loads, starts an idle thread for every core of the process's CPU set beyond the
// first (fewer where OPENBLAS_NUM_THREADS or OMP_NUM_THREADS says so), and each of them maps a
// work buffer of its own at once (kBlasBufferBytes): 1.9 GB of address space on 15 cores, which the
// library, running OpenBLAS on one thread, never uses. Under an address-space limit that is where
// the limit goes: at 2 GB one of those threads waits for its buffer for ever and the program's
// own products find no room; lower, OpenBLAS ends the program at load because its threads cannot
// start. OpenBLAS counts the cores before any code of the program runs. So, where the process
// has such a limit, the program's pre-initialisation, which runs before any shared library is
// initialised, narrows the main thread's CPU set to the core it runs on, and the program's first
// constructor, which runs once they all are, gives the set back (a thread started in between
// would keep the one core; none is). Without a limit the idle threads cost no more than their
// address space, and the library's small nets run 3% faster beside them (bench_small_nets, the
// default team's rows; a difference inside OpenBLAS), so they are left alone. Only an executable
// has a pre-initialisation: code compiled for a shared library (position-independent, not for an
// executable) leaves OpenBLAS to start its threads.
#if defined(__PIE__) || !defined(__PIC__)
cpu_set_t cores_at_start;
bool cores_narrowed = false;

void NarrowCoresWhileLibrariesLoad(int, char**, char**) {
  if (AddressSpaceLimit() == 0) return;
  if (sched_getaffinity(0, sizeof(cores_at_start), &cores_at_start) != 0 ||
      CPU_COUNT(&cores_at_start) <= 1) {
    return;
  }
  int core = sched_getcpu();
  if (core < 0 || core >= CPU_SETSIZE || !CPU_ISSET(core, &cores_at_start)) {
    core = 0;
    while (!CPU_ISSET(core, &cores_at_start)) ++core;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  cores_narrowed = sched_setaffinity(0, sizeof(one), &one) == 0;
}

using PreInitFunction = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) const PreInitFunction narrow_cores =
    NarrowCoresWhileLibrariesLoad;

__attribute__((constructor(101))) void GiveBackCores() {
  if (cores_narrowed) sched_setaffinity(0, sizeof(cores_at_start), &cores_at_start);
}
#endif

// ---- address space, under a limit -----------------------------------------------------------

// OpenBLAS's work buffer. A product (gemm, gemv) takes a buffer from OpenBLAS's pool for as long
// as it runs and maps a new one when all of them are in use, so every thread that makes products
// at the same time as the others needs one. 128 MB in OpenBLAS 0.3 on x86-64 (its BUFFER_SIZE,
// 32 << 22 bytes: one mmap of 134217728 bytes at the first product of each such thread). OpenBLAS
// retries a map that fails for ever: a product whose buffer does not fit under the process's
// address-space limit never returns.
constexpr size_t kBlasBufferBytes = size_t{128} << 20;
// The heap that glibc's malloc gives a thread at its first allocation: 64 MB of address space on a
// 64-bit system (twice its largest mmap threshold). Where one does not fit, the thread shares
// another heap; it is counted so that the team leaves the program the room it had.
constexpr size_t kThreadHeapBytes = size_t{64} << 20;
constexpr uint64_t kMB = uint64_t{1} << 20;

std::string LimitText(const uint64_t limit) {
  return std::to_string(limit / kMB) + " MB (RLIMIT_AS " + std::to_string(limit) + " bytes)";
}

// Address space that no access may touch and no memory backs: it counts against the limit only.
// nullptr where it does not fit.
void* ReserveAddressSpace(const size_t bytes) {
  void* const p =
      mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// The stack of a new thread, with its guard page.
size_t ThreadStackBytes() {
  size_t stack = 8 * kMB, guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
  }
  return stack + guard;
}

// OpenBLAS's taking of a work buffer from its pool (mapping a new one where none is free) and its
// giving back, through which its own products get their buffers: exported by libopenblas, not
// declared by cblas.h.
extern "C" void* blas_memory_alloc(int procpos);
extern "C" void blas_memory_free(void* buffer);

// The buffers the team has made OpenBLAS's pool hold (FillBlasPool), and the threads that have
// made a product. While no more threads make products than the pool holds buffers, no product
// ever maps one: a thread makes one product at a time.
std::atomic<int> pool_buffers{0};
std::atomic<int> product_threads{0};
// Set at the calling thread's first product.
thread_local bool made_a_product = false;

// The first product of the calling thread. Under a limit, where the pool may lack a buffer for it,
// the room for one is looked for; where there is none the run stops rather than wait in OpenBLAS
// for ever.
__attribute__((noinline)) void FirstProduct() {
  made_a_product = true;
  if (product_threads.fetch_add(1) + 1 <= pool_buffers.load()) return;
  const uint64_t limit = AddressSpaceLimit();
  if (limit == 0) return;
  void* const room = ReserveAddressSpace(kBlasBufferBytes);
  if (room == nullptr) {
    LOG(FATAL) << "The address-space limit of " << LimitText(limit)
               << " leaves no room for the calling thread's BLAS work buffer: OpenBLAS maps "
               << kBlasBufferBytes / kMB
               << " MB for it at the thread's first product and waits for ever where that does "
                  "not fit. Raise the limit (ulimit -v) by "
               << kBlasBufferBytes / kMB << " MB or more.";
  }
  munmap(room, kBlasBufferBytes);
}

// Has OpenBLAS's pool hold `buffers` work buffers: takes that many at once, each just after giving
// back a room of `rooms` (or room found then) for OpenBLAS to map it in, and returns them to the
// pool, still mapped. Stops where no room is left. Returns the buffers the pool now holds for the
// team; every room is given back.
int FillBlasPool(const int buffers, std::vector<void*>* rooms) {
  std::vector<void*> taken;
  while (static_cast<int>(taken.size()) < buffers) {
    void* room = nullptr;
    if (!rooms->empty()) {
      room = rooms->back();
      rooms->pop_back();
    } else {
      room = ReserveAddressSpace(kBlasBufferBytes);
      if (room == nullptr) break;
    }
    munmap(room, kBlasBufferBytes);
    taken.push_back(blas_memory_alloc(0));
  }
  for (void* room : *rooms) munmap(room, kBlasBufferBytes);
  rooms->clear();
  for (void* buffer : taken) blas_memory_free(buffer);
  return static_cast<int>(taken.size());
}

// The address space a helper takes beside its OpenBLAS buffer.
size_t HelperBytes() {
  return ThreadStackBytes() + kThreadHeapBytes;
}

// Under an address-space limit: how many of `wanted` further helpers fit beside a team of
// `threads`, their stacks, heaps and OpenBLAS buffers counted all at once with the buffers the
// pool lacks for the team's threads, and then the pool filled with a buffer for each thread of the
// team that results. Gives every room back.
//
// The helpers never take more than the program keeps: beside each helper's share, as much again
// is held while they are counted, and as much as the team's helpers hold already. What the
// program allocates after the team has grown (its blobs, the emulated device's memory) thus has
// at least as much room as the helpers; without that margin the helpers could take all the room
// there is, and the program's next allocation would fail where one thread had fitted.
int HelpersThatFit(const int threads, const int wanted) {
  const size_t helper_bytes = HelperBytes();
  const size_t share = helper_bytes + kBlasBufferBytes;
  // rooms: for the buffers, given back one by one as the pool maps them; held: the helpers'
  // stacks and heaps and the program's margin, given back once the pool is filled.
  std::vector<void*> rooms;
  std::vector<std::pair<void*, size_t>> held;
  const auto hold = [&held](const size_t bytes) {
    if (bytes == 0) return true;
    void* const p = ReserveAddressSpace(bytes);
    if (p != nullptr) held.emplace_back(p, bytes);
    return p != nullptr;
  };
  bool fits = true;
  for (int b = pool_buffers.load(); b < threads && fits; ++b) {
    rooms.push_back(ReserveAddressSpace(kBlasBufferBytes));
    fits = rooms.back() != nullptr;
  }
  if (!fits) rooms.pop_back();
  fits = fits && hold(static_cast<size_t>(threads - 1) * share);
  int n = 0;
  for (; fits && n < wanted; ++n) {
    void* const room = ReserveAddressSpace(kBlasBufferBytes);
    // The helper's stack and heap, and as much as its whole share again for the program.
    if (room == nullptr || !hold(helper_bytes + share)) {
      if (room != nullptr) munmap(room, kBlasBufferBytes);
      break;
    }
    rooms.push_back(room);
  }
  const int pooled = FillBlasPool(threads + n, &rooms);
  for (const auto& h : held) munmap(h.first, h.second);
  if (pooled > pool_buffers.load()) pool_buffers.store(pooled);
  return std::max(0, std::min(n, pooled - threads));
}

std::atomic<int> forced_threads{0};
std::atomic<int> helper_start_limit{-1};

// True on a thread while it runs chunks of a loop: a loop it starts runs on that thread alone.
thread_local bool in_team = false;

// Marks the calling thread as inside a loop for the scope's life, also when the body throws.
class InTeamScope {
 public:
  InTeamScope() : outer_(in_team) { in_team = true; }
  ~InTeamScope() { in_team = outer_; }
  InTeamScope(const InTeamScope&) = delete;
  InTeamScope& operator=(const InTeamScope&) = delete;

 private:
  const bool outer_;
};

LoopPacer pacer;

// ---- the team -------------------------------------------------------------------------------

struct Job {
  const std::function<void(int64_t, int)>* body = nullptr;
  int64_t chunks = 0;
  std::atomic<int64_t> next_chunk{0};
  std::atomic<int> left{0};  // helpers that joined and are done with the job
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first exception of a body, set by the thread that set failed
};

// Runs chunks of the job until none is left, as slot `slot`; returns how many it ran. A body that
// throws stops the loop: its exception is kept for the caller and no further chunk starts.
int64_t RunChunks(Job& job, const int slot) {
  InTeamScope scope;
  int64_t ran = 0;
  for (int64_t c = job.next_chunk.fetch_add(1); c < job.chunks; c = job.next_chunk.fetch_add(1)) {
    ++ran;
    try {
      (*job.body)(c, slot);
    } catch (...) {
      if (!job.failed.exchange(true)) job.error = std::current_exception();
      job.next_chunk.store(job.chunks);
      break;
    }
  }
  return ran;
}

// The ticket: the newest loop's sequence number (bits 16 and up), its thread count (bits 8-15)
// and the slots taken so far (bits 0-7; the caller holds slot 0). A closed ticket has every slot
// taken.
constexpr uint64_t Ticket(const uint64_t sequence, const int threads, const int taken) {
  return sequence << 16 | static_cast<uint64_t>(threads) << 8 | static_cast<uint64_t>(taken);
}
constexpr uint64_t Sequence(const uint64_t ticket) {
  return ticket >> 16;
}
constexpr int Threads(const uint64_t ticket) {
  return static_cast<int>(ticket >> 8 & 0xFF);
}
constexpr int Taken(const uint64_t ticket) {
  return static_cast<int>(ticket & 0xFF);
}

class Team {
 public:
  // One loop at a time holds the team; a loop started meanwhile on another thread runs alone.
  std::mutex& hold() { return hold_; }

  // The threads, the caller among them, that a loop wanting `wanted` runs on: up to `wanted`,
  // helpers started as needed. Fewer where the system refused a helper or where the address-space
  // limit leaves no room for more: then never more than now.
  int Capacity(const int wanted) {
    const int helpers = helpers_.load(std::memory_order_acquire);
    if (wanted - 1 <= helpers || !can_grow_.load(std::memory_order_relaxed)) {
      return std::min(wanted, helpers + 1);
    }
    std::lock_guard<std::mutex> lock(start_mu_);
    return std::min(wanted, StartHelpers(wanted - 1) + 1);
  }

  // Runs the job on the caller and up to threads - 1 helpers (fewer where helpers could not be
  // started); returns when every chunk is done, with the time the caller spent on its own chunks
  // and then waiting for the helpers. Called with hold() held.
  void Run(Job& job, int threads, int64_t* caller_chunks, int64_t* caller_ns, int64_t* wait_ns) {
    threads = Capacity(threads);
    const int64_t start = NowNs();
    if (threads <= 1) {
      *caller_chunks = RunChunks(job, 0);
      *caller_ns = NowNs() - start;
      *wait_ns = 0;
      return;
    }
    job_ = &job;
    const uint64_t sequence = Sequence(ticket_.load(std::memory_order_relaxed)) + 1;
    // Sequentially consistent, as the helper's side (AwaitTicket): the store is ordered before
    // the read of spinning_ below, so a helper that this read counts as spinning either sees the
    // new ticket or has not yet stopped spinning; without it, the read could pass the store (a
    // store buffer does that), and a helper counted as spinning could go to sleep on the old
    // ticket and miss the loop.
    ticket_.store(Ticket(sequence, threads, 1), std::memory_order_seq_cst);
    // Only the helpers the loop needs, beyond those already spinning: on a busy machine every
    // thread woken for nothing takes a core from the others.
    const int to_wake = threads - 1 - spinning_.load(std::memory_order_seq_cst);
    if (to_wake > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      for (int w = std::min(to_wake, sleeping_); w > 0; --w) wake_.notify_one();
    }
    *caller_chunks = RunChunks(job, 0);
    const int64_t caller_done = NowNs();
    // No helper joins from now on; wait for the ones that did.
    uint64_t ticket = ticket_.load();
    while (!ticket_.compare_exchange_weak(ticket, Ticket(sequence, threads, threads))) {
    }
    const int joined = Taken(ticket) - 1;
    if (job.left.load() != joined) {
      const int64_t deadline = caller_done + kSpinNs;
      for (int spin = 1; job.left.load() != joined; ++spin) {
        CpuRelax();
        if (spin % kPausesPerYield != 0) continue;
        sched_yield();
        if (NowNs() > deadline) {
          caller_waits_.store(true);
          std::unique_lock<std::mutex> lock(mu_);
          done_.wait(lock, [&] { return job.left.load() == joined; });
          caller_waits_.store(false);
          break;
        }
      }
    }
    *caller_ns = caller_done - start;
    *wait_ns = NowNs() - caller_done;
  }

 private:
  // Starts helpers until there are `wanted` (at most the team's bound); returns how many there
  // are. Called with start_mu_ held. A start the system refuses ends the starting for good, with
  // one WARNING line: the team goes on with the helpers it has, and the caller alone at worst.
  // Under an address-space limit the helpers started are those whose address space fits, counted
  // all at once: each further thread's stack, heap and OpenBLAS buffer beside the caller's
  // buffer; OpenBLAS's pool is then filled with a buffer for every thread of the team, so that no
  // product of theirs maps one later, when what the program allocated meanwhile could have taken
  // the room. Where fewer helpers fit than wanted, one WARNING line, and the team grows no more.
  int StartHelpers(const int wanted) {
    const int target = std::min(wanted, kMaxForcedThreads - 1);
    int helpers = helpers_.load(std::memory_order_relaxed);
    if (helpers >= target || !can_grow_.load(std::memory_order_relaxed)) {
      return std::min(helpers, target);
    }
    int fit = target - helpers;
    const uint64_t limit = AddressSpaceLimit();
    if (limit != 0) {
      const int n = HelpersThatFit(helpers + 1, fit);
      if (n < fit) {
        can_grow_.store(false, std::memory_order_relaxed);
        LOG(WARNING) << "The address-space limit of " << LimitText(limit) << " leaves room for "
                     << helpers + n + 1 << " of the host team's " << HostThreads()
                     << " threads: each further thread needs "
                     << (HelperBytes() + kBlasBufferBytes) / kMB
                     << " MB of address space: a stack of " << ThreadStackBytes() / kMB
                     << " MB, a heap of " << kThreadHeapBytes / kMB
                     << " MB and OpenBLAS's work buffer of " << kBlasBufferBytes / kMB
                     << " MB, for which its products would wait for ever where it does not fit; "
                        "the team's helpers leave the program at least as much room as they take.";
        fit = n;
      }
    }
    for (int h = 0; h < fit; ++h) {
      try {
        const int limit_for_test = helper_start_limit.load();
        if (limit_for_test >= 0 && helpers >= limit_for_test) {
          throw std::system_error(EAGAIN, std::generic_category(), "simulated for a test");
        }
        const uint64_t seen = Sequence(ticket_.load(std::memory_order_relaxed));
        std::thread([this, seen] { HelperLoop(seen); }).detach();  // lives until the process ends
        helpers_.store(++helpers, std::memory_order_release);
      } catch (const std::exception& e) {
        can_grow_.store(false, std::memory_order_relaxed);
        LOG(WARNING) << "The host thread team could not start helper thread " << helpers + 1 << " ("
                     << e.what() << "): it goes on with " << helpers
                     << (helpers == 1 ? " helper" : " helpers") << " and the calling thread.";
        break;
      }
    }
    return std::min(helpers, target);
  }

  // Waits until a loop newer than `seen` is published and returns its ticket: spins, then sleeps.
  uint64_t AwaitTicket(const uint64_t seen) {
    spinning_.fetch_add(1);
    const int64_t now = NowNs();
    const int64_t deadline = pacer.Pausing(now) ? now : now + kSpinNs;
    for (int spin = 1;; ++spin) {
      const uint64_t ticket = ticket_.load(std::memory_order_acquire);
      if (Sequence(ticket) != seen) {
        spinning_.fetch_sub(1);
        return ticket;
      }
      CpuRelax();
      if (spin % kPausesPerYield != 0) continue;
      sched_yield();
      if (NowNs() > deadline) break;
    }
    // The other side of the publish in Run: this store is ordered before the ticket's reads
    // below, so that Run either counts this helper out (and wakes it if it sleeps) or this helper
    // sees Run's ticket.
    spinning_.fetch_sub(1, std::memory_order_seq_cst);
    std::unique_lock<std::mutex> lock(mu_);
    ++sleeping_;
    wake_.wait(lock, [&] { return Sequence(ticket_.load(std::memory_order_seq_cst)) != seen; });
    --sleeping_;
    return ticket_.load(std::memory_order_acquire);
  }

  void HelperLoop(uint64_t seen) {
    for (;;) {
      uint64_t ticket = AwaitTicket(seen);
      seen = Sequence(ticket);
      while (Sequence(ticket) == seen && Taken(ticket) < Threads(ticket)) {
        if (!ticket_.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
          continue;
        }
        // The caller waits for every helper that took a slot, so the job stays valid until
        // `left` is raised; nothing of it is touched after that.
        Job& job = *job_;
        RunChunks(job, Taken(ticket));
        job.left.fetch_add(1);
        if (caller_waits_.load()) {
          std::lock_guard<std::mutex> lock(mu_);
          done_.notify_all();
        }
        break;
      }
    }
  }

  std::mutex hold_;
  std::atomic<uint64_t> ticket_{0};
  Job* job_ = nullptr;  // the job of the current ticket: written before the ticket is published
  std::atomic<int> spinning_{0};
  std::atomic<bool> caller_waits_{false};
  std::mutex mu_;  // guards sleeping_, and pairs the condition variables with their predicates
  std::condition_variable wake_;
  std::condition_variable done_;
  int sleeping_ = 0;
  std::mutex start_mu_;  // taken by the thread that starts helpers
  std::atomic<int> helpers_{0};
  std::atomic<bool> can_grow_{true};  // false once a start failed or the limit left no room
};

Team* team = nullptr;
std::once_flag team_once;

// A child of fork has only the forking thread: it gets a team of its own, and the parent's (its
// helpers gone, its locks in whatever state the fork found them) is left behind unused.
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

// Runs body on the calling thread; with two chunks or items or more, as a loop's body.
template <typename Body>
void RunAlone(const int64_t items, const Body& body) {
  if (items == 1) {
    body();
    return;
  }
  InTeamScope scope;
  body();
}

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
  static const int setting = [] {
    const std::string instead = "the products outside loops use up to " +
                                std::to_string(HostThreads()) + " threads, the host team's";
    return ThreadsSetting("OPENBLAS_NUM_THREADS", false, instead.c_str());
  }();
  return setting > 0 ? std::min(setting, HostThreads()) : HostThreads();
}

void PrepareBlasProduct() {
  if (!made_a_product) FirstProduct();
  KeepBlasSingleThreaded();
}

void KeepBlasSingleThreaded() {
  const int threads = openblas_get_num_threads();
  if (threads == 1) return;
  openblas_set_num_threads(1);
  static std::once_flag warned;
  std::call_once(warned, [threads] {
    LOG(WARNING) << "OpenBLAS was set to " << threads
                 << " threads: the library sets it back to one, so that its results do not depend "
                    "on a thread count (it spreads large products over its own threads; "
                    "OPENBLAS_NUM_THREADS caps them).";
  });
}

bool InsideParallelLoop() {
  return in_team;
}

void LimitHelperStartsForTest(const int helpers) {
  helper_start_limit.store(helpers);
}

int TeamSize(const int64_t chunks, const int64_t work_per_chunk) {
  if (chunks <= 1) return 1;
  const int64_t work = work_per_chunk > 0 && chunks > INT64_MAX / work_per_chunk
                           ? INT64_MAX
                           : chunks * std::max<int64_t>(work_per_chunk, 0);
  const int64_t by_work = std::max<int64_t>(work / kMinWorkPerThread, 1);
  const int wanted = static_cast<int>(std::min<int64_t>({HostThreads(), chunks, by_work}));
  return wanted > 1 ? TheTeam().Capacity(wanted) : 1;
}

void ParallelChunks(const int64_t chunks, const int64_t work_per_chunk,
                    const std::function<void(int64_t chunk, int slot)>& body,
                    const int max_threads) {
  if (chunks <= 0) return;
  int threads = TeamSize(chunks, work_per_chunk);
  if (max_threads > 0) threads = std::min(threads, max_threads);
  const bool paced = threads > 1 && forced_threads.load(std::memory_order_relaxed) == 0 &&
                     chunks < kShortLoopWork / std::max<int64_t>(work_per_chunk, 1);
  if (paced) threads = pacer.Allowed(threads, NowNs());
  // One thread, a loop inside a loop, or the team held by another thread's loop: the caller alone.
  std::unique_lock<std::mutex> hold;
  if (threads > 1 && !in_team)
    hold = std::unique_lock<std::mutex>(TheTeam().hold(), std::try_to_lock);
  if (!hold.owns_lock()) {
    RunAlone(chunks, [&] {
      for (int64_t c = 0; c < chunks; ++c) body(c, 0);
    });
    return;
  }
  Job job;
  job.body = &body;
  job.chunks = chunks;
  int64_t caller_chunks = 0, caller_ns = 0, wait_ns = 0;
  TheTeam().Run(job, threads, &caller_chunks, &caller_ns, &wait_ns);
  hold.unlock();
  if (paced) pacer.Observe(threads, caller_chunks, caller_ns, wait_ns, NowNs());
  if (job.error) std::rethrow_exception(job.error);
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
                 },
                 threads);
}

}  // namespace norix
