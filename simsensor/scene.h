// The simulated sensor's world: scripted people in a room, the skeleton
// middleware's per-user state machine (pose detection, calibration, tracking,
// smoothing) and the depth / user-label renderer. Used by the OpenNI module
// (module.cpp, one World per process), by tests as ground truth (GroundTruth)
// and by the benchmark. An object is used by one thread at a time; the module
// serialises access with its own lock.
//
// Coordinates are OpenNI real-world millimetres: X to the image's right, Y up,
// Z away from the sensor, which sits at the origin. The world is built as
// OpenNI's default mirrored view shows it (a person facing the sensor has
// their own left at negative X). Joints follow the project's joint convention
// (README.md in this folder).
// Each scene has a room (World::room()); in the default room, which the first
// scenes use, the untilted sensor stands one metre above the floor (Y =
// kFloorY) and the back wall is at Z = kBackWallZ. Frame f of a scene is the
// f-th frame the world produces (the first advance() produces frame 0).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "camera.h"

namespace simsensor {

// Depth map geometry, Kinect-like so projections match real sensors.
constexpr int kDepthWidth = 640;                     // pixels
constexpr int kDepthHeight = 480;                    // pixels
constexpr int kFramesPerSecond = 30;                 // frames per second in real-time pacing
constexpr double kHorizontalFov = 1.0144686707507438;  // radians
constexpr double kVerticalFov = 0.78980943449644714;   // radians
constexpr uint16_t kMaxDepth = 10000;                // mm, deepest value the sensor reports

// The default room.
constexpr float kFloorY = -1000.0f;     // mm: the sensor stands one metre above the floor
constexpr float kBackWallZ = 4000.0f;   // mm

// Middleware behaviour.
constexpr int kJointCount = 24;                  // OpenNI joint ids 1..24
constexpr const char* kCalibrationPose = "Psi";  // the only pose the middleware knows
constexpr int kCalibrationFrames = 10;           // frames from calibration start to its end

using UserId = uint16_t;  // OpenNI user id, 1, 2, ... in order of arrival; never reused

// One joint as OpenNI's skeleton query delivers it.
struct Joint {
  float position[3];     // X, Y, Z in mm
  float orientation[9];  // rotation matrix row by row (OpenNI's XnMatrix3X3 order);
                         // its columns are the joint's local X, Y, Z axes in world coordinates
};
using Skeleton = std::array<Joint, kJointCount>;  // element j-1 holds joint id j

// Real-world (mm) -> depth-image pixel (x, y) and depth (z, mm), computed exactly as
// xnConvertRealWorldToProjective computes it for the simulated depth node.
struct Point3 {
  float x, y, z;
};
Point3 worldToProjective(const Point3& world);

// A scene's room. Room coordinates: origin on the floor under the sensor, X to
// the sensor's right, Y up, Z ahead along the floor (mm).
struct Mount {
  float heightMm = -kFloorY;  // sensor above the floor
  float tiltDeg = 0;          // sensor pitched down (negative: up), degrees
};
struct Box {                  // furniture part, axis-aligned in room coordinates
  Point3 min, max;            // mm
};
struct Room {
  Mount mount;
  float backWallZ = kBackWallZ;  // mm ahead of the sensor
  float sideWallX = 0;           // mm from the centre line to each side wall; 0 = no side walls
  float ceilingY = 0;            // mm above the floor; 0 = no ceiling
  std::vector<Box> furniture;    // drawn in depth, never labelled as a user
};

// Room <-> real-world (camera) coordinates for a mount, and the floor plane in
// real-world coordinates: dot(normal, P) + offsetMm = 0 on the floor, normal up.
Point3 roomToCamera(const Mount& mount, const Point3& room);
Point3 cameraToRoom(const Mount& mount, const Point3& camera);
struct Plane {
  float normal[3];
  float offsetMm;
};
Plane floorPlane(const Mount& mount);

enum class Pacing { RealTime, Lockstep };

// World-wide configuration (the module takes it from the XML node properties).
struct WorldConfig {
  std::string scene = "demo";     // one of sceneNames()
  Pacing pacing = Pacing::RealTime;
  bool needPose = true;           // the middleware needs the Psi pose before calibration
  int calibrationFailures = -1;   // failed calibrations before each user's first success;
                                  // -1 keeps each person's scripted count
  float smoothing = 0.0f;         // 0 (raw) .. 1 (frozen): weight of the previous position
  bool render = true;             // false skips depth/label rendering (ground truth)
  Noise noise = Noise::Kinect;    // the camera stage applied to every rendered frame (camera.h)
  uint64_t seed = 1;              // the camera's random draws depend only on (seed, frame)
  bool mirrored = true;           // OpenNI's Mirror: a person facing the sensor has their own
                                  // left at negative X (image left); false flips X everywhere
};

// Scene names known to the world: "demo", "standing", "two", "four", "failcal",
// "nopsi", "empty", "near", "far", "edge", "crossing", "seated", "moves",
// "tilt", "pass", "six", "close". See README.md in this folder for what each one does when.
const std::vector<std::string>& sceneNames();
bool isSceneName(const std::string& name);

// Where a user stands in the middleware's sequence.
enum class UserPhase {
  Detected,        // new; the application has not asked for anything yet
  WaitingForPose,  // pose detection running
  Calibrating,     // calibration requested or running
  Calibrated,      // last calibration succeeded, tracking not yet started
  Tracked,         // joints available
};

struct UserState {
  UserId id = 0;
  int person = 0;         // the scene's person number, 1, 2, ...: the same in every loop
  UserPhase phase = UserPhase::Detected;
  bool tracked = false;   // phase == Tracked: skeleton queries succeed
  bool inPose = false;    // the person holds the Psi pose in this frame
  Skeleton truth{};       // the scripted joints of this frame (exact)
  Skeleton reported{};    // what the skeleton query returns (smoothed truth); valid when tracked
  Point3 centerOfMass{};  // mm (the torso joint)
};

struct Event {
  enum Kind { NewUser, LostUser, PoseDetected, OutOfPose, CalibrationStart, CalibrationEnd };
  Kind kind;
  UserId user;
  bool success;  // CalibrationEnd only
};

struct Person;  // a scripted person (script.h)
struct Solid;   // a solid of a body (body.h)

// The simulated world and middleware. advance() produces the next frame; the
// request functions are what an application calls through OpenNI (normally from
// the event callbacks of the frame just produced); they take effect when the
// next frame is produced. Requests return false for an unknown user or an
// impossible request and then change nothing.
class World {
 public:
  explicit World(const WorldConfig& config);  // throws std::invalid_argument for an unknown scene
  ~World();
  World(World&&) noexcept;
  World& operator=(World&&) noexcept;

  void advance();                  // produce frame frame() + 1
  int64_t frame() const { return frame_; }  // -1 until the first advance()
  const WorldConfig& config() const { return config_; }
  const Room& room() const { return room_; }  // the scene's room and sensor mount

  // State of the current frame.
  const std::vector<UserState>& users() const { return users_; }  // arrival order
  const UserState* findUser(UserId id) const;
  const std::vector<Event>& events() const { return events_; }    // raised by the last advance(), in order
  // kDepthWidth x kDepthHeight, row by row; all zero unless config().render.
  const uint16_t* depthMap() const { return depth_.data(); }      // mm, 0 = no measurement
  const uint16_t* labelMap() const { return labels_.data(); }     // user id per pixel, 0 = none

  bool startPoseDetection(UserId user, const std::string& pose);
  bool stopPoseDetection(UserId user);
  bool requestCalibration(UserId user);
  bool abortCalibration(UserId user);
  bool startTracking(UserId user);
  bool stopTracking(UserId user);
  void setSmoothing(float factor);  // clamped to 0..1; applies from the next frame
  void setMirrored(bool mirrored);  // applies from the next frame

  // Middleware state of one present user; internal to world.cpp.
  struct Track;

 private:
  void render();

  WorldConfig config_;
  Room room_;
  std::vector<Person> people_;
  int loopFrames_ = 0;  // 0: the scene holds its last frame; otherwise it repeats with new users
  int64_t frame_ = -1;
  UserId nextId_ = 1;
  std::vector<Track> tracks_;
  std::vector<UserState> users_;
  std::vector<Event> events_;
  std::vector<uint16_t> background_;  // the empty room, rendered once
  std::vector<uint16_t> depth_;
  std::vector<uint16_t> labels_;
  std::vector<float> zbuffer_;        // mm, people layer of the current render
  std::vector<Solid> solids_;         // the body being drawn (kept to reuse its memory)
  Camera camera_;                     // applied at the end of every render
};

// Ground truth for tests: a World whose events are answered exactly as
// skelcastServer's tracker answers them (new user -> pose detection or forced
// calibration; pose -> stop detection, calibrate; calibration end -> track, or
// retry). at(f) advances to frame f (never backwards) and returns the world.
// Depth and label maps are rendered only when `render` is true (3 ms a frame).
class GroundTruth {
 public:
  explicit GroundTruth(WorldConfig config, bool render = false);
  const World& at(int64_t frame);

 private:
  World world_;
};

}  // namespace simsensor
