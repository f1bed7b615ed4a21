// Cost of skelcastClient draws in record mode: one draw against the length of
// the recording (appending a frame, or comparing an unchanged pose), and a
// whole simulated take from an empty cache, one appended frame per draw, with
// its slowest draw. Runs the 2011 module in the stand-in test host.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <hostapi/gl_record.h>
#include <hostapi/test_host.h>
#include <maya/MFnVectorArrayData.h>
#include <maya/MVectorArray.h>
#include <string>
#include <vector>

namespace {

using skelcast::hostapi::TestHost;

constexpr unsigned int kFrameElements = 30;  // MVectors per CacheFrame

struct Fixture {
  TestHost host;
  MObject node;
  Fixture() {
    std::string error;
    if (!host.loadPlugin(SKELCAST_CLIENT_2011, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    node = host.createNode("skelcastClient");
    host.plug(node, "mode").setValue(1);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

MObject cacheOfFrames(unsigned int frames) {
  MVectorArray array(frames * kFrameElements, MVector(1.0, 2.0, 3.0));
  MFnVectorArrayData fn;
  return fn.create(array);
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void setAllJoints(Fixture& f, double x, double y, double z) {
  for (const char* joint : {"Head", "Neck", "Torso", "ShoulderLf", "ElbowLf", "HandLf", "ShoulderRt", "ElbowRt",
                            "HandRt", "HipLf", "KneeLf", "FootLf", "HipRt", "KneeRt", "FootRt"}) {
    for (const char* tr : {"T", "R"}) {
      const std::string base = std::string("in") + joint + tr;
      f.host.plug(f.node, base + "X").setValue(x);
      f.host.plug(f.node, base + "Y").setValue(y);
      f.host.plug(f.node, base + "Z").setValue(z);
    }
  }
}

// append = true: every draw sees a moved joint and appends a frame (the
// cache grows by one frame per iteration, from `frames`);
// append = false: the pose equals the last frame, so draw only compares.
void drawRecord(benchmark::State& state, bool append) {
  Fixture& f = fixture();
  const unsigned int frames = static_cast<unsigned int>(state.range(0));
  MPlug cache = f.host.plug(f.node, "cache");
  cache.setValue(cacheOfFrames(frames));  // a fresh object: the node appends to it in place
  f.host.plug(f.node, "cachedFrames").setValue(0);
  MPlug headX = f.host.plug(f.node, "inHeadTX");
  M3dView view;
  // The prepared cache's last frame is all (1, 2, 3); the drawn pose matches it
  // only when every position and rotation is (1, 2, 3) after scaling.
  f.host.plug(f.node, "multiply").setValue(100.0);
  setAllJoints(f, 1.0, 2.0, 3.0);
  double x = 1.0;
  for (auto _ : state) {
    if (append) headX.setValue(x += 1.0);
    f.host.draw(f.node, view);
    skelcast::hostapi::clearGlCalls();
  }
  // Appending draws count every frame; comparing draws write nothing.
  const int written = f.host.plug(f.node, "cachedFrames").asInt();
  const int expected = append ? static_cast<int>(frames + state.iterations()) : 0;
  if (written != expected) state.SkipWithError("draw did not behave as expected (cachedFrames)");
  cache.setValue(MObject());
  state.counters["frames"] = frames;
  state.counters["cacheMiB"] = frames * kFrameElements * sizeof(MVector) / (1024.0 * 1024.0);
}

void BM_RecordAppend(benchmark::State& state) { drawRecord(state, true); }
void BM_RecordUnchanged(benchmark::State& state) { drawRecord(state, false); }

// A take as a recording sees it: from an empty cache, `frames` draws, each
// with a new pose (30 draws a second: 18 000 frames are 10 minutes). Each
// draw is timed on its own, by the wall clock and by this thread's CPU time
// (which a busy machine's preemptions do not inflate); the counters give the
// slowest draw, the 99.9th percentile and the mean, in milliseconds.
void BM_Take(benchmark::State& state) {
  Fixture& f = fixture();
  const int frames = static_cast<int>(state.range(0));
  MPlug cache = f.host.plug(f.node, "cache");
  MPlug headX = f.host.plug(f.node, "inHeadTX");
  f.host.plug(f.node, "multiply").setValue(100.0);
  setAllJoints(f, 1.0, 2.0, 3.0);
  M3dView view;
  std::vector<double> draws(static_cast<size_t>(frames)), cpu(static_cast<size_t>(frames));
  for (auto _ : state) {
    cache.setValue(MObject());  // empty: the first draw creates the cache
    for (int i = 0; i < frames; ++i) {
      headX.setValue(static_cast<double>(i));
      const double cpuStart = threadCpuMs();
      const auto start = std::chrono::steady_clock::now();
      f.host.draw(f.node, view);
      draws[static_cast<size_t>(i)] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      cpu[static_cast<size_t>(i)] = threadCpuMs() - cpuStart;
      skelcast::hostapi::clearGlCalls();
    }
  }
  if (f.host.plug(f.node, "cachedFrames").asInt() != frames) state.SkipWithError("a draw did not append");
  cache.setValue(MObject());
  auto report = [&](std::vector<double> times, const std::string& prefix) {
    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double d : times) sum += d;
    state.counters[prefix + "max_ms"] = times.back();
    state.counters[prefix + "p999_ms"] = times[times.size() * 999 / 1000];
    state.counters[prefix + "mean_ms"] = sum / static_cast<double>(times.size());
  };
  report(draws, "");
  report(cpu, "cpu_");
  state.counters["cacheMiB"] = frames * kFrameElements * sizeof(MVector) / (1024.0 * 1024.0);
}

BENCHMARK(BM_RecordAppend)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordUnchanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Take)->Arg(18000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
