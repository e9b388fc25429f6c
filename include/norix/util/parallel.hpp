// The library's one thread policy for its host loops, and the team of threads that runs them.
//
// A loop is cut into chunks that the team's threads take one at a time as they become free, the
// calling thread among them: a thread that the system deschedules only takes fewer chunks, and
// no thread spins while it waits (idle threads sleep). The BLAS never runs threads of its own
// (OpenBLAS is set to one thread when the library loads): a large product made outside a loop is
// cut into blocks that the team computes (norix_cpu_gemm), a product made inside a loop runs on
// the thread that makes it, so the cores are never oversubscribed. Results never depend on the
// number of threads as long as each chunk writes only its own outputs (or, for sums, the caller
// fixes the chunks and adds their partial results in chunk order).
#pragma once

#include <cstdint>
#include <functional>

namespace norix {

// A loop whose work (elements touched) is below this per thread stays on fewer threads, or on the
// calling thread: waking a sleeping thread costs a few microseconds, as much as touching some ten
// thousand elements.
constexpr int64_t kMinWorkPerThread = int64_t{1} << 15;

// The most threads a host loop may use: OMP_NUM_THREADS when it starts with a positive number,
// else the cores this process may run on, and never more than those cores. SetHostThreads, for
// tests and benchmarks, fixes the number (threads > 0, still at most 64) or returns to the
// default (0).
int HostThreads();
void SetHostThreads(int threads);

// The threads ParallelChunks would use for `chunks` chunks of `work_per_chunk` elements each:
// between 1 and HostThreads(). The slots it passes lie below this number, so a caller can size
// per-thread scratch by it.
int TeamSize(int64_t chunks, int64_t work_per_chunk);

// The most threads a BLAS product made outside a loop may use: OPENBLAS_NUM_THREADS when it
// starts with a positive number, else HostThreads(), and never more than HostThreads().
int BlasThreads();

// Runs body(chunk, slot) once for every chunk in [0, chunks), on TeamSize(chunks,
// work_per_chunk) threads, and on no more than max_threads when that is positive. `slot` names
// the running thread (0 is the caller) and lies below TeamSize; no two chunks run with the same
// slot at the same time, so body may use per-slot scratch. Called from inside a body, or while
// another thread's loop holds the team, the loop runs on the calling thread alone (slot 0). body
// must not throw.
void ParallelChunks(int64_t chunks, int64_t work_per_chunk,
                    const std::function<void(int64_t chunk, int slot)>& body, int max_threads = 0);

// True while the calling thread runs a body of a loop of two or more chunks or items, whether
// the loop runs on the team or on its caller alone. Work started there stays on this thread;
// since this does not depend on the number of threads, neither does the way such work is done.
bool InsideParallelLoop();

// Runs body(begin, end) over consecutive ranges that cover [0, items) exactly once, the ranges
// cut by the team. `work_per_item` is the elements one item touches.
void ParallelFor(int64_t items, int64_t work_per_item,
                 const std::function<void(int64_t begin, int64_t end)>& body);

}  // namespace norix
