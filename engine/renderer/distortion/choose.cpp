// The chooser: which samplers a correction runs on this CPU.
#include <atomic>

#include "renderer/distortion/distortion.h"
#include "renderer/distortion/sample.h"

namespace qv::renderer::distortion {

namespace {

std::atomic<bool> wide{true};

// Whether sampleQuads may run: the CPU has AVX2 and SetWideSampling did not switch it off.
bool wideSampling() {
#if QV_DISTORTION_QUADS
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && wide.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace

void SetWideSampling(bool on) {
  wide.store(on, std::memory_order_relaxed);
}

template <int P>
Samplers chooseSamplers() {
  Samplers s;
#if QV_DISTORTION_QUADS
  if (wideSampling()) s.wide = sampleQuads<P>;
#endif
#if QV_DISTORTION_PAIRS
  if constexpr (P == 1) s.narrow = samplePairs;
#endif
  return s;
}

template Samplers chooseSamplers<1>();
template Samplers chooseSamplers<4>();

}  // namespace qv::renderer::distortion
