// The user stages of the tracking middleware, as the OpenNI glue (module.cpp)
// calls them once per depth frame: floor (floor.cpp), background
// (background.cpp), segmentation (segmentation.cpp) and identity tracking
// (identity.cpp). Together they turn a depth frame into a user label map, the
// users present with their centres of mass, and the user events OpenNI raises.
// Called from the thread that updates the node.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "types.h"

namespace skeltrack {

struct UserEvent {
  enum Kind {
    NewUser,   // first seen; its id is never reused
    Exit,      // left the view (or is hidden); may still come back as the same id
    ReEnter,   // back in view after Exit, same id
    LostUser,  // gone for longer than the lost time-out; the id is dead
  };
  Kind kind;
  UserId user;
};

struct UserTrackerConfig {
  double lostTimeoutS = 2.0;  // seconds out of view before a user is lost (settable: lingering skeletons annoy)
};

class UserTracker {
 public:
  explicit UserTracker(const UserTrackerConfig& config = {});
  ~UserTracker();
  UserTracker(const UserTracker&) = delete;
  UserTracker& operator=(const UserTracker&) = delete;

  void setConfig(const UserTrackerConfig& config);

  // Runs all user stages on one frame; appends the frame's events to `events`
  // (cleared by the caller). No heap allocation per frame once the frame size is known.
  void update(const DepthFrame& frame, std::vector<UserEvent>* events);

  // The bodies the skeleton stages fitted to the last frame
  // (BodyTracker::bodyOutlines); the next update() gives each tracked person
  // the arm pixels their body explains. Copied; allocates only when there are
  // more bodies than ever before.
  void setBodyOutlines(const std::vector<BodyOutline>& bodies);

  // Results of the last update(), valid until the next one.
  const uint16_t* labels() const;              // width x height user ids, 0 = none
  // Per pixel, 1 where the label is a foot grown down to the floor (a sensor
  // looking down): the person's, but kept out of the points the body is fitted
  // to, since the model has no foot and those points drew the shin's end down.
  const uint8_t* footPixels() const;
  const std::vector<UserBlob>& users() const;  // users in view this frame, ascending id
  const Plane& floor() const;
  // Users known (in view or out of view but not yet lost), ascending id.
  const std::vector<UserId>& knownUsers() const;
  // Centre of mass of a known user (last seen position while out of view); false if unknown.
  bool centerOfMass(UserId user, Vec3* out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace skeltrack
