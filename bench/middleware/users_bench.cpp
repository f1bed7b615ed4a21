// The user stages (UserTracker::update) on 640x480 frames of the simulated
// camera with four people in view (demo scene, frames 460-520): CPU time per
// frame and heap allocations per frame in steady state (target: zero).
// The frames are rendered once; the benchmark plays them forwards and
// backwards so people never jump.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "heap_counter.h"

#include "middleware/users.h"
#include "simsensor/scene.h"

namespace {

constexpr int kFirstFrame = 460;  // four people in view from here...
constexpr int kLastFrame = 520;   // ...to beyond here
constexpr uint64_t kFrameUs = 33333;

skeltrack::DepthFrame frameOf(const uint16_t* depth, int index) {
  skeltrack::DepthFrame f;
  f.depth = depth;
  f.camera.mirrored = false;
  f.frameId = uint32_t(index + 1);
  f.timestampUs = uint64_t(index) * kFrameUs;
  return f;
}

void BM_UserStages(benchmark::State& state) {
  simsensor::WorldConfig config;
  config.scene = "demo";
  simsensor::GroundTruth truth(config, true);
  skeltrack::UserTracker tracker;
  std::vector<skeltrack::UserEvent> events;
  events.reserve(64);
  // Warm up through the scene so the people are tracked users, keeping the last frames.
  std::vector<std::vector<uint16_t>> frames;
  for (int f = 0; f <= kLastFrame; ++f) {
    const simsensor::World& w = truth.at(f);
    events.clear();
    tracker.update(frameOf(w.depthMap(), f), &events);
    if (f >= kFirstFrame) frames.emplace_back(w.depthMap(), w.depthMap() + simsensor::kDepthWidth * simsensor::kDepthHeight);
  }
  const int count = int(frames.size());
  int index = kLastFrame, step = -1, k = count - 1;
  const long before = BenchSupport::heapAllocations();
  for (auto _ : state) {
    k += step;
    if (k < 0 || k >= count) step = -step, k += 2 * step;
    ++index;  // time runs on while the people walk back and forth
    events.clear();
    tracker.update(frameOf(frames[k].data(), index), &events);
    benchmark::DoNotOptimize(tracker.labels());
  }
  state.counters["allocs/frame"] = double(BenchSupport::heapAllocations() - before) / double(state.iterations());
  state.counters["users"] = double(tracker.users().size());
}
BENCHMARK(BM_UserStages)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
