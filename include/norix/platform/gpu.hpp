// The device platform as the library sees it: the real CUDA toolkit in the cuda build, our
// emulated device (host heap, host threads) otherwise. Code calls the toolkit's API names either
// way.
#pragma once

#ifdef NORIX_CUDA
#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <curand.h>
#else
#include "norix/platform/emu_device.hpp"
#endif
