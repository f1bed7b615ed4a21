// Skeleton stages on the simulated camera: milliseconds per frame for one,
// three and six people (the skeleton stages alone, after the user stages), heap
// allocations per frame in steady state, and the smoothing filter's lag
// (frames behind the true motion) and jitter (mm, standing still) at
// smoothing 0, 0.5 and 0.9. Lag on the held-out demo take; jitter on the
// still standing take with Kinect-like depth noise added.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "skeleton_eval.h"

namespace {
std::atomic<long> gAllocations{0};
long allocationCount() { return gAllocations.load(std::memory_order_relaxed); }
}  // namespace

// Counting replacements of the global allocation functions (the array forms
// and the deallocations fall back to these through the library's defaults).
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Frames of the skeleton stages on a scene once everyone is tracked; manual
// time = the skeleton stages only.
void runTracking(benchmark::State& state, const char* scene, int people, int firstFrame) {
  skeleval::EvalOptions o;
  o.scene = scene;
  o.maxUsers = people;
  o.frames = 1 << 30;
  o.allocationCount = allocationCount;
  skeleval::SkeletonEval eval(o);
  for (int i = 0; i < firstFrame; ++i) eval.step();
  long allocations = 0, frames = 0;
  for (auto _ : state) {
    eval.step();
    state.SetIterationTime(eval.figures().lastUpdateMs / 1000.0);
    allocations += eval.figures().lastAllocations;
    ++frames;
  }
  int tracked = 0;
  for (const auto& u : eval.users()) tracked += eval.tracker().skeleton(u.id) != nullptr;
  state.counters["tracked_people"] = tracked;
  state.counters["allocations_per_frame"] = double(allocations) / frames;
}

void BM_OnePerson(benchmark::State& state) { runTracking(state, "demo", 1, 90); }
void BM_ThreePeople(benchmark::State& state) { runTracking(state, "four", 3, 60); }
void BM_SixPeople(benchmark::State& state) { runTracking(state, "six", 6, 400); }  // all tracked from 340
BENCHMARK(BM_OnePerson)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ThreePeople)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_SixPeople)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

constexpr int kMainJoints[] = {1, 2, 3, 6, 7, 9, 12, 13, 15, 17, 18, 20, 21, 22, 24};

// Jitter: RMS deviation of each main joint from its mean while the person stands still.
void BM_Jitter(benchmark::State& state) {
  const float smoothing = state.range(0) / 10.0f;
  double jitter = 0;
  for (auto _ : state) {
    skeleval::EvalOptions o;
    o.scene = "standing";  // still from frame 100
    o.frames = 420;
    o.depthNoise = true;   // a still take without noise gives no jitter at all
    o.smoothing = smoothing;
    skeleval::SkeletonEval eval(o);
    std::vector<skeltrack::Vec3> sum(24), sum2(24);
    int n = 0;
    while (eval.step()) {
      if (eval.frame() < 280) continue;  // settled after the arms came down (by 100), even at 0.9
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(1);
      if (!sk) continue;
      for (int j : kMainJoints) {
        const skeltrack::Vec3 p = (*sk)[j - 1].position;
        sum[j - 1] = {sum[j - 1].x + p.x, sum[j - 1].y + p.y, sum[j - 1].z + p.z};
        sum2[j - 1] = {sum2[j - 1].x + p.x * p.x, sum2[j - 1].y + p.y * p.y, sum2[j - 1].z + p.z * p.z};
      }
      ++n;
    }
    double var = 0;
    for (int j : kMainJoints) {
      const skeltrack::Vec3 s = sum[j - 1], s2 = sum2[j - 1];
      var += (s2.x / n - (s.x / n) * (s.x / n)) + (s2.y / n - (s.y / n) * (s.y / n)) +
             (s2.z / n - (s.z / n) * (s.z / n));
    }
    jitter = std::sqrt(std::max(0.0, var / 15));
  }
  state.counters["jitter_mm"] = jitter;
}
BENCHMARK(BM_Jitter)->Arg(0)->Arg(5)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);

// Lag: the delay (frames) at which the smoothed joints best match the true
// motion of the held-out demo take (waving, stepping, turning, reaching).
void BM_Lag(benchmark::State& state) {
  const float smoothing = state.range(0) / 10.0f;
  constexpr int kMaxLag = 15;
  double err[kMaxLag + 1] = {};
  for (auto _ : state) {
    skeleval::EvalOptions o;
    o.scene = "demo";
    o.frames = 600;
    o.smoothing = smoothing;
    skeleval::SkeletonEval eval(o);
    // Ring of past ground-truth positions of person 1.
    std::vector<std::vector<skeltrack::Vec3>> past(kMaxLag + 1, std::vector<skeltrack::Vec3>(24));
    int have = 0;
    while (eval.step()) {
      const int slot = int(eval.frame() % (kMaxLag + 1));
      for (int j : kMainJoints) eval.truthPosition(1, j, &past[slot][j - 1]);
      ++have;
      const skeltrack::SkeletonEstimate* sk = eval.tracker().skeleton(1);
      if (!sk || eval.frame() < 150 || have <= kMaxLag) continue;
      for (int k = 0; k <= kMaxLag; ++k) {
        const auto& t = past[(eval.frame() - k) % (kMaxLag + 1)];
        for (int j : kMainJoints) {
          const skeltrack::Vec3 p = (*sk)[j - 1].position, q = t[j - 1];
          err[k] += std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
        }
      }
    }
  }
  int best = 0;
  for (int k = 1; k <= kMaxLag; ++k)
    if (err[k] < err[best]) best = k;
  state.counters["lag_frames"] = best;
}
BENCHMARK(BM_Lag)->Arg(0)->Arg(5)->Arg(9)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
