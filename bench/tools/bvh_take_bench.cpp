// The BVH take writer over a 10-minute take at 30 fps (18 000 frames of the
// simulated demo scene's first person): the cost of taking a frame in, the
// cost of writing the whole file at the end, and the heap it holds.
// Target: keeps up with 30 fps (33 ms a frame) and holds no more than the take.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scene.h"
#include "server/capture/capture_server.h"
#include "server/core/skeleton.h"
#include "tools/bvh_take.h"

// Heap bytes in use and their peak, counted by the global operator new
// (which takes its memory from malloc, hence free below).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> heapNow{0}, heapPeak{0};
}
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = heapNow += malloc_usable_size(p);
  for (size_t peak = heapPeak; now > peak && !heapPeak.compare_exchange_weak(peak, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p) heapNow -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t kTakeFrames = 10 * 60 * 30;  // a 10-minute take at 30 fps

// One loop of the demo (900 frames) with its first person, repeated.
const std::vector<Bvh::BodyPose>& takePoses() {
  static const std::vector<Bvh::BodyPose> poses = [] {
    simsensor::WorldConfig config;
    config.scene = "demo";
    config.render = false;
    simsensor::GroundTruth truth(config);
    std::vector<Bvh::BodyPose> loop;
    for (int64_t f = 0; f < 900; ++f) {
      const auto& users = truth.at(f).users();
      if (users.empty() || !users[0].tracked) continue;
      Bvh::BodyPose pose{};
      for (int b = 0; b < Bvh::kBodyJoints; ++b) {
        const simsensor::Joint& joint = users[0].truth[static_cast<size_t>(Rigstream::kBodyJoints[b]) - 1];
        for (int k = 0; k < 3; ++k) pose.position[b][k] = joint.position[k];
        const auto q = Capture::matrixToQuaternion(joint.orientation);
        for (int k = 0; k < 4; ++k) pose.quaternion[b][k] = q[static_cast<size_t>(k)];
      }
      loop.push_back(pose);
    }
    std::vector<Bvh::BodyPose> all;
    all.reserve(kTakeFrames);
    while (all.size() < kTakeFrames) all.push_back(loop[all.size() % loop.size()]);
    return all;
  }();
  return poses;
}

void BM_BvhTakeAddFrame(benchmark::State& state) {
  const auto& poses = takePoses();
  for (auto _ : state) {
    Bvh::BvhTake take;
    for (const Bvh::BodyPose& pose : poses) take.addFrame(pose);
    benchmark::DoNotOptimize(take.frameCount());
  }
  state.counters["us_per_frame"] =
      benchmark::Counter(double(kTakeFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BvhTakeWriteTenMinutes(benchmark::State& state) {
  const auto& poses = takePoses();
  Bvh::BvhTake take;
  const size_t before = heapNow;
  for (const Bvh::BodyPose& pose : poses) take.addFrame(pose);
  const size_t held = heapNow - before;
  const std::string path = "/tmp/skelcast_bvh_bench_" + std::to_string(::getpid()) + ".bvh";
  size_t peak = 0;
  for (auto _ : state) {
    heapPeak = heapNow.load();
    std::string error;
    if (!take.write(path, Bvh::Units::Centimetres, error)) state.SkipWithError(error.c_str());
    peak = std::max(peak, heapPeak.load() - before);
  }
  std::remove(path.c_str());
  state.counters["frames"] = double(take.frameCount());
  state.counters["take_MB"] = double(held) / 1e6;
  state.counters["peak_heap_MB"] = double(peak) / 1e6;
  state.counters["us_per_frame"] =
      benchmark::Counter(double(kTakeFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_BvhTakeAddFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BvhTakeWriteTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
