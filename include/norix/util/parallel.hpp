// The library's one thread policy for its host loops, and the team of threads that runs them.
//
// A loop is cut into chunks that the team's threads take one at a time as they become free, the
// calling thread among them. Between loops that follow each other closely the helpers stay awake
// for a short, bounded time, so that a loop of a few microseconds of work per thread still gains
// from them; then they sleep. The BLAS never runs threads of its own (OpenBLAS is kept at one
// thread, KeepBlasSingleThreaded): a large product made outside a loop is cut into blocks that
// the team computes (norix_cpu_gemm), a product made inside a loop runs on the thread that makes
// it, so the cores are never oversubscribed. Results never depend on the number of threads as
// long as each chunk writes only its own outputs (or, for sums, the caller fixes the chunks and
// adds their partial results in chunk order). The emulated device runs its kernels on this team
// too.
#pragma once

#include <cstdint>
#include <functional>

namespace norix {

// A loop whose work (elements touched) is below this per thread stays on fewer threads, or on the
// calling thread. Handing a chunk to an awake helper costs about a microsecond, and its first
// touch of data the caller's core wrote costs as much again per few thousand elements; below
// this share a second thread does not pay for itself (measured by bench_small_nets' layer rows).
constexpr int64_t kMinWorkPerThread = int64_t{1} << 13;

// The most threads a host loop may use: OMP_NUM_THREADS when it is a positive whole number (or a
// list that starts with one, "8,2"), else the cores this process may run on, and never more than
// those cores. A value that does not read as such a number is ignored with one WARNING line.
// SetHostThreads, for tests and benchmarks, fixes the number (threads > 0, still at most 64) or
// returns to the default (0).
int HostThreads();
void SetHostThreads(int threads);

// The threads ParallelChunks would use for `chunks` chunks of `work_per_chunk` elements each on a
// quiet machine: between 1 and HostThreads(), and never more than the team has been able to
// start (a helper the system refuses, or an address-space limit that leaves no room for more
// threads, leaves it smaller). A caller that keeps per-thread scratch sizes it by this number and
// passes the same number to ParallelChunks as max_threads, so that a team size changed in between
// (SetHostThreads on another thread) cannot outgrow the scratch.
//
// Under an address-space limit (RLIMIT_AS, `ulimit -v`) the team starts only the helpers whose
// address space fits beside the calling thread's: each needs its stack, its heap and a work
// buffer of OpenBLAS's, and a product whose buffer does not fit would wait in OpenBLAS for ever.
// Before they start, OpenBLAS's pool is filled with a buffer for every thread of the team. Where
// fewer fit than wanted, one WARNING line names the limit and the threads it leaves, and the team
// grows no more.
int TeamSize(int64_t chunks, int64_t work_per_chunk);

// The most threads a BLAS product made outside a loop may use: OPENBLAS_NUM_THREADS when it is a
// positive whole number, else HostThreads(), and never more than HostThreads().
int BlasThreads();

// Keeps OpenBLAS at one thread of its own, so that no product's bits depend on a thread count:
// called before each of the library's BLAS calls, it sets OpenBLAS back to one thread (with one
// WARNING line per process) where the program has raised it since. The setting is OpenBLAS's and
// process-wide: a program that raises it on one thread while the library works on another can
// still have a product of the library's run on OpenBLAS's threads.
void KeepBlasSingleThreaded();

// KeepBlasSingleThreaded for the calls that take a work buffer from OpenBLAS (gemm, gemv): called
// before each. OpenBLAS maps a buffer of 128 MB for each thread that makes such calls at the same
// time as others and waits for ever where the map fails. So under an address-space limit a
// thread's first product, unless OpenBLAS's pool already holds a buffer for every thread that
// makes products (the team fills it for its own threads as it grows), looks for the room first,
// and where there is none stops the run with a fatal message that names the limit and the room
// needed.
void PrepareBlasProduct();

// Runs body(chunk, slot) once for every chunk in [0, chunks), on at most TeamSize(chunks,
// work_per_chunk) threads, and on no more than max_threads when that is positive. `slot` names
// the running thread (0 is the caller) and lies below both bounds; no two chunks run with the
// same slot at the same time, so body may use per-slot scratch. Called from inside a body, or
// while another thread's loop holds the team, the loop runs on the calling thread alone (slot 0).
//
// On a busy machine a loop of little work uses fewer threads: a helper that loses its core while
// it holds a chunk holds up the whole loop, so the team watches how long its loops wait for their
// last chunks, cuts the threads of such loops to a quarter where those waits cost more than an
// eighth of their time, and after a pause adds them back one at a time while the loops are not
// held up (norix/util/loop_pacer.hpp).
//
// If body throws, no further chunk starts; the loop waits for the chunks already running and then
// rethrows the first exception on the calling thread. The team stays usable. body must not fork:
// a child forked from a body cannot finish the loop it was part of.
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

// For tests: the helper threads that may still be started; a start beyond them fails as if the
// system had refused a new thread (-1, the default: no limit). The team goes on with the helpers
// it has, after one WARNING line.
void LimitHelperStartsForTest(int helpers);

}  // namespace norix
