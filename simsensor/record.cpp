// skelcastSimRecord: records a scene of the simulated sensor as a dataset
// (dataset.h): the depth node through OpenNI's own recorder, so any OpenNI
// application can play depth.oni, plus the exact ground truth of every frame
// (joints of every present person, label maps after the camera's holes).
//
// The depth comes from the module through OpenNI; the ground truth from a
// World of the same configuration in this process. Both are deterministic, and
// every frame's depth is compared, so a dataset never pairs frames that differ.
#include <XnCppWrapper.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "dataset.h"
#include "scene.h"

namespace {

namespace ds = simsensor::dataset;

// A take's length: long enough for the scripted timelines (the demo loops
// every 900 frames), short enough to keep a build's datasets small.
constexpr int kDefaultFrames = 300;
constexpr int kMaxFrames = 30 * 60 * 10;  // 10 minutes at 30 fps

const char* kUsage =
    "usage: skelcastSimRecord SCENE DIR [options]\n"
    "  Records SCENE of the simulated sensor to DIR: depth.oni (OpenNI recording of the\n"
    "  depth node), joints.csv, labels.bin.gz, info.txt.\n"
    "  --frames N          frames to record (default 300 = 10 s)\n"
    "  --noise kinect|none the camera (default kinect)\n"
    "  --seed S            the camera's random seed (default 1)\n"
    "  --mirror 0|1        OpenNI's Mirror setting (default 1)\n"
    "  --skip-unknown-scene  exit 0 with a message when SCENE does not exist\n"
    "  Needs OPEN_NI_INSTALL_PATH=<build>/openni (set to this build's when unset).\n";

struct Options {
  std::string scene, dir;
  int frames = kDefaultFrames;
  simsensor::Noise noise = simsensor::Noise::Kinect;
  uint64_t seed = 1;
  bool mirrored = true;
  bool skipUnknownScene = false;  // the build names scenes before they exist
};

[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "skelcastSimRecord: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  exit(1);
}

uint64_t number(const char* option, const char* text, uint64_t max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > max)
    usage(std::string(option) + " " + text + ": not a number from 0 to " + std::to_string(max));
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--frames") {
      o.frames = int(number("--frames", value(), kMaxFrames));
      if (o.frames < 1) usage("--frames must be at least 1");
    } else if (a == "--noise") {
      const char* v = value();
      if (!simsensor::parseNoise(v, &o.noise)) usage(std::string("--noise ") + v + ": neither kinect nor none");
    } else if (a == "--seed") {
      o.seed = number("--seed", value(), UINT64_MAX);
    } else if (a == "--mirror") {
      o.mirrored = number("--mirror", value(), 1) != 0;
    } else if (a == "--skip-unknown-scene") {
      o.skipUnknownScene = true;
    } else if (!a.empty() && a[0] == '-') {
      usage("unknown option " + a);
    } else if (positional == 0) {
      o.scene = a, ++positional;
    } else if (positional == 1) {
      o.dir = a, ++positional;
    } else {
      usage("too many arguments");
    }
  }
  if (positional != 2) usage("SCENE and DIR are needed");
  if (!simsensor::isSceneName(o.scene) && o.skipUnknownScene) {
    printf("skelcastSimRecord: no scene \"%s\" in this build yet; skipped\n", o.scene.c_str());
    exit(0);
  }
  if (!simsensor::isSceneName(o.scene)) {
    std::string known;
    for (const auto& n : simsensor::sceneNames()) known += " " + n;
    usage("unknown scene \"" + o.scene + "\" (known:" + known + ")");
  }
  return o;
}

void check(XnStatus rc, const std::string& call) {
  if (rc != XN_STATUS_OK) throw std::runtime_error(call + ": " + xnGetStatusString(rc));
}

void record(const Options& o) {
  namespace fs = std::filesystem;
  fs::create_directories(o.dir);
  const std::string oni = o.dir + "/" + ds::kDepthFile;
  fs::remove(oni);  // the recorder refuses to overwrite

  // The depth node alone, configured before its first frame, in lockstep so
  // every update is exactly the next frame.
  xn::Context context;
  check(context.Init(), "xnInit");
  xn::Query query;
  query.SetVendor("Skelcast");
  xn::DepthGenerator depth;
  check(context.CreateAnyProductionTree(XN_NODE_TYPE_DEPTH, &query, depth), "create the simulated depth node");
  check(depth.SetStringProperty("Scene", o.scene.c_str()), "Scene " + o.scene);
  check(depth.SetStringProperty("Pacing", "lockstep"), "Pacing lockstep");
  check(depth.SetStringProperty("Noise", simsensor::noiseName(o.noise)), "Noise");
  check(depth.SetIntProperty("Seed", o.seed), "Seed");
  check(depth.GetMirrorCap().SetMirror(o.mirrored), "SetMirror");

  xn::Recorder recorder;
  check(recorder.Create(context), "create the OpenNI recorder");
  check(recorder.SetDestination(XN_RECORD_MEDIUM_FILE, oni.c_str()), "recorder destination " + oni);
  // Lossless: playback must give the recorded depth exactly. (OpenNI's
  // embedded-table variant is a third of the size but garbles the last two
  // pixels of some noisy frames.)
  check(recorder.AddNodeToRecording(depth, XN_CODEC_16Z), "record the depth node");

  simsensor::WorldConfig config;
  config.scene = o.scene;
  config.pacing = simsensor::Pacing::Lockstep;
  config.noise = o.noise;
  config.seed = o.seed;
  config.mirrored = o.mirrored;
  simsensor::World world(config);

  const std::string jointsPath = o.dir + "/" + ds::kJointsFile;
  FILE* joints = fopen(jointsPath.c_str(), "w");
  if (!joints) throw std::runtime_error("fopen " + jointsPath + ": " + strerror(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> jointsCloser(joints, fclose);
  fprintf(joints, "%s\n", ds::kJointsHeader);
  ds::LabelWriter labels(o.dir + "/" + ds::kLabelsFile, simsensor::kDepthWidth, simsensor::kDepthHeight);
  std::vector<uint16_t> persons(size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight);

  check(context.StartGeneratingAll(), "start generating");
  const size_t pixels = persons.size();
  for (int i = 0; i < o.frames; ++i) {
    check(context.WaitOneUpdateAll(depth), "update frame " + std::to_string(i));  // also records it
    world.advance();
    if (std::memcmp(depth.GetDepthMap(), world.depthMap(), pixels * sizeof(uint16_t)) != 0)
      throw std::runtime_error("frame " + std::to_string(i) + ": the module's depth differs from the ground truth's");
    // Playback numbers the recorded frames from 1.
    const uint32_t frameId = uint32_t(i + 1);
    for (const simsensor::UserState& u : world.users()) {
      for (int j = 0; j < simsensor::kJointCount; ++j) {
        const simsensor::Joint& jt = u.truth[size_t(j)];
        const float* r = jt.orientation;
        fprintf(joints, "%u,%d,%d,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", frameId, u.person, j + 1,
                jt.position[0], jt.position[1], jt.position[2], r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]);
      }
    }
    const uint16_t* ids = world.labelMap();
    for (size_t p = 0; p < pixels; ++p) {
      uint16_t person = 0;
      if (ids[p] != 0)
        for (const simsensor::UserState& u : world.users())
          if (u.id == ids[p]) person = uint16_t(u.person);
      persons[p] = person;
    }
    labels.write(frameId, persons.data());
  }
  labels.close();
  if (fflush(joints) != 0) throw std::runtime_error("write " + jointsPath + ": " + strerror(errno));
  recorder.Release();  // closes depth.oni
  context.Release();

  const std::string infoPath = o.dir + "/" + ds::kInfoFile;
  FILE* info = fopen(infoPath.c_str(), "w");
  if (!info) throw std::runtime_error("fopen " + infoPath + ": " + strerror(errno));
  fprintf(info, "scene=%s\nframes=%d\nfps=%d\nwidth=%d\nheight=%d\nmirrored=%d\nnoise=%s\nseed=%llu\n", o.scene.c_str(),
          o.frames, simsensor::kFramesPerSecond, simsensor::kDepthWidth, simsensor::kDepthHeight, o.mirrored ? 1 : 0,
          simsensor::noiseName(o.noise), static_cast<unsigned long long>(o.seed));
  if (fclose(info) != 0) throw std::runtime_error("write " + infoPath + ": " + strerror(errno));

  // skelcastServer started in DIR plays the take in a loop.
  const std::string xmlPath = o.dir + "/" + ds::kServerConfigFile;
  FILE* xml = fopen(xmlPath.c_str(), "w");
  if (!xml) throw std::runtime_error("fopen " + xmlPath + ": " + strerror(errno));
  fputs(ds::serverConfig(fs::absolute(oni).string()).c_str(), xml);
  if (fclose(xml) != 0) throw std::runtime_error("write " + xmlPath + ": " + strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
#ifdef SKELCAST_OPENNI_ROOT
  setenv("OPEN_NI_INSTALL_PATH", SKELCAST_OPENNI_ROOT, 0);  // this build's module list unless told otherwise
#endif
  try {
    record(o);
  } catch (const std::exception& e) {
    fprintf(stderr, "skelcastSimRecord %s %s: %s\n", o.scene.c_str(), o.dir.c_str(), e.what());
    return 2;
  }
  printf("skelcastSimRecord: %d frames of %s (noise %s, seed %llu, mirror %d) in %s\n", o.frames, o.scene.c_str(),
         simsensor::noiseName(o.noise), static_cast<unsigned long long>(o.seed), o.mirrored ? 1 : 0, o.dir.c_str());
  return 0;
}
