// Cost of one skelcastClient draw in record mode against the length of the
// recording: each appended frame copies the whole cache array out of the host
// and writes a new data object back, so the cost grows with the cache.
// Runs the 2011 module in the stand-in test host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <hostapi/gl_record.h>
#include <hostapi/test_host.h>
#include <maya/MFnVectorArrayData.h>
#include <maya/MVectorArray.h>
#include <string>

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

// append = true: every draw sees a moved joint and appends a frame;
// append = false: the pose equals the last frame, so draw only compares.
void drawRecord(benchmark::State& state, bool append) {
  Fixture& f = fixture();
  const unsigned int frames = static_cast<unsigned int>(state.range(0));
  const MObject start = cacheOfFrames(frames);
  MPlug cache = f.host.plug(f.node, "cache");
  MPlug headX = f.host.plug(f.node, "inHeadTX");
  M3dView view;
  // The prepared cache's last frame is all (1, 2, 3); the drawn pose matches it
  // only when every position and rotation is (1, 2, 3) after scaling.
  f.host.plug(f.node, "multiply").setValue(100.0);
  for (const char* joint : {"Head", "Neck", "Torso", "ShoulderLf", "ElbowLf", "HandLf", "ShoulderRt", "ElbowRt",
                            "HandRt", "HipLf", "KneeLf", "FootLf", "HipRt", "KneeRt", "FootRt"}) {
    for (const char* tr : {"T", "R"}) {
      const std::string base = std::string("in") + joint + tr;
      f.host.plug(f.node, base + "X").setValue(1.0);
      f.host.plug(f.node, base + "Y").setValue(2.0);
      f.host.plug(f.node, base + "Z").setValue(3.0);
    }
  }
  double x = 1.0;
  for (auto _ : state) {
    cache.setValue(start);  // shares the prepared object: O(1)
    if (append) headX.setValue(x += 1.0);
    f.host.draw(f.node, view);
    skelcast::hostapi::clearGlCalls();
  }
  // Appending draws set cachedFrames to frames + 1; comparing draws write nothing.
  const int written = f.host.plug(f.node, "cachedFrames").asInt();
  if (append ? written != static_cast<int>(frames) + 1 : written != 0) {
    state.SkipWithError("draw did not behave as expected (cachedFrames)");
  }
  f.host.plug(f.node, "cachedFrames").setValue(0);
  state.counters["frames"] = frames;
  state.counters["cacheMiB"] = frames * kFrameElements * sizeof(MVector) / (1024.0 * 1024.0);
}

void BM_RecordAppend(benchmark::State& state) { drawRecord(state, true); }
void BM_RecordUnchanged(benchmark::State& state) { drawRecord(state, false); }

BENCHMARK(BM_RecordAppend)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordUnchanged)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
