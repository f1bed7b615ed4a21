// The simulated sensor as an OpenNI 1.x module: a depth generator and a user
// generator (skeleton and pose-detection capabilities) over one simulated
// world per process. OpenNI loads this library like a sensor driver or a
// skeleton middleware (see modules.xml); applications only talk to OpenNI.
//
// Threads: every OpenNI call into a node runs on the application's thread(s)
// and takes the world lock. In real-time pacing a ticker thread owned by the
// world tells OpenNI when the next frame is due; it only reads the deadline and
// calls OpenNI's new-data handlers. Application callbacks (new user, pose,
// calibration) run inside the user node's UpdateData, on the thread that called
// xnWaitAndUpdateAll, with the world lock released so they may call back in.
#include <XnModuleCppRegistratration.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.h"
#include "scene.h"

namespace {

using simsensor::UserId;
using Clock = std::chrono::steady_clock;

constexpr const char* kVendor = "Skelcast";
constexpr const char* kDepthName = "SimulatedDepth";
constexpr const char* kUserName = "SimulatedUsers";
constexpr XnUInt64 kMicrosecondsPerFrame = 1000000 / simsensor::kFramesPerSecond;  // timestamps, µs
constexpr auto kFramePeriod = std::chrono::microseconds(1000000) / simsensor::kFramesPerSecond;

// Configuration property names, valid on either node (the world is shared).
constexpr const char* kPropScene = "Scene";                    // string, a scene name
constexpr const char* kPropPacing = "Pacing";                  // string, "realtime" or "lockstep"
constexpr const char* kPropNeedPose = "NeedPose";              // int, 0 or 1
constexpr const char* kPropFailures = "CalibrationFailures";   // int, failures before success
constexpr const char* kPropFrame = "Frame";                    // int, read only: the node's scene frame
constexpr const char* kPropNoise = "Noise";                    // string, "kinect" or "none" (camera.h)
constexpr const char* kPropSeed = "Seed";                      // int, the camera's random seed
// What the module offers besides its depth node:
//   Middleware  string  "full" (default), "none" or "depthonly" (the depth
//                       node only: no user generator is offered, so OpenNI
//                       picks another registered middleware's, if any),
// and broken set-ups, so applications can test how they report them:
//                       "noskeleton" (user generator without the
//                       skeleton capability), "noposedetection" (without the
//                       pose-detection capability)
//   FailStartGenerating int  1: starting generation fails
constexpr const char* kPropMiddleware = "Middleware";
constexpr const char* kPropFailStart = "FailStartGenerating";
// More scripted failures than this would keep a user from ever being tracked
// in any scene; larger values, and -1 (which OpenNI's XML reader hands over
// wrapped to 2^64 - 1), mean "the scene's own script".
constexpr XnUInt64 kMaxCalibrationFailures = 1000;

using nimodule::Callbacks;
using nimodule::CalibrationPair;
using nimodule::PosePair;
using nimodule::UserPair;

class Node;

// The one world of this process, shared by every node instance. Created with
// the configuration in force when the first frame is produced; dropped when the
// last node goes, so a new OpenNI context starts a new world.
class SharedWorld {
 public:
  static SharedWorld& get() {
    static SharedWorld* instance = new SharedWorld();  // lives until exit; nodes may outlive statics
    return *instance;
  }

  std::mutex mutex;  // guards everything below and every node's state

  // Configuration before the world starts; environment variables give defaults
  // for applications whose XML we cannot edit (OpenNI's samples).
  simsensor::WorldConfig config;
  std::string middleware = "full";  // see kPropMiddleware
  bool failStartGenerating = false;
  std::unique_ptr<simsensor::World> world;
  std::set<Node*> nodes;
  int generating = 0;  // nodes generating
  Clock::time_point nextDue{};

  bool started() const { return world != nullptr; }
  int64_t frame() const { return world ? world->frame() : -1; }

  // Called with the lock held.
  bool frameDue() const {
    return config.pacing == simsensor::Pacing::Lockstep || Clock::now() >= nextDue;
  }
  void advance() {
    if (!world) world = std::make_unique<simsensor::World>(config);
    world->advance();
    const auto now = Clock::now();
    nextDue = std::max(nextDue + kFramePeriod, now);
    tickerWake.notify_all();
  }
  void addNode(Node* node) { nodes.insert(node); }
  void removeNode(Node* node);
  void startedGenerating();
  void stopTicker();  // with the lock held; releases it while joining

  std::condition_variable tickerWake;

 private:
  SharedWorld() { resetConfig(); }
  void resetConfig();
  void tickerLoop();
  std::thread ticker_;
  bool stopTicker_ = false;
};

// ---- the nodes --------------------------------------------------------------------

// What both generators share: configuration properties, generation state and
// new-data notification.
class Node : public virtual xn::ModuleGenerator {
 public:
  Node() {
    std::lock_guard<std::mutex> lock(world().mutex);
    world().addNode(this);
  }
  ~Node() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (generating_) --world().generating;
    world().removeNode(this);
  }

  static SharedWorld& world() { return SharedWorld::get(); }

  // Production node: configuration.
  XnStatus SetIntProperty(const XnChar* name, XnUInt64 value) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (strcmp(name, kPropFailStart) == 0) {
      world().failStartGenerating = value != 0;
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropSeed) == 0) {
      if (world().started()) return refuse(name);
      world().config.seed = value;
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropNeedPose) == 0 || strcmp(name, kPropFailures) == 0) {
      if (world().started()) return refuse(name);
      if (strcmp(name, kPropNeedPose) == 0) world().config.needPose = value != 0;
      else world().config.calibrationFailures = value > kMaxCalibrationFailures ? -1 : int(value);
      return XN_STATUS_OK;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
  }
  XnStatus SetStringProperty(const XnChar* name, const XnChar* value) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (strcmp(name, kPropScene) == 0) {
      if (world().started()) return refuse(name);
      if (!simsensor::isSceneName(value)) {
        std::string known;
        for (const auto& n : simsensor::sceneNames()) known += " " + n;
        fprintf(stderr, "simulated sensor: unknown scene \"%s\" (known:%s)\n", value, known.c_str());
        return XN_STATUS_BAD_PARAM;
      }
      world().config.scene = value;
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropMiddleware) == 0) {
      if (strcmp(value, "full") != 0 && strcmp(value, "none") != 0 && strcmp(value, "depthonly") != 0 &&
          strcmp(value, "noskeleton") != 0 && strcmp(value, "noposedetection") != 0) {
        fprintf(stderr,
                "simulated sensor: Middleware \"%s\" is none of full, none, depthonly, noskeleton, noposedetection\n",
                value);
        return XN_STATUS_BAD_PARAM;
      }
      world().middleware = strcmp(value, "depthonly") == 0 ? "none" : value;
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropNoise) == 0) {
      if (world().started()) return refuse(name);
      if (!simsensor::parseNoise(value, &world().config.noise)) {
        fprintf(stderr, "simulated sensor: Noise \"%s\" is neither \"kinect\" nor \"none\"\n", value);
        return XN_STATUS_BAD_PARAM;
      }
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropPacing) == 0) {
      if (world().started()) return refuse(name);
      if (strcmp(value, "realtime") == 0) world().config.pacing = simsensor::Pacing::RealTime;
      else if (strcmp(value, "lockstep") == 0) world().config.pacing = simsensor::Pacing::Lockstep;
      else {
        fprintf(stderr, "simulated sensor: Pacing \"%s\" is neither \"realtime\" nor \"lockstep\"\n", value);
        return XN_STATUS_BAD_PARAM;
      }
      return XN_STATUS_OK;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
  }
  XnStatus GetIntProperty(const XnChar* name, XnUInt64& value) const override {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (strcmp(name, kPropNeedPose) == 0) value = world().config.needPose ? 1 : 0;
    else if (strcmp(name, kPropFailures) == 0) value = XnUInt64(world().config.calibrationFailures);
    else if (strcmp(name, kPropFrame) == 0) value = XnUInt64(frame_);
    else if (strcmp(name, kPropSeed) == 0) value = world().config.seed;
    else return XN_STATUS_NO_SUCH_PROPERTY;
    return XN_STATUS_OK;
  }
  XnStatus GetStringProperty(const XnChar* name, XnChar* value, XnUInt32 size) const override {
    std::lock_guard<std::mutex> lock(world().mutex);
    std::string v;
    if (strcmp(name, kPropScene) == 0) v = world().config.scene;
    else if (strcmp(name, kPropPacing) == 0)
      v = world().config.pacing == simsensor::Pacing::Lockstep ? "lockstep" : "realtime";
    else if (strcmp(name, kPropNoise) == 0) v = simsensor::noiseName(world().config.noise);
    else if (strcmp(name, kPropMiddleware) == 0) v = world().middleware;
    else return XN_STATUS_NO_SUCH_PROPERTY;
    if (v.size() + 1 > size) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    memcpy(value, v.c_str(), v.size() + 1);
    return XN_STATUS_OK;
  }

  // Generator.
  XnStatus StartGenerating() override {
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      if (world().failStartGenerating) return XN_STATUS_DEVICE_NOT_CONNECTED;
      if (generating_) return XN_STATUS_OK;
      generating_ = true;
      world().startedGenerating();
    }
    raiseStateChange(generationRunning_);
    return XN_STATUS_OK;
  }
  XnBool IsGenerating() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return generating_;
  }
  void StopGenerating() override {
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      if (!generating_) return;
      generating_ = false;
      --world().generating;
    }
    raiseStateChange(generationRunning_);
  }
  XnStatus RegisterToGenerationRunningChange(XnModuleStateChangedHandler handler, void* cookie,
                                             XnCallbackHandle& handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return generationRunning_.add(handler, cookie, handle);
  }
  void UnregisterFromGenerationRunningChange(XnCallbackHandle handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    generationRunning_.remove(handle);
  }
  XnStatus RegisterToNewDataAvailable(XnModuleStateChangedHandler handler, void* cookie,
                                      XnCallbackHandle& handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return newData_.add(handler, cookie, handle);
  }
  void UnregisterFromNewDataAvailable(XnCallbackHandle handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    newData_.remove(handle);
  }
  // New data: a newer frame exists, or the next one is due (the depth node
  // produces it in UpdateData). Both generators answer alike, so OpenNI's
  // "wait for all" condition holds in the same round for both.
  XnBool IsNewDataAvailable(XnUInt64& timestamp) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (!generating_) return FALSE;
    const int64_t f = world().frame();
    if (f > frame_) {
      timestamp = XnUInt64(f) * kMicrosecondsPerFrame;
      return TRUE;
    }
    if (world().frameDue()) {
      timestamp = XnUInt64(f + 1) * kMicrosecondsPerFrame;
      return TRUE;
    }
    return FALSE;
  }
  XnUInt64 GetTimestamp() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return frame_ < 0 ? 0 : XnUInt64(frame_) * kMicrosecondsPerFrame;
  }
  // OpenNI frame ids count from 1; scene frame f has id f + 1 (0 = nothing yet).
  XnUInt32 GetFrameID() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return XnUInt32(frame_ + 1);
  }

  std::vector<Callbacks<XnModuleStateChangedHandler>::Entry> newDataHandlers() const { return newData_.snapshot(); }

 protected:
  static XnStatus refuse(const char* name) {
    fprintf(stderr, "simulated sensor: property %s cannot change once frames are produced\n", name);
    return XN_STATUS_INVALID_OPERATION;
  }
  static void raiseStateChange(const Callbacks<XnModuleStateChangedHandler>& list) {
    std::vector<Callbacks<XnModuleStateChangedHandler>::Entry> entries;
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      entries = list.snapshot();
    }
    for (const auto& e : entries) e.fn(e.cookie);
  }
  // A registration for an event this node never raises.
  static XnStatus neverRaised(XnCallbackHandle& handle) {
    static int token;
    handle = reinterpret_cast<XnCallbackHandle>(&token);
    return XN_STATUS_OK;
  }

  bool generating_ = false;
  int64_t frame_ = -1;  // scene frame this node's data belongs to
  Callbacks<XnModuleStateChangedHandler> generationRunning_;
  Callbacks<XnModuleStateChangedHandler> newData_;
};

void SharedWorld::resetConfig() {
  config = simsensor::WorldConfig{};
  middleware = "full";
  failStartGenerating = false;
  if (const char* s = getenv("SKELCAST_SIM_SCENE")) {
    if (simsensor::isSceneName(s)) config.scene = s;
    else fprintf(stderr, "simulated sensor: SKELCAST_SIM_SCENE=%s names no scene; using %s\n", s, config.scene.c_str());
  }
  if (const char* s = getenv("SKELCAST_SIM_PACING")) {
    if (strcmp(s, "lockstep") == 0) config.pacing = simsensor::Pacing::Lockstep;
    else if (strcmp(s, "realtime") != 0)
      fprintf(stderr, "simulated sensor: SKELCAST_SIM_PACING=%s is neither realtime nor lockstep; using realtime\n", s);
  }
  if (const char* s = getenv("SKELCAST_SIM_NEED_POSE")) config.needPose = strcmp(s, "0") != 0;
  if (const char* s = getenv("SKELCAST_SIM_NOISE")) {
    if (!simsensor::parseNoise(s, &config.noise))
      fprintf(stderr, "simulated sensor: SKELCAST_SIM_NOISE=%s is neither kinect nor none; using kinect\n", s);
  }
  if (const char* s = getenv("SKELCAST_SIM_SEED")) config.seed = strtoull(s, nullptr, 10);
  // Depth only ("none") lets OpenNI's samples run on another user generator.
  if (const char* s = getenv("SKELCAST_SIM_MIDDLEWARE")) {
    if (strcmp(s, "full") == 0 || strcmp(s, "none") == 0 || strcmp(s, "noskeleton") == 0 ||
        strcmp(s, "noposedetection") == 0)
      middleware = s;
    else if (strcmp(s, "depthonly") == 0)
      middleware = "none";
    else
      fprintf(stderr, "simulated sensor: SKELCAST_SIM_MIDDLEWARE=%s is none of full, depthonly, none, noskeleton, noposedetection\n", s);
  }
  if (const char* s = getenv("SKELCAST_SIM_CALIBRATION_FAILURES")) {
    const long n = strtol(s, nullptr, 10);
    config.calibrationFailures = (n < 0 || XnUInt64(n) > kMaxCalibrationFailures) ? -1 : int(n);
  }
}

void SharedWorld::startedGenerating() {
  if (generating++ == 0 && frame() < 0) nextDue = Clock::now();
  if (config.pacing == simsensor::Pacing::RealTime && !ticker_.joinable()) {
    stopTicker_ = false;
    ticker_ = std::thread([this] { tickerLoop(); });
  }
}

void SharedWorld::removeNode(Node* node) {
  nodes.erase(node);
  if (!nodes.empty()) return;
  // Last node gone: the next context gets a fresh world.
  world.reset();
  generating = 0;
  resetConfig();
  stopTicker();
}

void SharedWorld::stopTicker() {
  if (!ticker_.joinable()) return;
  stopTicker_ = true;
  tickerWake.notify_all();
  // The ticker needs the lock to see the flag; release it while joining.
  std::thread t = std::move(ticker_);
  mutex.unlock();
  t.join();
  mutex.lock();
}

// A process that exits with its OpenNI context still open (a start-up error)
// must not leave the ticker calling into OpenNI while exit tears it down.
struct TickerStopAtExit {
  ~TickerStopAtExit() {
    SharedWorld& w = SharedWorld::get();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopTicker();
  }
} tickerStopAtExit;

// Real-time pacing: when the next frame falls due, tell OpenNI that every node
// has new data, once per frame. Runs on the ticker thread, holding the lock
// except while it sleeps.
void SharedWorld::tickerLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  Clock::time_point signalled{};
  while (!stopTicker_) {
    if (generating == 0) {
      tickerWake.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const auto due = nextDue;
    if (Clock::now() < due) {
      tickerWake.wait_until(lock, due);
      continue;
    }
    if (signalled == due) {  // told already; wait for the frame to be produced
      tickerWake.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    signalled = due;
    // OpenNI's handler only sets its new-data event; calling it under the lock
    // keeps a node from being unregistered and destroyed meanwhile.
    for (Node* n : nodes)
      for (const auto& h : n->newDataHandlers()) h.fn(h.cookie);
  }
}

// ---- depth generator ------------------------------------------------------------------

class SimDepth : public Node, public virtual xn::ModuleDepthGenerator, public virtual xn::ModuleMirrorInterface {
 public:
  SimDepth() : depth_(size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight, 0) {}

  XnBool IsCapabilitySupported(const XnChar* name) override { return strcmp(name, XN_CAPABILITY_MIRROR) == 0; }
  xn::ModuleMirrorInterface* GetMirrorInterface() override { return this; }

  // Mirror (world-wide, like every setting here; on by default as in OpenNI's
  // sample configuration): the rendering, the label map and the joints of the
  // next frame follow it.
  XnStatus SetMirror(XnBool mirror) override {
    bool changed;
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      changed = world().config.mirrored != (mirror != FALSE);
      world().config.mirrored = mirror != FALSE;
      if (world().world) world().world->setMirrored(mirror != FALSE);
    }
    if (changed) raiseStateChange(mirrorChange_);
    return XN_STATUS_OK;
  }
  XnBool IsMirrored() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().config.mirrored;
  }
  XnStatus RegisterToMirrorChange(XnModuleStateChangedHandler handler, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return mirrorChange_.add(handler, cookie, h);
  }
  void UnregisterFromMirrorChange(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    mirrorChange_.remove(h);
  }

  XnStatus UpdateData() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    SharedWorld& w = world();
    // The depth node is the world's clock: a node that is up to date produces
    // the next frame; one that is behind (another depth node went first this
    // round) only catches up.
    if (w.frame() == frame_ && w.frameDue()) w.advance();
    if (w.frame() > frame_) {
      frame_ = w.frame();
      if (w.world->config().render) std::copy_n(w.world->depthMap(), depth_.size(), depth_.begin());
    }
    return XN_STATUS_OK;
  }
  XnUInt32 GetDataSize() override { return XnUInt32(depth_.size() * sizeof(XnDepthPixel)); }

  // Map generator: one mode only.
  XnUInt32 GetSupportedMapOutputModesCount() override { return 1; }
  XnStatus GetSupportedMapOutputModes(XnMapOutputMode modes[], XnUInt32& count) override {
    if (count < 1) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    modes[0] = mode();
    count = 1;
    return XN_STATUS_OK;
  }
  XnStatus SetMapOutputMode(const XnMapOutputMode& m) override {
    const XnMapOutputMode only = mode();
    if (m.nXRes == only.nXRes && m.nYRes == only.nYRes && m.nFPS == only.nFPS) return XN_STATUS_OK;
    fprintf(stderr, "simulated sensor: SetMapOutputMode %ux%u@%u: only %ux%u@%u is supported\n", m.nXRes, m.nYRes,
            m.nFPS, only.nXRes, only.nYRes, only.nFPS);
    return XN_STATUS_BAD_PARAM;
  }
  XnStatus GetMapOutputMode(XnMapOutputMode& m) override {
    m = mode();
    return XN_STATUS_OK;
  }
  XnStatus RegisterToMapOutputModeChange(XnModuleStateChangedHandler, void*, XnCallbackHandle& h) override {
    return neverRaised(h);
  }
  void UnregisterFromMapOutputModeChange(XnCallbackHandle) override {}

  // Depth generator.
  XnDepthPixel* GetDepthMap() override { return depth_.data(); }
  XnDepthPixel GetDeviceMaxDepth() override { return simsensor::kMaxDepth; }
  void GetFieldOfView(XnFieldOfView& fov) override {
    fov.fHFOV = simsensor::kHorizontalFov;
    fov.fVFOV = simsensor::kVerticalFov;
  }
  XnStatus RegisterToFieldOfViewChange(XnModuleStateChangedHandler, void*, XnCallbackHandle& h) override {
    return neverRaised(h);
  }
  void UnregisterFromFieldOfViewChange(XnCallbackHandle) override {}

 private:
  static XnMapOutputMode mode() {
    XnMapOutputMode m;
    m.nXRes = simsensor::kDepthWidth;
    m.nYRes = simsensor::kDepthHeight;
    m.nFPS = simsensor::kFramesPerSecond;
    return m;
  }
  std::vector<XnDepthPixel> depth_;  // the node's current frame, mm
  Callbacks<XnModuleStateChangedHandler> mirrorChange_;
};

// ---- user generator with skeleton and pose detection ------------------------------------

class SimUser : public Node,
                public virtual xn::ModuleUserGenerator,
                public virtual xn::ModuleSkeletonInterface,
                public virtual xn::ModulePoseDetectionInteface {
 public:
  SimUser()
      : labels_(size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight, 0), userLabels_(labels_.size(), 0) {
    setProfile(XN_SKEL_PROFILE_ALL);
    mapMeta_.pOutput = &outputMeta_;
  }

  XnBool IsCapabilitySupported(const XnChar* name) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const std::string& middleware = world().middleware;
    if (strcmp(name, XN_CAPABILITY_SKELETON) == 0) return middleware != "noskeleton";
    if (strcmp(name, XN_CAPABILITY_POSE_DETECTION) == 0) return middleware != "noposedetection";
    return FALSE;
  }

  // Takes this frame's users, joints and labels from the world (the depth node,
  // a needed node of this one, has produced the frame already), then tells the
  // application what happened, with the lock released.
  XnStatus UpdateData() override {
    std::vector<simsensor::Event> events;
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      SharedWorld& w = world();
      if (!w.world || w.frame() <= frame_) return XN_STATUS_OK;
      frame_ = w.frame();
      users_ = w.world->users();
      if (w.world->config().render) std::copy_n(w.world->labelMap(), labels_.size(), labels_.begin());
      events = w.world->events();
    }
    dispatch(events);
    return XN_STATUS_OK;
  }
  XnUInt32 GetDataSize() override { return 0; }

  // User generator.
  XnUInt16 GetNumberOfUsers() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return XnUInt16(users_.size());
  }
  XnStatus GetUsers(XnUserID* ids, XnUInt16& count) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const XnUInt16 n = XnUInt16(std::min<size_t>(count, users_.size()));
    for (XnUInt16 i = 0; i < n; ++i) ids[i] = users_[i].id;
    count = n;
    return XN_STATUS_OK;
  }
  XnStatus GetCoM(XnUserID user, XnPoint3D& com) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::UserState* u = find(user);
    if (!u) return XN_STATUS_NO_SUCH_USER;
    com.X = u->centerOfMass.x;
    com.Y = u->centerOfMass.y;
    com.Z = u->centerOfMass.z;
    return XN_STATUS_OK;
  }
  // User 0: every user's label; another user: only that user's pixels. The
  // returned map stays valid until the next call or update.
  XnStatus GetUserPixels(XnUserID user, XnSceneMetaData* scene) override {
    if (scene == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    std::lock_guard<std::mutex> lock(world().mutex);
    const XnLabel* data = labels_.data();
    if (user != 0) {
      if (!find(user)) return XN_STATUS_NO_SUCH_USER;
      for (size_t i = 0; i < labels_.size(); ++i) userLabels_[i] = labels_[i] == user ? labels_[i] : 0;
      data = userLabels_.data();
    }
    scene->pData = data;
    if (scene->pMap != nullptr) {
      XnMapMetaData& m = *scene->pMap;
      m.Res.X = m.FullRes.X = simsensor::kDepthWidth;
      m.Res.Y = m.FullRes.Y = simsensor::kDepthHeight;
      m.Offset.X = m.Offset.Y = 0;
      m.PixelFormat = XN_PIXEL_FORMAT_GRAYSCALE_16_BIT;
      m.nFPS = simsensor::kFramesPerSecond;
      if (m.pOutput != nullptr) {
        m.pOutput->nTimestamp = frame_ < 0 ? 0 : XnUInt64(frame_) * kMicrosecondsPerFrame;
        m.pOutput->nFrameID = XnUInt32(frame_ + 1);
        m.pOutput->nDataSize = XnUInt32(labels_.size() * sizeof(XnLabel));
        m.pOutput->bIsNew = TRUE;
      }
    }
    return XN_STATUS_OK;
  }
  XnStatus RegisterUserCallbacks(XnModuleUserHandler added, XnModuleUserHandler lost, void* cookie,
                                 XnCallbackHandle& handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return userCallbacks_.add(UserPair{added, lost}, cookie, handle);
  }
  void UnregisterUserCallbacks(XnCallbackHandle handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    userCallbacks_.remove(handle);
  }
  xn::ModuleSkeletonInterface* GetSkeletonInterface() override { return this; }
  xn::ModulePoseDetectionInteface* GetPoseDetectionInteface() override { return this; }
  // People never leave the view only for a while here: they are lost at once.
  XnStatus RegisterToUserExit(XnModuleUserHandler, void*, XnCallbackHandle& h) override { return neverRaised(h); }
  void UnregisterFromUserExit(XnCallbackHandle) override {}
  XnStatus RegisterToUserReEnter(XnModuleUserHandler, void*, XnCallbackHandle& h) override { return neverRaised(h); }
  void UnregisterFromUserReEnter(XnCallbackHandle) override {}

  // Skeleton capability.
  XnBool IsJointAvailable(XnSkeletonJoint joint) override { return joint >= XN_SKEL_HEAD && joint <= XN_SKEL_RIGHT_FOOT; }
  XnBool IsProfileAvailable(XnSkeletonProfile p) override { return p >= XN_SKEL_PROFILE_NONE && p <= XN_SKEL_PROFILE_HEAD_HANDS; }
  XnStatus SetSkeletonProfile(XnSkeletonProfile p) override {
    if (!IsProfileAvailable(p)) return XN_STATUS_BAD_PARAM;
    std::lock_guard<std::mutex> lock(world().mutex);
    setProfile(p);
    return XN_STATUS_OK;
  }
  XnStatus SetJointActive(XnSkeletonJoint joint, XnBool state) override {
    if (!IsJointAvailable(joint)) return XN_STATUS_BAD_PARAM;
    std::lock_guard<std::mutex> lock(world().mutex);
    active_[joint - 1] = state != FALSE;
    return XN_STATUS_OK;
  }
  XnBool IsJointActive(XnSkeletonJoint joint) override {
    if (!IsJointAvailable(joint)) return FALSE;
    std::lock_guard<std::mutex> lock(world().mutex);
    return active_[joint - 1];
  }
  XnStatus RegisterToJointConfigurationChange(XnModuleStateChangedHandler, void*, XnCallbackHandle& h) override {
    return neverRaised(h);
  }
  void UnregisterFromJointConfigurationChange(XnCallbackHandle) override {}
  XnStatus EnumerateActiveJoints(XnSkeletonJoint* joints, XnUInt16& count) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    XnUInt16 n = 0;
    for (int j = 0; j < simsensor::kJointCount && n < count; ++j)
      if (active_[j]) joints[n++] = XnSkeletonJoint(j + 1);
    count = n;
    return XN_STATUS_OK;
  }
  // Untracked user, inactive joint: an error status and the output untouched.
  XnStatus GetSkeletonJoint(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointTransformation& out) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::Joint* j = nullptr;
    XnStatus rc = trackedJoint(user, joint, &j);
    if (rc != XN_STATUS_OK) return rc;
    fillPosition(*j, out.position);
    fillOrientation(*j, out.orientation);
    return XN_STATUS_OK;
  }
  XnStatus GetSkeletonJointPosition(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointPosition& out) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::Joint* j = nullptr;
    XnStatus rc = trackedJoint(user, joint, &j);
    if (rc == XN_STATUS_OK) fillPosition(*j, out);
    return rc;
  }
  XnStatus GetSkeletonJointOrientation(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointOrientation& out) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::Joint* j = nullptr;
    XnStatus rc = trackedJoint(user, joint, &j);
    if (rc == XN_STATUS_OK) fillOrientation(*j, out);
    return rc;
  }
  XnBool IsTracking(XnUserID user) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::UserState* u = find(user);
    return u && u->tracked;
  }
  XnBool IsCalibrated(XnUserID user) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::UserState* u = find(user);
    return u && (u->phase == simsensor::UserPhase::Calibrated || u->phase == simsensor::UserPhase::Tracked);
  }
  XnBool IsCalibrating(XnUserID user) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::UserState* u = find(user);
    return u && u->phase == simsensor::UserPhase::Calibrating;
  }
  XnStatus RequestCalibration(XnUserID user, XnBool force) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    const simsensor::UserState* u = find(user);
    if (!u || !world().world) return XN_STATUS_NO_SUCH_USER;
    if (!force && u->phase == simsensor::UserPhase::Calibrating) return XN_STATUS_OK;
    return world().world->requestCalibration(UserId(user)) ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_NO_SUCH_USER);
  }
  XnStatus AbortCalibration(XnUserID user) override {
    return withWorld([&](simsensor::World& w) { return w.abortCalibration(UserId(user)); });
  }
  // Calibration data is not kept between runs: every user calibrates afresh.
  XnStatus SaveCalibrationDataToFile(XnUserID, const XnChar*) override { return XN_STATUS_NOT_IMPLEMENTED; }
  XnStatus LoadCalibrationDataFromFile(XnUserID, const XnChar*) override { return XN_STATUS_NOT_IMPLEMENTED; }
  XnStatus SaveCalibrationData(XnUserID, XnUInt32) override { return XN_STATUS_NOT_IMPLEMENTED; }
  XnStatus LoadCalibrationData(XnUserID, XnUInt32) override { return XN_STATUS_NOT_IMPLEMENTED; }
  XnStatus ClearCalibrationData(XnUInt32) override { return XN_STATUS_OK; }
  XnBool IsCalibrationData(XnUInt32) override { return FALSE; }
  XnStatus StartTracking(XnUserID user) override {
    return withWorld([&](simsensor::World& w) { return w.startTracking(UserId(user)); });
  }
  XnStatus StopTracking(XnUserID user) override {
    return withWorld([&](simsensor::World& w) { return w.stopTracking(UserId(user)); });
  }
  XnStatus Reset(XnUserID user) override {
    return withWorld([&](simsensor::World& w) {
      return w.stopTracking(UserId(user)) && w.stopPoseDetection(UserId(user));
    });
  }
  XnBool NeedPoseForCalibration() override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return world().world ? world().world->config().needPose : world().config.needPose;
  }
  XnStatus GetCalibrationPose(XnChar* pose) override {
    // OpenNI gives no size; callers provide at least 20 bytes and the name is 4.
    strcpy(pose, simsensor::kCalibrationPose);
    return XN_STATUS_OK;
  }
  XnStatus SetSmoothing(XnFloat factor) override {
    if (!(factor >= 0.0f && factor <= 1.0f)) return XN_STATUS_BAD_PARAM;
    std::lock_guard<std::mutex> lock(world().mutex);
    world().config.smoothing = factor;
    if (world().world) world().world->setSmoothing(factor);
    return XN_STATUS_OK;
  }
  XnStatus RegisterCalibrationCallbacks(XnModuleCalibrationStart start, XnModuleCalibrationEnd end, void* cookie,
                                        XnCallbackHandle& handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return calibrationPairs_.add(CalibrationPair{start, end}, cookie, handle);
  }
  void UnregisterCalibrationCallbacks(XnCallbackHandle handle) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    calibrationPairs_.remove(handle);
  }
  XnStatus RegisterToCalibrationInProgress(XnModuleCalibrationInProgress, void*, XnCallbackHandle& h) override {
    return neverRaised(h);
  }
  void UnregisterFromCalibrationInProgress(XnCallbackHandle) override {}
  XnStatus RegisterToCalibrationComplete(XnModuleCalibrationComplete fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return calibrationComplete_.add(fn, cookie, h);
  }
  void UnregisterFromCalibrationComplete(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    calibrationComplete_.remove(h);
  }
  XnStatus RegisterToCalibrationStart(XnModuleCalibrationStart fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return calibrationStart_.add(fn, cookie, h);
  }
  void UnregisterFromCalibrationStart(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    calibrationStart_.remove(h);
  }

  // Pose detection capability: one pose, "Psi".
  XnUInt32 GetNumberOfPoses() override { return 1; }
  XnStatus GetAvailablePoses(XnChar** poses, XnUInt32& count) override {
    if (count < 1) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    strcpy(poses[0], simsensor::kCalibrationPose);  // callers give XN_MAX_NAME_LENGTH bytes
    count = 1;
    return XN_STATUS_OK;
  }
  XnStatus GetAllAvailablePoses(XnChar** poses, XnUInt32 nameLength, XnUInt32& count) override {
    if (count < 1 || nameLength <= strlen(simsensor::kCalibrationPose)) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    strcpy(poses[0], simsensor::kCalibrationPose);
    count = 1;
    return XN_STATUS_OK;
  }
  XnStatus StartPoseDetection(const XnChar* pose, XnUserID user) override {
    if (pose == nullptr || strcmp(pose, simsensor::kCalibrationPose) != 0) return XN_STATUS_BAD_PARAM;
    return withWorld([&](simsensor::World& w) { return w.startPoseDetection(UserId(user), pose); });
  }
  XnStatus StopPoseDetection(XnUserID user) override {
    return withWorld([&](simsensor::World& w) { return w.stopPoseDetection(UserId(user)); });
  }
  XnStatus StopSinglePoseDetection(XnUserID user, const XnChar* pose) override {
    if (pose == nullptr || strcmp(pose, simsensor::kCalibrationPose) != 0) return XN_STATUS_BAD_PARAM;
    return StopPoseDetection(user);
  }
  XnStatus RegisterToPoseDetectionCallbacks(XnModulePoseDetectionCallback start, XnModulePoseDetectionCallback end,
                                            void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return posePairs_.add(PosePair{start, end}, cookie, h);
  }
  void UnregisterFromPoseDetectionCallbacks(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    posePairs_.remove(h);
  }
  XnStatus RegisterToPoseDetectionInProgress(XnModulePoseDetectionInProgressCallback, void*,
                                             XnCallbackHandle& h) override {
    return neverRaised(h);
  }
  void UnregisterFromPoseDetectionInProgress(XnCallbackHandle) override {}
  XnStatus RegisterToPoseDetected(XnModulePoseDetectionCallback fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return poseDetected_.add(fn, cookie, h);
  }
  XnStatus RegisterToOutOfPose(XnModulePoseDetectionCallback fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    return outOfPose_.add(fn, cookie, h);
  }
  void UnregisterFromPoseDetected(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    poseDetected_.remove(h);
  }
  void UnregisterFromOutOfPose(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(world().mutex);
    outOfPose_.remove(h);
  }

 private:
  const simsensor::UserState* find(XnUserID id) const {
    for (const auto& u : users_)
      if (u.id == id) return &u;
    return nullptr;
  }
  XnStatus trackedJoint(XnUserID user, XnSkeletonJoint joint, const simsensor::Joint** out) const {
    if (!(joint >= XN_SKEL_HEAD && joint <= XN_SKEL_RIGHT_FOOT)) return XN_STATUS_BAD_PARAM;
    const simsensor::UserState* u = find(user);
    if (!u) return XN_STATUS_NO_SUCH_USER;
    if (!u->tracked) return XN_STATUS_USER_IS_NOT_BEING_TRACKED;
    if (!active_[joint - 1]) return XN_STATUS_JOINT_IS_NOT_ACTIVE;
    *out = &u->reported[joint - 1];
    return XN_STATUS_OK;
  }
  static void fillPosition(const simsensor::Joint& j, XnSkeletonJointPosition& p) {
    p.position.X = j.position[0];
    p.position.Y = j.position[1];
    p.position.Z = j.position[2];
    p.fConfidence = 1.0f;
  }
  static void fillOrientation(const simsensor::Joint& j, XnSkeletonJointOrientation& o) {
    std::copy(j.orientation, j.orientation + 9, o.orientation.elements);
    o.fConfidence = 1.0f;
  }
  template <typename F>
  XnStatus withWorld(F f) {
    std::lock_guard<std::mutex> lock(world().mutex);
    if (!world().world) return XN_STATUS_NO_SUCH_USER;
    return f(*world().world) ? XnStatus(XN_STATUS_OK) : XnStatus(XN_STATUS_NO_SUCH_USER);
  }
  void setProfile(XnSkeletonProfile p) {
    // Joint ids (1-based) that each profile tracks.
    static const int upper[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const int lower[] = {3, 4, 17, 18, 19, 20, 21, 22, 23, 24};
    static const int headHands[] = {1, 9, 15};
    active_.fill(p == XN_SKEL_PROFILE_ALL);
    auto set = [&](const int* ids, size_t n) {
      for (size_t i = 0; i < n; ++i) active_[ids[i] - 1] = true;
    };
    if (p == XN_SKEL_PROFILE_UPPER) set(upper, std::size(upper));
    if (p == XN_SKEL_PROFILE_LOWER) set(lower, std::size(lower));
    if (p == XN_SKEL_PROFILE_HEAD_HANDS) set(headHands, std::size(headHands));
  }

  void dispatch(const std::vector<simsensor::Event>& events) {
    if (events.empty()) return;
    decltype(userCallbacks_.snapshot()) users;
    decltype(calibrationPairs_.snapshot()) calPairs;
    decltype(calibrationStart_.snapshot()) calStart;
    decltype(calibrationComplete_.snapshot()) calComplete;
    decltype(posePairs_.snapshot()) posePairs;
    decltype(poseDetected_.snapshot()) poseDetected, outOfPose;
    {
      std::lock_guard<std::mutex> lock(world().mutex);
      users = userCallbacks_.snapshot();
      calPairs = calibrationPairs_.snapshot();
      calStart = calibrationStart_.snapshot();
      calComplete = calibrationComplete_.snapshot();
      posePairs = posePairs_.snapshot();
      poseDetected = poseDetected_.snapshot();
      outOfPose = outOfPose_.snapshot();
    }
    const char* pose = simsensor::kCalibrationPose;
    for (const simsensor::Event& e : events) {
      const XnUserID u = e.user;
      switch (e.kind) {
        case simsensor::Event::NewUser:
          for (auto& c : users) if (c.fn.added) c.fn.added(u, c.cookie);
          break;
        case simsensor::Event::LostUser:
          for (auto& c : users) if (c.fn.lost) c.fn.lost(u, c.cookie);
          break;
        case simsensor::Event::PoseDetected:
          for (auto& c : posePairs) if (c.fn.start) c.fn.start(pose, u, c.cookie);
          for (auto& c : poseDetected) if (c.fn) c.fn(pose, u, c.cookie);
          break;
        case simsensor::Event::OutOfPose:
          for (auto& c : posePairs) if (c.fn.end) c.fn.end(pose, u, c.cookie);
          for (auto& c : outOfPose) if (c.fn) c.fn(pose, u, c.cookie);
          break;
        case simsensor::Event::CalibrationStart:
          for (auto& c : calPairs) if (c.fn.start) c.fn.start(u, c.cookie);
          for (auto& c : calStart) if (c.fn) c.fn(u, c.cookie);
          break;
        case simsensor::Event::CalibrationEnd:
          for (auto& c : calPairs) if (c.fn.end) c.fn.end(u, e.success ? TRUE : FALSE, c.cookie);
          for (auto& c : calComplete)
            if (c.fn) c.fn(u, e.success ? XN_CALIBRATION_STATUS_OK : XN_CALIBRATION_STATUS_POSE, c.cookie);
          break;
      }
    }
  }

  std::vector<simsensor::UserState> users_;  // this node's frame, arrival order
  std::vector<XnLabel> labels_;               // this node's frame, user id per pixel
  std::vector<XnLabel> userLabels_;           // scratch for single-user label maps
  std::array<bool, simsensor::kJointCount> active_{};
  XnMapMetaData mapMeta_{};
  XnOutputMetaData outputMeta_{};
  Callbacks<UserPair> userCallbacks_;
  Callbacks<CalibrationPair> calibrationPairs_;
  Callbacks<XnModuleCalibrationStart> calibrationStart_;
  Callbacks<XnModuleCalibrationComplete> calibrationComplete_;
  Callbacks<PosePair> posePairs_;
  Callbacks<XnModulePoseDetectionCallback> poseDetected_;
  Callbacks<XnModulePoseDetectionCallback> outOfPose_;
};

// ---- exported node types ------------------------------------------------------------------

void describe(XnProductionNodeDescription* d, XnProductionNodeType type, const char* name) {
  d->Type = type;
  strcpy(d->strVendor, kVendor);
  strcpy(d->strName, name);
  d->Version.nMajor = 1;
  d->Version.nMinor = 0;
  d->Version.nMaintenance = 0;
  d->Version.nBuild = 0;
}

class DepthExporter : public xn::ModuleExportedProductionNode {
 public:
  void GetDescription(XnProductionNodeDescription* d) override { describe(d, XN_NODE_TYPE_DEPTH, kDepthName); }
  XnStatus EnumerateProductionTrees(xn::Context&, xn::NodeInfoList& trees, xn::EnumerationErrors*) override {
    // As a real sensor driver answers with no device plugged in. Read at
    // enumeration, before any node (and so any property) exists.
    if (const char* s = getenv("SKELCAST_SIM_UNPLUGGED"); s != nullptr && strcmp(s, "1") == 0)
      return XN_STATUS_DEVICE_NOT_CONNECTED;
    XnProductionNodeDescription d;
    GetDescription(&d);
    return trees.Add(d, nullptr, nullptr);
  }
  XnStatus Create(xn::Context&, const XnChar*, const XnChar*, xn::NodeInfoList*, const XnChar*,
                  xn::ModuleProductionNode** instance) override {
    *instance = new SimDepth();  // OpenNI hands it back to Destroy
    return XN_STATUS_OK;
  }
  void Destroy(xn::ModuleProductionNode* instance) override { delete instance; }
};

// A user node needs one of our depth nodes: OpenNI then creates (or reuses) the
// depth node first and updates it before the user node in every round, so both
// see the same frame.
class UserExporter : public xn::ModuleExportedProductionNode {
 public:
  void GetDescription(XnProductionNodeDescription* d) override { describe(d, XN_NODE_TYPE_USER, kUserName); }
  XnStatus EnumerateProductionTrees(xn::Context& context, xn::NodeInfoList& trees,
                                    xn::EnumerationErrors* errors) override {
    {
      std::lock_guard<std::mutex> lock(SharedWorld::get().mutex);
      if (SharedWorld::get().middleware == "none") return XN_STATUS_OK;  // offers no user generator
    }
    // While a recording plays, the scripted people have nothing to do with
    // its depth (and would start a simulated depth node beside it): offer
    // nothing, so another middleware is chosen.
    xn::NodeInfoList players;
    if (context.EnumerateExistingNodes(players, XN_NODE_TYPE_PLAYER) == XN_STATUS_OK && !players.IsEmpty())
      return XN_STATUS_OK;
    xn::Query query;
    query.SetVendor(kVendor);
    query.SetName(kDepthName);
    xn::NodeInfoList depths;
    XnStatus rc = context.EnumerateProductionTrees(XN_NODE_TYPE_DEPTH, &query, depths, errors);
    if (rc != XN_STATUS_OK) return rc;
    XnProductionNodeDescription d;
    GetDescription(&d);
    for (xn::NodeInfoList::Iterator it = depths.Begin(); it != depths.End(); ++it) {
      xn::NodeInfoList needed;
      rc = needed.AddNodeFromAnotherList(it);
      if (rc == XN_STATUS_OK) rc = trees.Add(d, nullptr, &needed);
      if (rc != XN_STATUS_OK) return rc;
    }
    return XN_STATUS_OK;
  }
  XnStatus Create(xn::Context&, const XnChar*, const XnChar*, xn::NodeInfoList*, const XnChar*,
                  xn::ModuleProductionNode** instance) override {
    *instance = new SimUser();
    return XN_STATUS_OK;
  }
  void Destroy(xn::ModuleProductionNode* instance) override { delete instance; }
};

}  // namespace

XN_EXPORT_MODULE(xn::Module)
XN_EXPORT_DEPTH(DepthExporter)
XN_EXPORT_USER(UserExporter)
