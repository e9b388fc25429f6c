// The MKL subset Norix calls: CBLAS (from OpenBLAS, which also provides cblas_?axpby), the vector
// math routines v?Sqr, v?Add, v?Sub, v?Mul, v?Div, v?Powx, v?Exp, and VSL random streams with the
// MT19937 basic generator. The VML and VSL parts are our own (src/platform/mkl_subset.cpp), under
// MKL's names, macros and status codes.
#pragma once

extern "C" {
#include <cblas.h>
}

typedef int MKL_INT;
typedef unsigned int MKL_UINT;

// Basic generator identifiers, built the way MKL builds them (the check texts show the expansion).
// clang-format off
#define VSL_BRNG_SHIFT 20
#define VSL_BRNG_INC (1<<VSL_BRNG_SHIFT)
#define VSL_BRNG_MCG31 (VSL_BRNG_INC)
#define VSL_BRNG_R250 (VSL_BRNG_MCG31 +VSL_BRNG_INC)
#define VSL_BRNG_MRG32K3A (VSL_BRNG_R250 +VSL_BRNG_INC)
#define VSL_BRNG_MCG59 (VSL_BRNG_MRG32K3A +VSL_BRNG_INC)
#define VSL_BRNG_WH (VSL_BRNG_MCG59 +VSL_BRNG_INC)
#define VSL_BRNG_SOBOL (VSL_BRNG_WH +VSL_BRNG_INC)
#define VSL_BRNG_NIEDERR (VSL_BRNG_SOBOL +VSL_BRNG_INC)
#define VSL_BRNG_MT19937 (VSL_BRNG_NIEDERR +VSL_BRNG_INC)
// clang-format on

#define VSL_RNG_METHOD_UNIFORM_STD 0
#define VSL_RNG_METHOD_GAUSSIAN_BOXMULLER 0
#define VSL_RNG_METHOD_BERNOULLI_ICDF 0

// Status codes.
#define VSL_STATUS_OK 0
#define VSL_ERROR_OK 0
#define VSL_ERROR_FEATURE_NOT_IMPLEMENTED -1
#define VSL_ERROR_UNKNOWN -2
#define VSL_ERROR_BADARGS -3
#define VSL_ERROR_MEM_FAILURE -4
#define VSL_ERROR_NULL_PTR -5
#define VSL_RNG_ERROR_INVALID_BRNG_INDEX -1000
#define VSL_RNG_ERROR_BAD_STREAM -1002
#define VSL_RNG_ERROR_BAD_METHOD -1003

typedef void* VSLStreamStatePtr;

extern "C" {
// Vector math: r[i] = f(a[i]) or f(a[i], b[i]); r may alias a or b.
void vsSqr(const MKL_INT n, const float a[], float r[]);
void vdSqr(const MKL_INT n, const double a[], double r[]);
void vsAdd(const MKL_INT n, const float a[], const float b[], float r[]);
void vdAdd(const MKL_INT n, const double a[], const double b[], double r[]);
void vsSub(const MKL_INT n, const float a[], const float b[], float r[]);
void vdSub(const MKL_INT n, const double a[], const double b[], double r[]);
void vsMul(const MKL_INT n, const float a[], const float b[], float r[]);
void vdMul(const MKL_INT n, const double a[], const double b[], double r[]);
void vsDiv(const MKL_INT n, const float a[], const float b[], float r[]);
void vdDiv(const MKL_INT n, const double a[], const double b[], double r[]);
void vsPowx(const MKL_INT n, const float a[], const float b, float r[]);
void vdPowx(const MKL_INT n, const double a[], const double b, double r[]);
void vsExp(const MKL_INT n, const float a[], float r[]);
void vdExp(const MKL_INT n, const double a[], double r[]);

// Random streams.
int vslNewStream(VSLStreamStatePtr* stream, const MKL_INT brng, const MKL_UINT seed);
int vslDeleteStream(VSLStreamStatePtr* stream);
// Uniform on [a, b).
int vsRngUniform(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, float r[],
                 const float a, const float b);
int vdRngUniform(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, double r[],
                 const double a, const double b);
// Normal of mean a and standard deviation sigma, by Box-Muller (two uniforms per value).
int vsRngGaussian(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, float r[],
                  const float a, const float sigma);
int vdRngGaussian(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, double r[],
                  const double a, const double sigma);
// r[i] = 1 with probability p, else 0.
int viRngBernoulli(const MKL_INT method, VSLStreamStatePtr stream, const MKL_INT n, int r[],
                   const double p);
}
