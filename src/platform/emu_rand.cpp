// The emulated cuRAND host API. The generator is std::mt19937_64 seeded with the full 64-bit
// seed (default 0); its sequence is NOT the toolkit's XORWOW sequence, only
// as reproducible: the same seed gives the same values. Outputs must lie in device memory
// (first and last element), else the call fails with CURAND_STATUS_LAUNCH_FAILURE, as a kernel
// writing through a bad pointer would.
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "norix/platform/emu_control.hpp"
#include "norix/platform/emu_device.hpp"
#include "norix/util/fork_lock.hpp"

// Destroying a generator releases its engine but keeps this shell allocated, so that its address
// is never reused and a stale copy of the handle is refused instead of reaching a newer one.
struct curandGenerator_st {
  std::unique_ptr<std::mt19937_64> engine = std::make_unique<std::mt19937_64>(0);
};

namespace {

struct GeneratorRegistry {
  std::mutex mu;
  std::set<curandGenerator_t> live;
  std::vector<curandGenerator_t> retired;  // destroyed, kept reachable (never reused)
};

GeneratorRegistry& Generators() {
  static GeneratorRegistry* registry = [] {
    GeneratorRegistry* created = new GeneratorRegistry;  // outlives static destructors
    norix::LockAroundFork(created->mu);
    return created;
  }();
  return *registry;
}

bool IsLive(curandGenerator_t generator) {
  if (generator == nullptr) return false;
  GeneratorRegistry& r = Generators();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.live.count(generator) > 0;
}

template <typename T>
bool DeviceOutput(const T* output, size_t num) {
  return norix::emu::AreDevicePointers(output, output + (num - 1));
}

// Checks shared by the generate calls; success means "go ahead and write num values".
template <typename T>
curandStatus_t CheckGenerate(curandGenerator_t generator, const T* output, size_t num) {
  if (!IsLive(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  if (num > 0 && !DeviceOutput(output, num)) return CURAND_STATUS_LAUNCH_FAILURE;
  return CURAND_STATUS_SUCCESS;
}

}  // namespace

curandStatus_t curandCreateGenerator(curandGenerator_t* generator, curandRngType_t rng_type) {
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  if (rng_type != CURAND_RNG_PSEUDO_DEFAULT) return CURAND_STATUS_TYPE_ERROR;
  if (norix::emu::DeviceCount() == 0) return CURAND_STATUS_INITIALIZATION_FAILED;
  curandGenerator_st* created = new curandGenerator_st;
  GeneratorRegistry& r = Generators();
  std::lock_guard<std::mutex> lock(r.mu);
  r.live.insert(created);
  *generator = created;
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandDestroyGenerator(curandGenerator_t generator) {
  if (generator == nullptr) return CURAND_STATUS_NOT_INITIALIZED;
  GeneratorRegistry& r = Generators();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.live.erase(generator) == 0) return CURAND_STATUS_NOT_INITIALIZED;
  r.retired.push_back(generator);
  generator->engine.reset();
  return CURAND_STATUS_SUCCESS;
}

curandStatus_t curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                  unsigned long long seed) {
  if (!IsLive(generator)) return CURAND_STATUS_NOT_INITIALIZED;
  generator->engine->seed(seed);
  return CURAND_STATUS_SUCCESS;
}

// 32-bit values are the high halves of the 64-bit outputs (the better-mixed bits).
curandStatus_t curandGenerate(curandGenerator_t generator, unsigned int* output, size_t num) {
  const curandStatus_t status = CheckGenerate(generator, output, num);
  if (status != CURAND_STATUS_SUCCESS) return status;
  std::mt19937_64& engine = *generator->engine;
  for (size_t i = 0; i < num; ++i) output[i] = static_cast<unsigned int>(engine() >> 32);
  return CURAND_STATUS_SUCCESS;
}

// Uniform on (0, 1]: (u + 1) * 2^-32 for a 32-bit u, rounded to float; never 0, and 1 when
// rounding reaches it.
curandStatus_t curandGenerateUniform(curandGenerator_t generator, float* output, size_t num) {
  const curandStatus_t status = CheckGenerate(generator, output, num);
  if (status != CURAND_STATUS_SUCCESS) return status;
  constexpr double kScale = 1.0 / 4294967296.0;
  std::mt19937_64& engine = *generator->engine;
  for (size_t i = 0; i < num; ++i) {
    const uint64_t u = engine() >> 32;
    output[i] = static_cast<float>(static_cast<double>(u + 1) * kScale);
  }
  return CURAND_STATUS_SUCCESS;
}

// Uniform on (0, 1] with 53 random bits: (u + 1) * 2^-53, exact in double.
curandStatus_t curandGenerateUniformDouble(curandGenerator_t generator, double* output,
                                           size_t num) {
  const curandStatus_t status = CheckGenerate(generator, output, num);
  if (status != CURAND_STATUS_SUCCESS) return status;
  constexpr double kScale = 1.0 / 9007199254740992.0;
  std::mt19937_64& engine = *generator->engine;
  for (size_t i = 0; i < num; ++i) {
    const uint64_t u = engine() >> 11;
    output[i] = static_cast<double>(u + 1) * kScale;
  }
  return CURAND_STATUS_SUCCESS;
}
