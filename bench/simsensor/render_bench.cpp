// One frame of the simulated sensor: moving the scripted people, the
// middleware state machine, rendering the 640x480 depth and label maps and
// the camera stage (noise, shadow, edges). Target: under 10 ms per frame on
// one core with the camera on.
#include <benchmark/benchmark.h>

#include "scene.h"

namespace {

void frameOf(benchmark::State& state, const char* scene, int startFrame, bool render,
             simsensor::Noise noise = simsensor::Noise::Kinect) {
  simsensor::WorldConfig config;
  config.scene = scene;
  config.render = render;
  config.noise = noise;
  simsensor::World world(config);
  while (world.frame() < startFrame) world.advance();
  for (auto _ : state) {
    world.advance();
    benchmark::DoNotOptimize(world.depthMap());
  }
  state.counters["users"] = double(world.users().size());
}

// Four people standing in Psi at 3 m, as the camera sees them and ideal.
void BM_FourPeopleFrame(benchmark::State& s) { frameOf(s, "four", 30, true); }
void BM_FourPeopleFrameNoiseFree(benchmark::State& s) { frameOf(s, "four", 30, true, simsensor::Noise::None); }
// The demo while four people are in the room (frames 470..600 of each loop).
void BM_DemoBusyFrame(benchmark::State& s) { frameOf(s, "demo", 470, true); }
// The room alone (copying the background).
void BM_EmptyRoomFrame(benchmark::State& s) { frameOf(s, "empty", 0, true); }
// Without rendering: what the ground truth costs per frame.
void BM_FourPeopleNoRender(benchmark::State& s) { frameOf(s, "four", 30, false); }

BENCHMARK(BM_FourPeopleFrame)->Unit(benchmark::kMillisecond)->Iterations(120);
BENCHMARK(BM_FourPeopleFrameNoiseFree)->Unit(benchmark::kMillisecond)->Iterations(120);
BENCHMARK(BM_DemoBusyFrame)->Unit(benchmark::kMillisecond)->Iterations(120);
BENCHMARK(BM_EmptyRoomFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FourPeopleNoRender)->Unit(benchmark::kMicrosecond);

}  // namespace
