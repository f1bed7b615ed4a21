// The tracking middleware as an OpenNI 1.x module: a user generator named
// "SkelcastTracker" (vendor "Skelcast") with the skeleton and pose-detection
// capabilities. It needs one depth node, whichever OpenNI offers (a camera
// driver, a recording's player, the simulated sensor in depth-only mode), and
// per depth frame runs the user stages (UserTracker) and then the skeleton
// stages (BodyTracker), turning their events into OpenNI's callbacks. This file
// is glue only: it knows OpenNI, the stages do not.
//
// Threads: OpenNI calls into the node from the application's thread(s); every
// call takes the node's lock. UpdateData runs on the thread that called
// xnWaitAndUpdateAll (after OpenNI has updated the depth node) and raises the
// application's callbacks there, with the lock released so they may call back
// in. The depth node may announce new data from its own thread (a driver's or
// the simulated sensor's ticker); that only forwards the announcement.
#include <XnModuleCppRegistratration.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "callbacks.h"
#include "body.h"
#include "users.h"

namespace {

using skeltrack::UserId;

constexpr const char* kVendor = "Skelcast";
constexpr const char* kUserName = "SkelcastTracker";
constexpr const char* kCalibrationPose = "Psi";  // the only pose this middleware detects

// Configuration properties of the user node (its <Configuration> in the XML).
constexpr const char* kPropNeedPose = "NeedPose";            // int, 1 (default): calibrate after the Psi pose
constexpr const char* kPropLostTimeout = "LostTimeoutMs";    // int, ms out of view before a user is lost
// The bound is in milliseconds, 3,600,000, and SetIntProperty repeats that figure as text in its
// error message, so the two have to change together.
constexpr XnUInt64 kMaxLostTimeoutMs = 3600 * 1000;          // an hour; longer is a typo, not a wish

// Kinect-class field of view (radians), for a depth node that cannot give its own.
constexpr double kFallbackFovH = 1.0144686707507438;
// camera() uses the two fallback angles as a pair; one measured and one fallback angle are not
// mixed.
constexpr double kFallbackFovV = 0.78980943449644714;

// Calibration data file: magic, format version, payload size (little-endian
// uint32), then the payload as BodyTracker saved it. The size is bounded so a
// wrong file is refused instead of read into memory.
constexpr char kCalibrationMagic[8] = {'S', 'K', 'C', 'A', 'L', 'I', 'B', '1'};
constexpr uint32_t kMaxCalibrationBytes = 1 << 20;  // 1 MiB, far above any body model

// Joint ids (1-based, XnSkeletonJoint) that each skeleton profile activates.
constexpr int kUpperJoints[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Joint 3 is in this list and in the upper one, so both profiles include it. The ids are 1-based,
// and setProfile subtracts 1 to index active_.
constexpr int kLowerJoints[] = {3, 4, 17, 18, 19, 20, 21, 22, 23, 24};
constexpr int kHeadHandsJoints[] = {1, 9, 15};

using nimodule::Callbacks;
using nimodule::CalibrationPair;
using nimodule::PosePair;
using nimodule::UserPair;

// Guards each use of a caller's joint id as an index: ids run from 1 (head) to 24 (right foot), so
// joint - 1 falls in 0..23. Id 0 and anything above 24 are refused before active_ or a skeleton is
// touched.
bool validJoint(XnSkeletonJoint joint) { return joint >= XN_SKEL_HEAD && joint <= XN_SKEL_RIGHT_FOOT; }

// The OpenNI face of the two stages. Calls from the application change settings or per-user state
// in users_ and body_ under mutex_; UpdateData feeds both stages a depth frame, and the events
// they produce become callbacks in dispatch. Results such as labels, joints and user lists are
// read from the stages on demand and belong to the last processed frame. The list of new-data
// handlers has its own lock, so depth announcements do not contend with a running update.
class TrackerNode : public virtual xn::ModuleUserGenerator,
                    public virtual xn::ModuleSkeletonInterface,
                    public virtual xn::ModulePoseDetectionInteface {
 public:
  // Members are built by their initializers before this body runs, so body_ exists when it
  // receives the joint mask. Registering with the depth node comes last because an announcement
  // may arrive from another thread as soon as the registration is made.
  explicit TrackerNode(XnNodeHandle depth) : depth_(depth) {
    setProfile(XN_SKEL_PROFILE_ALL);
    body_->setActiveJoints(active_.data());
    // The depth node's new-data announcement is ours too: this node has new
    // data exactly when its depth node has.
    xnRegisterToNewDataAvailable(depth_, &TrackerNode::onDepthNewData, this, &depthNewData_);
  }
  ~TrackerNode() override {
    // The handle stays null if registering yielded none, and then there is nothing to undo.
    // Unregistering happens in the destructor body, while newData_ and its mutex still exist; the
    // members are destroyed only afterwards.
    if (depthNewData_ != nullptr) xnUnregisterFromNewDataAvailable(depth_, depthNewData_);
  }

  // Must agree with GetSkeletonInterface and GetPoseDetectionInteface: a capability announced here
  // is served by the interface returned there.
  XnBool IsCapabilitySupported(const XnChar* name) override {
    return strcmp(name, XN_CAPABILITY_SKELETON) == 0 || strcmp(name, XN_CAPABILITY_POSE_DETECTION) == 0;
  }

  // ---- configuration ----
  XnStatus SetIntProperty(const XnChar* name, XnUInt64 value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (strcmp(name, kPropNeedPose) == 0) {
      // The value is unsigned, so a negative number given as an int arrives as a huge one and
      // fails this test too.
      if (value > 1) return badProperty(name, value, "0 or 1");
      needPose_ = value == 1;
      return XN_STATUS_OK;
    }
    if (strcmp(name, kPropLostTimeout) == 0) {
      if (value > kMaxLostTimeoutMs) return badProperty(name, value, "0 .. 3600000 ms");
      lostTimeoutMs_ = value;
      // The config starts from the tracker's defaults and changes the timeout alone, in seconds:
      // 1500 ms becomes 1.5. The running tracker takes it now, and userConfig_ keeps it so that
      // startAfresh can build the next tracker with the same timeout.
      skeltrack::UserTrackerConfig config;
      config.lostTimeoutS = double(value) / 1000.0;
      users_->setConfig(config);
      userConfig_ = config;
      return XN_STATUS_OK;
    }
    return XN_STATUS_NO_SUCH_PROPERTY;
  }
  XnStatus GetIntProperty(const XnChar* name, XnUInt64& value) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    // For an unknown property name the caller's value is left as it was.
    if (strcmp(name, kPropNeedPose) == 0) value = needPose_ ? 1 : 0;
    else if (strcmp(name, kPropLostTimeout) == 0) value = lostTimeoutMs_;
    else return XN_STATUS_NO_SUCH_PROPERTY;
    return XN_STATUS_OK;
  }

  // ---- generator ----
  XnStatus StartGenerating() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Starting twice succeeds, but only the call that changes the state raises the callback.
      // StopGenerating mirrors this.
      if (generating_) return XN_STATUS_OK;
      generating_ = true;
    }
    // raise() locks mutex_ itself, and std::mutex is not recursive, so the block above has to end
    // before this call.
    raiseGenerationRunning();
    return XN_STATUS_OK;
  }
  XnBool IsGenerating() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return generating_;
  }
  void StopGenerating() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!generating_) return;
      generating_ = false;
    }
    raiseGenerationRunning();
  }
  XnStatus RegisterToGenerationRunningChange(XnModuleStateChangedHandler fn, void* cookie,
                                             XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return generationRunning_.add(fn, cookie, h);
  }
  void UnregisterFromGenerationRunningChange(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    generationRunning_.remove(h);
  }
  XnStatus RegisterToNewDataAvailable(XnModuleStateChangedHandler fn, void* cookie, XnCallbackHandle& h) override {
    // This list is guarded by newDataMutex_, not mutex_, because onDepthNewData reads it from the
    // depth node's thread.
    std::lock_guard<std::mutex> lock(newDataMutex_);
    return newData_.add(fn, cookie, h);
  }
  void UnregisterFromNewDataAvailable(XnCallbackHandle h) override {
    // onDepthNewData holds this lock while it calls the handlers, so an unregistration from
    // another thread waits for an announcement in progress, and the handler is not called once it
    // has returned.
    std::lock_guard<std::mutex> lock(newDataMutex_);
    newData_.remove(h);
  }
  XnBool IsNewDataAvailable(XnUInt64& timestamp) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!generating_) return FALSE;
      // Two cases count as new data. The depth node may already have moved on to a frame this node
      // has not processed: with frameId_ at 41 and the depth node at 42, the answer is yes with
      // that frame's timestamp. Otherwise the depth node is asked whether it has a newer frame
      // waiting, and that call is made without mutex_. Depth frame 0 means there is no frame yet.
      const XnUInt32 depthFrame = xnGetFrameID(depth_);
      if (depthFrame != 0 && depthFrame != frameId_) {  // a depth frame this node has not seen yet
        timestamp = xnGetTimestamp(depth_);
        return TRUE;
      }
    }
    return xnIsNewDataAvailable(depth_, &timestamp);
  }
  // OpenNI has updated the depth node already (it is this node's needed node).
  XnStatus UpdateData() override {
    // These locals carry the frame's results out of the locked block. dispatch runs without the
    // lock, when a callback or another thread may already be changing the members.
    std::vector<skeltrack::UserEvent> userEvents;
    std::vector<skeltrack::BodyEvent> bodyEvents;
    std::vector<UserId> calibrating;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // OpenNI's depth metadata is three linked structs, and the links must be set before the call
      // fills them in. Zero-initializing them means that a call which fills in nothing leaves
      // pData null, and the check below then ends the update.
      XnDepthMetaData md{};
      XnMapMetaData map{};
      XnOutputMetaData output{};
      map.pOutput = &output;
      md.pMap = &map;
      xnGetDepthMetaData(depth_, &md);
      // An update without a new depth frame is a success that changes nothing: no stage runs twice
      // on the same image, and no event is raised twice. The size test keeps an empty image away
      // from the stages.
      if (md.pData == nullptr || output.nFrameID == frameId_ || map.Res.X == 0 || map.Res.Y == 0)
        return XN_STATUS_OK;
      // Cleared before the check for time running backwards, because startAfresh appends its
      // LostUser events to this list and they must survive until dispatch.
      userEvents_.clear();
      // Time running backwards (a looping recording starting over): everyone
      // known is lost and tracking starts afresh, as on a new take.
      if (frameId_ != 0 && output.nTimestamp < timestamp_) startAfresh(&userEvents_);
      // Stored only after the comparison above, which needs the previous frame's values. For
      // example, a stored timestamp of 9,500,000 followed by 33,000 starts tracking afresh, and
      // 33,000 then becomes the new reference.
      frameId_ = output.nFrameID;
      timestamp_ = output.nTimestamp;

      skeltrack::DepthFrame frame;
      // A pointer into the depth node's image, not a copy.
      frame.depth = md.pData;
      frame.camera = camera(map.Res.X, map.Res.Y);
      frame.frameId = output.nFrameID;
      frame.timestampUs = output.nTimestamp;
      // Kept for GetUserPixels, which describes the label map with the size and rate of the frame
      // the labels were computed from, not with whatever mode the depth node has at the time of
      // the call.
      width_ = map.Res.X;
      height_ = map.Res.Y;
      fps_ = map.nFPS;

      // The user stage goes first because the body stage works on its labels, users, floor and
      // foot pixels for this same frame. Lost users are reported to body_ before its update. After
      // a fresh start the list begins with the users of the old take, ahead of events from the new
      // frame.
      users_->update(frame, &userEvents_);
      for (const auto& e : userEvents_)
        if (e.kind == skeltrack::UserEvent::LostUser) body_->userLost(e.user);
      bodyEvents_.clear();
      body_->update(frame, users_->labels(), users_->users(), users_->floor(), &bodyEvents_, users_->footPixels());
      // The feedback path: outlines of the bodies fitted in this frame go back to the user stage,
      // where they can take effect from the next frame on, since users_ has already finished this
      // one.
      body_->bodyOutlines(&bodyOutlines_);
      users_->setBodyOutlines(bodyOutlines_);
      // Taken after body_->update, so it lists the users still calibrating at the end of the
      // frame. dispatch raises the in-progress callback for them.
      for (UserId u : users_->knownUsers())
        if (body_->isCalibrating(u)) calibrating.push_back(u);
      userEvents = userEvents_;
      bodyEvents = bodyEvents_;
    }
    // Has to follow the locked block, because dispatch takes mutex_ to copy the handler lists.
    dispatch(userEvents, bodyEvents, calibrating);
    return XN_STATUS_OK;
  }
  // There is no single data buffer for this node; users, labels and joints are fetched through the
  // calls below.
  const void* GetData() override { return nullptr; }
  XnUInt32 GetDataSize() override { return 0; }
  // The timestamp and frame id are those of the depth frame last processed, so results can be
  // matched to their depth image. Both are 0 before the first frame.
  XnUInt64 GetTimestamp() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamp_;
  }
  XnUInt32 GetFrameID() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return frameId_;
  }

  // ---- user generator ----
  XnUInt16 GetNumberOfUsers() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return XnUInt16(users_->knownUsers().size());
  }
  // Every known user: in view, or out of view and not yet lost.
  XnStatus GetUsers(XnUserID* ids, XnUInt16& count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& known = users_->knownUsers();
    // On entry count is the capacity of ids, on return the number written. With room for 4 and 6
    // known users, the first 4 are written and the call still succeeds; with room for 15 and 2
    // users, count becomes 2.
    const XnUInt16 n = XnUInt16(std::min<size_t>(count, known.size()));
    for (XnUInt16 i = 0; i < n; ++i) ids[i] = known[i];
    count = n;
    return XN_STATUS_OK;
  }
  XnStatus GetCoM(XnUserID user, XnPoint3D& com) override {
    std::lock_guard<std::mutex> lock(mutex_);
    skeltrack::Vec3 c;
    if (!users_->centerOfMass(UserId(user), &c)) return XN_STATUS_NO_SUCH_USER;
    com.X = c.x;
    com.Y = c.y;
    com.Z = c.z;
    return XN_STATUS_OK;
  }
  // User 0: every user's label; another user: only that user's pixels. The
  // map stays valid until the next call or update.
  XnStatus GetUserPixels(XnUserID user, XnSceneMetaData* scene) override {
    if (scene == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t size = size_t(width_) * height_;
    // Until a frame has been processed width_ and height_ say nothing about the labels, so frame
    // id 0 is treated as having no label map and takes the branch below.
    const uint16_t* labels = frameId_ == 0 ? nullptr : users_->labels();
    if (labels == nullptr) {
      // Before the first frame: an empty map of the depth node's size.
      XnMapOutputMode mode{};
      xnGetMapOutputMode(depth_, &mode);
      width_ = mode.nXRes;
      height_ = mode.nYRes;
      // assign, unlike the resize further down, sets every element to 0, so an earlier one-user
      // map cannot show through. If the depth node gave no mode, the size is 0 x 0 and the map is
      // empty.
      singleUser_.assign(size_t(width_) * height_, 0);
      labels = singleUser_.data();
    } else if (user != 0) {
      if (!known(user)) return XN_STATUS_NO_SUCH_USER;
      // The filtering goes into a scratch copy because the label map belongs to users_ and must
      // stay whole for other readers. Asking for user 2 turns the labels 0 1 2 2 into 0 0 2 2.
      singleUser_.resize(size);
      for (size_t i = 0; i < size; ++i) singleUser_[i] = labels[i] == user ? labels[i] : 0;
      labels = singleUser_.data();
    }
    // The caller gets a pointer to memory this node owns, either the tracker's labels or
    // singleUser_, and must not free it.
    scene->pData = labels;
    // The map and output parts are optional: a caller that leaves either pointer null gets the
    // label pointer and whatever parts it did link.
    if (scene->pMap != nullptr) {
      XnMapMetaData& m = *scene->pMap;
      // The labels cover the whole depth image, so the full resolution equals the resolution and
      // the offset is zero.
      m.Res.X = m.FullRes.X = width_;
      m.Res.Y = m.FullRes.Y = height_;
      m.Offset.X = m.Offset.Y = 0;
      m.PixelFormat = XN_PIXEL_FORMAT_GRAYSCALE_16_BIT;
      m.nFPS = fps_;
      if (m.pOutput != nullptr) {
        m.pOutput->nTimestamp = timestamp_;
        m.pOutput->nFrameID = frameId_;
        // Bytes, not pixels: a 640 x 480 map has 307,200 labels of 2 bytes each, 614,400 in all.
        m.pOutput->nDataSize = XnUInt32(size_t(width_) * height_ * sizeof(XnLabel));
        m.pOutput->bIsNew = TRUE;
      }
    }
    return XN_STATUS_OK;
  }
  XnStatus RegisterUserCallbacks(XnModuleUserHandler added, XnModuleUserHandler lost, void* cookie,
                                 XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both handlers share one entry and one handle, so they are removed together. Either may be
    // null; dispatch tests each before calling it.
    return userPairs_.add(UserPair{added, lost}, cookie, h);
  }
  void UnregisterUserCallbacks(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    userPairs_.remove(h);
  }
  XnStatus RegisterToUserExit(XnModuleUserHandler fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return userExit_.add(fn, cookie, h);
  }
  void UnregisterFromUserExit(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    userExit_.remove(h);
  }
  XnStatus RegisterToUserReEnter(XnModuleUserHandler fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return userReEnter_.add(fn, cookie, h);
  }
  void UnregisterFromUserReEnter(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    userReEnter_.remove(h);
  }
  // The node implements both capability interfaces itself, so the pointer lives as long as the
  // node and the caller does not own it.
  xn::ModuleSkeletonInterface* GetSkeletonInterface() override { return this; }
  xn::ModulePoseDetectionInteface* GetPoseDetectionInteface() override { return this; }

  // ---- skeleton capability ----
  XnBool IsJointAvailable(XnSkeletonJoint joint) override { return validJoint(joint); }
  XnBool IsProfileAvailable(XnSkeletonProfile p) override {
    // A range test over consecutive enum values from NONE to HEAD_HANDS; setProfile handles each
    // of them.
    return p >= XN_SKEL_PROFILE_NONE && p <= XN_SKEL_PROFILE_HEAD_HANDS;
  }
  XnStatus SetSkeletonProfile(XnSkeletonProfile p) override {
    if (!IsProfileAvailable(p)) return XN_STATUS_BAD_PARAM;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // setProfile only rewrites active_. The body tracker has to be given the mask afterwards,
      // here as in the constructor and in SetJointActive.
      setProfile(p);
      body_->setActiveJoints(active_.data());
    }
    // Raised after the lock is released, so a handler may ask IsJointActive or
    // EnumerateActiveJoints and see the new set. It is raised even if the profile was already the
    // current one.
    raiseJointConfiguration();
    return XN_STATUS_OK;
  }
  XnStatus SetJointActive(XnSkeletonJoint joint, XnBool state) override {
    if (!validJoint(joint)) return XN_STATUS_BAD_PARAM;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_[joint - 1] = state != FALSE;
      body_->setActiveJoints(active_.data());
    }
    raiseJointConfiguration();
    return XN_STATUS_OK;
  }
  XnBool IsJointActive(XnSkeletonJoint joint) override {
    if (!validJoint(joint)) return FALSE;
    std::lock_guard<std::mutex> lock(mutex_);
    return active_[joint - 1];
  }
  XnStatus RegisterToJointConfigurationChange(XnModuleStateChangedHandler fn, void* cookie,
                                              XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return jointConfiguration_.add(fn, cookie, h);
  }
  void UnregisterFromJointConfigurationChange(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jointConfiguration_.remove(h);
  }
  XnStatus EnumerateActiveJoints(XnSkeletonJoint* joints, XnUInt16& count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    XnUInt16 n = 0;
    // count gives the capacity first and then the number written. With the head-and-hands profile
    // the result is 1, 9, 15; with room for only 2 it is 1, 9 and the call still succeeds.
    for (int j = 0; j < skeltrack::kJointCount && n < count; ++j)
      if (active_[size_t(j)]) joints[n++] = XnSkeletonJoint(j + 1);
    count = n;
    return XN_STATUS_OK;
  }
  // Untracked user or inactive joint: an error status and the output untouched.
  XnStatus GetSkeletonJoint(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointTransformation& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // trackedJoint points this into body_'s own skeleton, which the next update or a fresh start
    // may change, so the values are copied into out before the lock is released.
    const skeltrack::JointEstimate* j = nullptr;
    const XnStatus rc = trackedJoint(user, joint, &j);
    if (rc != XN_STATUS_OK) return rc;
    fillPosition(*j, out.position);
    fillOrientation(*j, out.orientation);
    return XN_STATUS_OK;
  }
  XnStatus GetSkeletonJointPosition(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointPosition& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const skeltrack::JointEstimate* j = nullptr;
    const XnStatus rc = trackedJoint(user, joint, &j);
    if (rc == XN_STATUS_OK) fillPosition(*j, out);
    return rc;
  }
  XnStatus GetSkeletonJointOrientation(XnUserID user, XnSkeletonJoint joint, XnSkeletonJointOrientation& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const skeltrack::JointEstimate* j = nullptr;
    const XnStatus rc = trackedJoint(user, joint, &j);
    if (rc == XN_STATUS_OK) fillOrientation(*j, out);
    return rc;
  }
  XnBool IsTracking(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_->isTracking(UserId(user));
  }
  XnBool IsCalibrated(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_->isCalibrated(UserId(user));
  }
  XnBool IsCalibrating(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return body_->isCalibrating(UserId(user));
  }
  XnStatus RequestCalibration(XnUserID user, XnBool force) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    // No callback is raised from this call. Calibration events come out of body_->update, so the
    // application hears of them during a later UpdateData.
    body_->requestCalibration(UserId(user), force != FALSE);
    return XN_STATUS_OK;
  }
  XnStatus AbortCalibration(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    body_->abortCalibration(UserId(user));
    return XN_STATUS_OK;
  }
  XnStatus SaveCalibrationDataToFile(XnUserID user, const XnChar* path) override {
    if (path == nullptr) return XN_STATUS_NULL_INPUT_PTR;
    std::vector<uint8_t> data;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The data is copied out under the lock and written to disk after it is released, so a slow
      // disk does not hold up frame processing.
      if (!body_->saveCalibration(UserId(user), &data)) return notCalibrated(user);
    }
    return writeCalibrationFile(path, data);
  }
  XnStatus LoadCalibrationDataFromFile(XnUserID user, const XnChar* path) override {
    if (path == nullptr) return XN_STATUS_NULL_INPUT_PTR;
    std::vector<uint8_t> data;
    // The file is read and checked before the lock is taken. A bad file is therefore reported even
    // when the user is unknown, and the user is looked up only when the data is ready to be
    // applied.
    const XnStatus rc = readCalibrationFile(path, &data);
    if (rc != XN_STATUS_OK) return rc;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    // readCalibrationFile checks only the wrapper (magic, size, length); whether the payload
    // itself can be used is decided here by the body tracker.
    if (!body_->loadCalibration(UserId(user), data.data(), data.size())) {
      fprintf(stderr, "SkelcastTracker: LoadCalibrationDataFromFile: %s holds no calibration this tracker can use\n",
              path);
      return XN_STATUS_BAD_PARAM;
    }
    return XN_STATUS_OK;
  }
  XnStatus SaveCalibrationData(XnUserID user, XnUInt32 slot) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> data;
    if (!body_->saveCalibration(UserId(user), &data)) return notCalibrated(user);
    // Reached only once saving has succeeded, so a failed save leaves the slot's earlier content
    // in place. A successful one replaces it.
    slots_[slot] = std::move(data);
    return XN_STATUS_OK;
  }
  XnStatus LoadCalibrationData(XnUserID user, XnUInt32 slot) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty slot is reported before an unknown user. Loading does not remove the slot, so one
    // saved calibration can be loaded again or given to another user.
    const auto it = slots_.find(slot);
    if (it == slots_.end()) return XN_STATUS_BAD_PARAM;
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    return body_->loadCalibration(UserId(user), it->second.data(), it->second.size()) ? XnStatus(XN_STATUS_OK)
                                                                                      : XnStatus(XN_STATUS_BAD_PARAM);
  }
  XnStatus ClearCalibrationData(XnUInt32 slot) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clearing a slot that holds nothing is a success too.
    slots_.erase(slot);
    return XN_STATUS_OK;
  }
  XnBool IsCalibrationData(XnUInt32 slot) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.count(slot) != 0;
  }
  XnStatus StartTracking(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The user is checked first, so notCalibrated below is reached only for a known user and
    // yields XN_STATUS_INVALID_OPERATION, which tells the two failures apart.
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    if (!body_->isCalibrated(UserId(user))) return notCalibrated(user);
    body_->startTracking(UserId(user));
    return XN_STATUS_OK;
  }
  XnStatus StopTracking(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    body_->stopTracking(UserId(user));
    return XN_STATUS_OK;
  }
  XnStatus Reset(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    body_->reset(UserId(user));
    return XN_STATUS_OK;
  }
  XnBool NeedPoseForCalibration() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The setting only tells the application which sequence to follow; RequestCalibration does not
    // consult it.
    return needPose_;
  }
  XnStatus GetCalibrationPose(XnChar* pose) override {
    if (pose == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    // OpenNI passes no size; callers give at least 20 bytes and the name is 4.
    strcpy(pose, kCalibrationPose);
    return XN_STATUS_OK;
  }
  XnStatus SetSmoothing(XnFloat factor) override {
    // Written as a negated range so that NaN is refused as well: each comparison with NaN is
    // false, and the negation makes the test true.
    if (!(factor >= 0.0f && factor <= 1.0f)) return XN_STATUS_BAD_PARAM;
    std::lock_guard<std::mutex> lock(mutex_);
    body_->setSmoothing(factor);
    // Remembered because startAfresh replaces the body tracker and has to give the new one the
    // same factor.
    smoothing_ = factor;
    return XN_STATUS_OK;
  }
  XnStatus RegisterCalibrationCallbacks(XnModuleCalibrationStart start, XnModuleCalibrationEnd end, void* cookie,
                                        XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The older style of registration: the end handler gets a yes or no, while handlers registered
    // through RegisterToCalibrationComplete get the status itself. dispatch serves both, so an
    // application registered both ways is called twice per calibration end.
    return calibrationPairs_.add(CalibrationPair{start, end}, cookie, h);
  }
  void UnregisterCalibrationCallbacks(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calibrationPairs_.remove(h);
  }
  XnStatus RegisterToCalibrationInProgress(XnModuleCalibrationInProgress fn, void* cookie,
                                           XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibrationInProgress_.add(fn, cookie, h);
  }
  void UnregisterFromCalibrationInProgress(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calibrationInProgress_.remove(h);
  }
  XnStatus RegisterToCalibrationComplete(XnModuleCalibrationComplete fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibrationComplete_.add(fn, cookie, h);
  }
  void UnregisterFromCalibrationComplete(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calibrationComplete_.remove(h);
  }
  XnStatus RegisterToCalibrationStart(XnModuleCalibrationStart fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibrationStart_.add(fn, cookie, h);
  }
  void UnregisterFromCalibrationStart(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calibrationStart_.remove(h);
  }

  // ---- pose detection capability: "Psi" only ----
  XnUInt32 GetNumberOfPoses() override { return 1; }
  XnStatus GetAvailablePoses(XnChar** poses, XnUInt32& count) override {
    if (poses == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    if (count < 1) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    strcpy(poses[0], kCalibrationPose);  // callers give XN_MAX_NAME_LENGTH bytes
    count = 1;
    return XN_STATUS_OK;
  }
  XnStatus GetAllAvailablePoses(XnChar** poses, XnUInt32 nameLength, XnUInt32& count) override {
    if (poses == nullptr) return XN_STATUS_NULL_OUTPUT_PTR;
    // The name needs its terminator too: it has 3 characters, so a nameLength of 3 is refused and
    // 4 is enough.
    if (count < 1 || nameLength <= strlen(kCalibrationPose)) return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
    strcpy(poses[0], kCalibrationPose);
    count = 1;
    return XN_STATUS_OK;
  }
  XnStatus StartPoseDetection(const XnChar* pose, XnUserID user) override {
    if (!isCalibrationPose(pose)) return XN_STATUS_BAD_PARAM;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    // This only switches detection on for the user. What is found arrives as events of later
    // updates, raised by dispatch.
    body_->startPoseDetection(UserId(user));
    return XN_STATUS_OK;
  }
  XnStatus StopPoseDetection(XnUserID user) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    body_->stopPoseDetection(UserId(user));
    return XN_STATUS_OK;
  }
  XnStatus StopSinglePoseDetection(XnUserID user, const XnChar* pose) override {
    if (!isCalibrationPose(pose)) return XN_STATUS_BAD_PARAM;
    // With a single pose, stopping that one is the same as stopping them all. The lock is taken in
    // StopPoseDetection and must not be held here.
    return StopPoseDetection(user);
  }
  XnStatus RegisterToPoseDetectionCallbacks(XnModulePoseDetectionCallback start, XnModulePoseDetectionCallback end,
                                            void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return posePairs_.add(PosePair{start, end}, cookie, h);
  }
  void UnregisterFromPoseDetectionCallbacks(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    posePairs_.remove(h);
  }
  XnStatus RegisterToPoseDetectionInProgress(XnModulePoseDetectionInProgressCallback fn, void* cookie,
                                             XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return poseInProgress_.add(fn, cookie, h);
  }
  void UnregisterFromPoseDetectionInProgress(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    poseInProgress_.remove(h);
  }
  XnStatus RegisterToPoseDetected(XnModulePoseDetectionCallback fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return poseDetected_.add(fn, cookie, h);
  }
  void UnregisterFromPoseDetected(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    poseDetected_.remove(h);
  }
  XnStatus RegisterToOutOfPose(XnModulePoseDetectionCallback fn, void* cookie, XnCallbackHandle& h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return outOfPose_.add(fn, cookie, h);
  }
  void UnregisterFromOutOfPose(XnCallbackHandle h) override {
    std::lock_guard<std::mutex> lock(mutex_);
    outOfPose_.remove(h);
  }

 private:
  // Runs on whichever thread the depth node announces from; takes only the
  // new-data lock, so it never waits for an update in progress.
  static void XN_CALLBACK_TYPE onDepthNewData(XnNodeHandle, void* cookie) {
    auto* self = static_cast<TrackerNode*>(cookie);
    std::lock_guard<std::mutex> lock(self->newDataMutex_);
    for (const auto& e : self->newData_.snapshot()) e.fn(e.cookie);
  }

  // Loses every known user and replaces the stages with fresh ones (same
  // settings); with the lock held.
  void startAfresh(std::vector<skeltrack::UserEvent>* events) {
    // The lost events must be collected before users_ is replaced, because the new tracker knows
    // none of these users.
    for (UserId u : users_->knownUsers()) events->push_back({skeltrack::UserEvent::LostUser, u});
    users_ = std::make_unique<skeltrack::UserTracker>(userConfig_);
    body_ = std::make_unique<skeltrack::BodyTracker>();
    // A new body tracker has none of the application's settings, so each one set through this node
    // is applied again here; a setting added later needs the same treatment. Calibration slots and
    // registered callbacks are members of the node and outlive the restart.
    body_->setSmoothing(smoothing_);
    body_->setActiveJoints(active_.data());
  }

  // The camera as the depth node describes it now; with the lock held.
  skeltrack::Camera camera(XnUInt32 width, XnUInt32 height) const {
    skeltrack::Camera c;
    c.width = int(width);
    c.height = int(height);
    XnFieldOfView fov{};
    // Asked anew for every frame, so a change of mirroring or field of view takes effect with the
    // next one. Both angles must be positive, otherwise both fallbacks are used.
    if (xnGetDepthFieldOfView(depth_, &fov) == XN_STATUS_OK && fov.fHFOV > 0 && fov.fVFOV > 0) {
      c.fovH = fov.fHFOV;
      c.fovV = fov.fVFOV;
    } else {
      c.fovH = kFallbackFovH;
      c.fovV = kFallbackFovV;
    }
    // A node without the Mirror capability delivers the image unmirrored.
    c.mirrored = xnIsCapabilitySupported(depth_, XN_CAPABILITY_MIRROR) && xnIsMirrored(depth_);
    return c;
  }

  bool known(XnUserID user) const {
    const auto& ids = users_->knownUsers();
    // Id 0 is refused outright: it marks pixels that belong to no user and, in GetUserPixels,
    // stands for all users.
    return user != 0 && std::find(ids.begin(), ids.end(), UserId(user)) != ids.end();
  }

  // The one gate for the three joint getters, with the lock held. The checks go from the request
  // to the state: a valid joint, a known user, a tracked user, an active joint, each with its own
  // status. *out is set only on success and points into body_'s skeleton.
  XnStatus trackedJoint(XnUserID user, XnSkeletonJoint joint, const skeltrack::JointEstimate** out) const {
    if (!validJoint(joint)) return XN_STATUS_BAD_PARAM;
    if (!known(user)) return XN_STATUS_NO_SUCH_USER;
    const skeltrack::SkeletonEstimate* skeleton = body_->skeleton(UserId(user));
    if (skeleton == nullptr) return XN_STATUS_USER_IS_NOT_BEING_TRACKED;
    if (!active_[size_t(joint - 1)]) return XN_STATUS_JOINT_IS_NOT_ACTIVE;
    *out = &(*skeleton)[size_t(joint - 1)];
    return XN_STATUS_OK;
  }
  static void fillPosition(const skeltrack::JointEstimate& j, XnSkeletonJointPosition& p) {
    p.position.X = j.position.x;
    p.position.Y = j.position.y;
    p.position.Z = j.position.z;
    p.fConfidence = j.positionConfidence;
  }
  static void fillOrientation(const skeltrack::JointEstimate& j, XnSkeletonJointOrientation& o) {
    // Nine elements, the 3 x 3 matrix in the order the tracker keeps it. Orientation has its own
    // confidence, separate from that of the position.
    std::copy(j.orientation, j.orientation + 9, o.orientation.elements);
    o.fConfidence = j.orientationConfidence;
  }
  static bool isCalibrationPose(const XnChar* pose) { return pose != nullptr && strcmp(pose, kCalibrationPose) == 0; }
  XnStatus notCalibrated(XnUserID user) const {
    // Picks the more exact error after a calibration was not available: the user does not exist,
    // or exists but has no calibration yet. The casts give both arms of the conditional the same
    // type.
    return known(user) ? XnStatus(XN_STATUS_INVALID_OPERATION) : XnStatus(XN_STATUS_NO_SUCH_USER);
  }
  static XnStatus badProperty(const char* name, XnUInt64 value, const char* allowed) {
    fprintf(stderr, "SkelcastTracker: property %s = %llu is out of range (%s)\n", name,
            static_cast<unsigned long long>(value), allowed);
    return XN_STATUS_BAD_PARAM;
  }

  static XnStatus writeCalibrationFile(const char* path, const std::vector<uint8_t>& data) {
    // The pointer closes the file on each return path; the write path below takes it back with
    // release() to see the result of closing.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "wb"), fclose);
    if (!f) {
      fprintf(stderr, "SkelcastTracker: SaveCalibrationDataToFile: cannot write %s\n", path);
      return XN_STATUS_OS_FILE_OPEN_FAILED;
    }
    const uint32_t n = uint32_t(data.size());
    // Split by shifts, so the file is the same whatever the machine's byte order. A payload of 300
    // bytes gives the size bytes 44, 1, 0, 0 and a file of 8 + 4 + 300 = 312 bytes.
    const uint8_t size[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    bool ok = fwrite(kCalibrationMagic, 1, sizeof kCalibrationMagic, f.get()) == sizeof kCalibrationMagic &&
              fwrite(size, 1, 4, f.get()) == 4 && fwrite(data.data(), 1, data.size(), f.get()) == data.size();
    // Buffered data may reach the disk only on closing, so a full disk can show up first here.
    // release() keeps the deleter from closing a second time, and fclose stands before && so that
    // it runs even if a write has failed.
    ok = fclose(f.release()) == 0 && ok;
    if (!ok) {
      fprintf(stderr, "SkelcastTracker: SaveCalibrationDataToFile: writing %s failed\n", path);
      return XN_STATUS_OS_FILE_WRITE_FAILED;
    }
    return XN_STATUS_OK;
  }
  static XnStatus readCalibrationFile(const char* path, std::vector<uint8_t>* data) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
    if (!f) {
      fprintf(stderr, "SkelcastTracker: LoadCalibrationDataFromFile: cannot open %s\n", path);
      return XN_STATUS_OS_FILE_NOT_FOUND;
    }
    char magic[sizeof kCalibrationMagic];
    uint8_t size[4];
    // The reads follow the order of the file, and || stops at the first failure, so size is used
    // only when all 4 of its bytes were read.
    if (fread(magic, 1, sizeof magic, f.get()) != sizeof magic || memcmp(magic, kCalibrationMagic, sizeof magic) != 0 ||
        fread(size, 1, 4, f.get()) != 4) {
      fprintf(stderr, "SkelcastTracker: LoadCalibrationDataFromFile: %s is no calibration file\n", path);
      return XN_STATUS_BAD_PARAM;
    }
    // The bytes are widened before shifting, since a byte of 128 or more shifted by 24 would not
    // fit a signed int. The bytes 44, 1, 0, 0 give 44 + 256 = 300.
    const uint32_t n = uint32_t(size[0]) | uint32_t(size[1]) << 8 | uint32_t(size[2]) << 16 | uint32_t(size[3]) << 24;
    // Must come before the resize below, which would otherwise allocate whatever size the file
    // claims, up to 4 GiB. Exactly 1 MiB is still accepted.
    if (n > kMaxCalibrationBytes) {
      fprintf(stderr, "SkelcastTracker: LoadCalibrationDataFromFile: %s announces %u bytes (at most %u)\n", path, n,
              kMaxCalibrationBytes);
      return XN_STATUS_BAD_PARAM;
    }
    data->resize(n);
    // An announced size of 0 passes, since 0 bytes are read, and the decision on an empty payload
    // falls to loadCalibration. Bytes beyond the announced size are not read.
    if (fread(data->data(), 1, n, f.get()) != n) {
      fprintf(stderr, "SkelcastTracker: LoadCalibrationDataFromFile: %s is cut short\n", path);
      return XN_STATUS_BAD_PARAM;
    }
    return XN_STATUS_OK;
  }

  void setProfile(XnSkeletonProfile p) {
    // This sets the starting point for each profile: all joints on for ALL, all off for the rest.
    // The lists below then switch theirs on, so NONE stays empty and head-and-hands sets indices
    // 0, 8 and 14. Joints switched one by one through SetJointActive are overwritten.
    active_.fill(p == XN_SKEL_PROFILE_ALL);
    auto set = [&](const int* ids, size_t n) {
      for (size_t i = 0; i < n; ++i) active_[size_t(ids[i] - 1)] = true;
    };
    if (p == XN_SKEL_PROFILE_UPPER) set(kUpperJoints, std::size(kUpperJoints));
    if (p == XN_SKEL_PROFILE_LOWER) set(kLowerJoints, std::size(kLowerJoints));
    if (p == XN_SKEL_PROFILE_HEAD_HANDS) set(kHeadHandsJoints, std::size(kHeadHandsJoints));
  }

  template <typename Fn>
  void raise(const Callbacks<Fn>& list) {
    // The handlers are copied under the lock and called without it, so they may call back into the
    // node. A handler that registers or unregisters changes the list itself, not this round's
    // copy.
    std::vector<typename Callbacks<Fn>::Entry> entries;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entries = list.snapshot();
    }
    for (const auto& e : entries) e.fn(e.cookie);
  }
  void raiseGenerationRunning() { raise(generationRunning_); }
  void raiseJointConfiguration() { raise(jointConfiguration_); }

  // Raises the frame's callbacks in order: user events, then the skeleton
  // stages' events, then calibration-in-progress for users still calibrating.
  void dispatch(const std::vector<skeltrack::UserEvent>& userEvents,
                const std::vector<skeltrack::BodyEvent>& bodyEvents, const std::vector<UserId>& calibrating) {
    // Most of the work below is copying handler lists, which a frame without events can skip.
    if (userEvents.empty() && bodyEvents.empty() && calibrating.empty()) return;
    decltype(userPairs_.snapshot()) userPairs;
    decltype(userExit_.snapshot()) userExit, userReEnter;
    decltype(calibrationPairs_.snapshot()) calPairs;
    decltype(calibrationStart_.snapshot()) calStart;
    decltype(calibrationComplete_.snapshot()) calComplete;
    decltype(calibrationInProgress_.snapshot()) calInProgress;
    decltype(posePairs_.snapshot()) posePairs;
    decltype(poseDetected_.snapshot()) poseDetected, outOfPose;
    decltype(poseInProgress_.snapshot()) poseInProgress;
    {
      // All lists are copied under one lock, so the whole frame is dispatched to one consistent
      // set of handlers. A registration made from within a callback counts from the next dispatch.
      std::lock_guard<std::mutex> lock(mutex_);
      userPairs = userPairs_.snapshot();
      userExit = userExit_.snapshot();
      userReEnter = userReEnter_.snapshot();
      calPairs = calibrationPairs_.snapshot();
      calStart = calibrationStart_.snapshot();
      calComplete = calibrationComplete_.snapshot();
      calInProgress = calibrationInProgress_.snapshot();
      posePairs = posePairs_.snapshot();
      poseDetected = poseDetected_.snapshot();
      outOfPose = outOfPose_.snapshot();
      poseInProgress = poseInProgress_.snapshot();
    }
    for (const skeltrack::UserEvent& e : userEvents) {
      const XnUserID u = e.user;
      switch (e.kind) {
        case skeltrack::UserEvent::NewUser:
          for (auto& c : userPairs) if (c.fn.added) c.fn.added(u, c.cookie);
          break;
        case skeltrack::UserEvent::LostUser:
          for (auto& c : userPairs) if (c.fn.lost) c.fn.lost(u, c.cookie);
          break;
        case skeltrack::UserEvent::Exit:
          for (auto& c : userExit) if (c.fn) c.fn(u, c.cookie);
          break;
        case skeltrack::UserEvent::ReEnter:
          for (auto& c : userReEnter) if (c.fn) c.fn(u, c.cookie);
          break;
      }
    }
    const char* pose = kCalibrationPose;
    // Users whose calibration ended in this frame, gathered so that the loop at the end does not
    // report progress for them after their end callback.
    std::vector<UserId> ended;
    for (const skeltrack::BodyEvent& e : bodyEvents) {
      const XnUserID u = e.user;
      switch (e.kind) {
        case skeltrack::BodyEvent::PoseDetected:
          // Handlers from the paired registration are called before those from the single one,
          // here and in the other cases that have both.
          for (auto& c : posePairs) if (c.fn.start) c.fn.start(pose, u, c.cookie);
          for (auto& c : poseDetected) if (c.fn) c.fn(pose, u, c.cookie);
          break;
        case skeltrack::BodyEvent::OutOfPose:
          for (auto& c : posePairs) if (c.fn.end) c.fn.end(pose, u, c.cookie);
          for (auto& c : outOfPose) if (c.fn) c.fn(pose, u, c.cookie);
          break;
        case skeltrack::BodyEvent::PoseInProgress:
          for (auto& c : poseInProgress)
            if (c.fn) c.fn(pose, u, XnPoseDetectionStatus(e.poseStatus), c.cookie);
          break;
        case skeltrack::BodyEvent::CalibrationStart:
          for (auto& c : calPairs) if (c.fn.start) c.fn.start(u, c.cookie);
          for (auto& c : calStart) if (c.fn) c.fn(u, c.cookie);
          break;
        case skeltrack::BodyEvent::CalibrationEnd: {
          ended.push_back(e.user);
          // The paired end handler can only be told success or failure, so each status other than
          // Ok becomes FALSE; the complete handlers receive the status itself.
          const bool ok = e.calibrationStatus == skeltrack::CalibrationStatus::Ok;
          for (auto& c : calPairs) if (c.fn.end) c.fn.end(u, ok ? TRUE : FALSE, c.cookie);
          for (auto& c : calComplete) if (c.fn) c.fn(u, XnCalibrationStatus(e.calibrationStatus), c.cookie);
          break;
        }
      }
    }
    for (UserId u : calibrating) {
      if (std::find(ended.begin(), ended.end(), u) != ended.end()) continue;
      for (auto& c : calInProgress) if (c.fn) c.fn(u, XN_CALIBRATION_STATUS_OK, c.cookie);
    }
  }

  // A plain handle without a reference of its own; Create gives back the one it was handed.
  const XnNodeHandle depth_;  // the needed depth node; OpenNI keeps it alive as long as this node
  XnCallbackHandle depthNewData_ = nullptr;

  // Mutable so that const methods such as GetIntProperty can lock it.
  mutable std::mutex mutex_;  // guards everything below except the new-data list
  std::unique_ptr<skeltrack::UserTracker> users_ = std::make_unique<skeltrack::UserTracker>();
  std::unique_ptr<skeltrack::BodyTracker> body_ = std::make_unique<skeltrack::BodyTracker>();
  skeltrack::UserTrackerConfig userConfig_;
  // Together with userConfig_ and active_ this is what startAfresh needs to set up new stages like
  // the old ones.
  float smoothing_ = 0;  // as last set, for a fresh BodyTracker
  std::vector<skeltrack::UserEvent> userEvents_;  // reused every frame
  std::vector<skeltrack::BodyEvent> bodyEvents_;
  std::vector<skeltrack::BodyOutline> bodyOutlines_;  // fitted bodies, back to the user stages
  bool generating_ = false;
  bool needPose_ = true;
  // Derived from the tracker's own default, so GetIntProperty reports the timeout in force even if
  // the property was never set.
  XnUInt64 lostTimeoutMs_ = XnUInt64(skeltrack::UserTrackerConfig{}.lostTimeoutS * 1000.0);
  XnUInt32 frameId_ = 0;  // the depth frame last processed; 0 = none yet
  XnUInt64 timestamp_ = 0;
  XnUInt32 width_ = 0, height_ = 0, fps_ = 0;  // of the last processed frame
  // GetUserPixels hands out a pointer to this buffer, so resizing or refilling it anywhere else
  // would change a map the application may still be reading.
  std::vector<XnLabel> singleUser_;           // scratch for one user's label map
  // Indexed by joint id minus 1. body_ is given data(), so each change here must be followed by
  // setActiveJoints.
  std::array<bool, skeltrack::kJointCount> active_{};
  std::map<XnUInt32, std::vector<uint8_t>> slots_;  // calibration data saved in this process, by slot

  Callbacks<XnModuleStateChangedHandler> generationRunning_;
  Callbacks<XnModuleStateChangedHandler> jointConfiguration_;
  Callbacks<UserPair> userPairs_;
  Callbacks<XnModuleUserHandler> userExit_;
  Callbacks<XnModuleUserHandler> userReEnter_;
  Callbacks<CalibrationPair> calibrationPairs_;
  Callbacks<XnModuleCalibrationStart> calibrationStart_;
  Callbacks<XnModuleCalibrationComplete> calibrationComplete_;
  Callbacks<XnModuleCalibrationInProgress> calibrationInProgress_;
  Callbacks<PosePair> posePairs_;
  Callbacks<XnModulePoseDetectionCallback> poseDetected_;
  Callbacks<XnModulePoseDetectionCallback> outOfPose_;
  Callbacks<XnModulePoseDetectionInProgressCallback> poseInProgress_;

  std::mutex newDataMutex_;  // guards newData_ only
  Callbacks<XnModuleStateChangedHandler> newData_;
};

// One user generator per depth node OpenNI can give (existing nodes first,
// then those its modules can create); the chosen depth node becomes this
// node's needed node, so OpenNI creates it first and updates it before this
// node in every round.
class TrackerExporter : public xn::ModuleExportedProductionNode {
 public:
  // Both the enumeration and OpenNI itself use this description. The strings go into fixed-size
  // fields, so a longer vendor or node name has to stay below XN_MAX_NAME_LENGTH.
  void GetDescription(XnProductionNodeDescription* d) override {
    d->Type = XN_NODE_TYPE_USER;
    strcpy(d->strVendor, kVendor);
    strcpy(d->strName, kUserName);
    d->Version.nMajor = 1;
    d->Version.nMinor = 0;
    d->Version.nMaintenance = 0;
    d->Version.nBuild = 0;
  }
  XnStatus EnumerateProductionTrees(xn::Context& context, xn::NodeInfoList& trees,
                                    xn::EnumerationErrors* errors) override {
    xn::NodeInfoList depths;
    // Finding no depth node is not an error of this module: the result is an empty offer and a
    // success status.
    if (context.EnumerateProductionTrees(XN_NODE_TYPE_DEPTH, nullptr, depths, errors) != XN_STATUS_OK)
      return XN_STATUS_OK;  // no depth node anywhere: nothing to offer
    XnProductionNodeDescription d;
    GetDescription(&d);
    for (xn::NodeInfoList::Iterator it = depths.Begin(); it != depths.End(); ++it) {
      // A fresh list for each round, so each tree needs exactly one depth node. Two depth nodes
      // give two trees with the same description, told apart by what they need.
      xn::NodeInfoList needed;
      XnStatus rc = needed.AddNodeFromAnotherList(it);
      if (rc == XN_STATUS_OK) rc = trees.Add(d, nullptr, &needed);
      if (rc != XN_STATUS_OK) return rc;
    }
    return XN_STATUS_OK;
  }
  XnStatus Create(xn::Context&, const XnChar*, const XnChar*, xn::NodeInfoList* needed, const XnChar*,
                  xn::ModuleProductionNode** instance) override {
    // The tracker cannot work without its depth node, so a missing list and an empty one are
    // refused alike.
    if (needed == nullptr || needed->Begin() == needed->End()) return XN_STATUS_MISSING_NEEDED_TREE;
    // OpenNI has created the needed depth node already.
    xn::NodeInfo info = *needed->Begin();
    // This call returns the handle with a reference added, which is why it is released below. A
    // null handle means the depth node was not created.
    XnNodeHandle depth = xnNodeInfoGetRefHandle(info);
    if (depth == nullptr) return XN_STATUS_MISSING_NEEDED_TREE;
    xnProductionNodeRelease(depth);  // the tree holds it; this node keeps a plain handle
    *instance = new TrackerNode(depth);  // OpenNI hands it back to Destroy
    return XN_STATUS_OK;
  }
  // The destructor is virtual, so deleting through the base pointer runs ~TrackerNode, which
  // unregisters from the depth node.
  void Destroy(xn::ModuleProductionNode* instance) override { delete instance; }
};

}  // namespace

// These two macros generate the entry points through which OpenNI loads the library. The stock
// xn::Module is enough because there is no module-wide state to set up, and TrackerExporter is the
// one node type registered.
XN_EXPORT_MODULE(xn::Module)
XN_EXPORT_USER(TrackerExporter)
