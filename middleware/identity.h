// The identity stage: turns this frame's regions into users with ids that
// stay with a person. Regions grown from a user's carried labels keep that
// user; a new region that looks like a person is matched to a hidden or
// departed user by a constant-velocity motion model and a distance gate
// (re-entry, end of an occlusion); a new region that is the rest of a user
// cut in two by someone passing in front joins that user; anything else
// that looks like a person becomes a new user with a new id.
// It raises the events: NewUser (once confirmed), Exit (not seen for kExitAfterS, or
// kHiddenExitAfterS when last seen inside the view), ReEnter,
// LostUser (not seen for the configured time-out; the id is never reused).
// Called by users.cpp on the node's update thread, after segmentation.
#pragma once

#include <cstdint>
#include <vector>

#include "segmentation.h"
#include "types.h"
#include "users.h"

namespace skeltrack {

class IdentityTracker {
 public:
  IdentityTracker();
  void setLostTimeout(double seconds) { lostTimeoutS_ = seconds; }
  void reset();

  // Assigns a user (0 = none) to every region; nowS = this frame's time in seconds.
  void update(const std::vector<Region>& regions, double nowS, std::vector<UserEvent>* events);
  // User of region k after update(), 0 = not a user.
  UserId userOfRegion(size_t k) const { return k < regionUser_.size() ? regionUser_[k] : 0; }

  struct Track {
    UserId id = 0;
    bool visible = false;   // seen in this frame
    bool exited = false;    // Exit raised and no ReEnter since
    bool confirmed = false; // seen in kConfirmFrames frames: NewUser raised, reported
    int seenFrames = 0;
    Vec3 position;          // mm: centre of mass when last seen
    Vec3 velocity;          // mm/s, smoothed
    double lastSeenS = 0;
    int cells = 0;          // grid cells when last seen
    float fullCells = 0;    // cells when seen whole: the largest lately, slowly forgotten
    Vec3 anchor;            // mm: centre of mass when last seen whole (not cut by an occluder)
    double anchorS = 0;     // when that was, seconds
    bool leftAtSide = false;  // last seen touching the image's left or right border
  };
  const std::vector<Track>& tracks() const { return tracks_; }  // ascending id
  const Track* find(UserId id) const;

  // Gone this long (s) before Exit: shorter losses are flicker. Someone last
  // seen inside the view (not at its side) is hidden behind someone or
  // something, and gets longer before Exit: occlusions keep their id quietly.
  static constexpr double kExitAfterS = 0.25;
  static constexpr double kHiddenExitAfterS = 1.0;
  // A new person-like region becomes a user once seen in this many frames
  // (0.1 s): passing shapes (a ghost of the scene, two things briefly lining
  // up) never raise NewUser. A candidate unseen for kCandidateDropS is dropped
  // silently (its id is not reused).
  static constexpr int kConfirmFrames = 3;
  static constexpr double kCandidateDropS = 0.1;

 private:
  Vec3 predict(const Track& t, double nowS) const;

  double lostTimeoutS_ = 2.0;
  UserId nextId_ = 1;
  std::vector<Track> tracks_;
  std::vector<UserId> regionUser_;
  std::vector<float> costs_;         // gated candidate pairs, scratch
  std::vector<int> pairRegion_, pairTrack_;
};

}  // namespace skeltrack
