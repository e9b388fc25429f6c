// Marks a host loop for vectorization. The compiler's cost model at -O2 leaves most element loops
// scalar (and a select such as ReLU's as a branch that random data mispredicts half the time).
// Only loops that touch each element once, whose iterations write apart (in place: each reads
// and writes its own element) and reorder no reduction may carry it: vectorizing them keeps every
// result bit for bit. The library is compiled with -fopenmp-simd, which honours this pragma and
// nothing else of OpenMP.
#pragma once

#define NORIX_SIMD _Pragma("omp simd")
