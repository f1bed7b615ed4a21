// Identity tracking: carried labels first, then greedy gated assignment of
// the remaining person-like regions to unseen users, nearest pair first.
#include "identity.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {
namespace {

constexpr float kGateBaseMm = 600;        // a hidden user's region may lie this far from the prediction...
constexpr float kGateSpeedMmPerS = 1500;  // ...plus walking speed times the time unseen...
constexpr float kGateMaxMm = 2000;        // ...up to this
constexpr double kMaxPredictS = 0.5;      // extrapolate a hidden user's motion at most this long
constexpr float kMaxSpeedMmPerS = 2500;   // faster is a measurement artefact, not walking
constexpr float kStableSize = 0.25f;      // a region whose size changed more than this fraction
                                          // moved its centre by being cut (occlusion, border)
constexpr float kMinTouchingNewAreaMm2 = 0.3e6f;  // a new person touching a user shows at least this much
constexpr float kAttachMm = 700;          // a small new region this close to a user is part of that user...
constexpr float kAttachDepthMm = 400;     // ...and no farther in depth: an arm reaches that far forward;
                                          // farther in front is someone else walking past
// ...except a hand reaching forward toward a sensor close by: the depth jump
// along the foreshortened forearm cuts it off from the arm. A piece no bigger
// than a hand and forearm facing the sensor, up to an arm's length in front of
// the user and within reach of the body's centre (the shoulder sits about
// 450 mm above it), is that hand, unless someone else stands at its depth
// (a piece of someone walking past in front).
constexpr float kReachDepthMm = 800;
constexpr float kReachMm = 950;
constexpr float kReachAreaMm2 = 0.05e6f;
// The rest of an occluded user: a new region at the user's depth, beside an
// occluder, whose centre lies within a body's reach of where the user stood
// when last seen whole (people are about 0.5 m across; two people cannot
// stand closer than this centre to centre).
constexpr float kFragmentDepthMm = 350;   // centre depth from the user's visible part
constexpr float kFragmentReachMm = 550;   // ground distance from the user's last whole position
constexpr float kFragmentOccluded = 0.1f; // share of its outline against something nearer
constexpr float kWholeShare = 0.8f;       // a user this share of its full size is seen whole
constexpr float kFullCellsDecay = 0.995f; // per frame: full size forgets (people turn, walk away)
constexpr float kVelocityGain = 0.3f;     // per frame: weight of the newest velocity measurement
constexpr size_t kMaxTracks = 64;         // reserved up front; more users only cost an allocation

float groundDistance(const Vec3& a, const Vec3& b) {
  // People move on the floor: compare X and Z; Y changes when they sit or bend.
  const float dx = a.x - b.x, dz = a.z - b.z;
  return std::sqrt(dx * dx + dz * dz);
}

}  // namespace

IdentityTracker::IdentityTracker() {
  tracks_.reserve(kMaxTracks);
  costs_.reserve(kMaxTracks * 16);
  pairRegion_.reserve(kMaxTracks * 16);
  pairTrack_.reserve(kMaxTracks * 16);
  regionUser_.reserve(4096);
}

void IdentityTracker::reset() {
  tracks_.clear();
  nextId_ = 1;
}

const IdentityTracker::Track* IdentityTracker::find(UserId id) const {
  for (const Track& t : tracks_)
    if (t.id == id) return &t;
  return nullptr;
}

Vec3 IdentityTracker::predict(const Track& t, double nowS) const {
  if (t.exited) return t.position;  // out of view: where it left is the best guess
  const float dt = float(std::min(nowS - t.lastSeenS, kMaxPredictS));
  return {t.position.x + t.velocity.x * dt, t.position.y, t.position.z + t.velocity.z * dt};
}

void IdentityTracker::update(const std::vector<Region>& regions, double nowS, std::vector<UserEvent>* events) {
  regionUser_.assign(regions.size(), 0);
  for (Track& t : tracks_) t.visible = false;

  auto see = [&](Track& t, const Region& r) {
    const double dt = nowS - t.lastSeenS;
    const bool stable = std::abs(r.cells - t.cells) <= kStableSize * std::max(r.cells, t.cells);
    if (dt > 0 && dt < 0.5 && !t.exited && stable) {
      Vec3 v{float((r.center.x - t.position.x) / dt), float((r.center.y - t.position.y) / dt),
             float((r.center.z - t.position.z) / dt)};
      const float speed = std::sqrt(v.x * v.x + v.z * v.z);
      if (speed > kMaxSpeedMmPerS) v = {v.x * kMaxSpeedMmPerS / speed, v.y, v.z * kMaxSpeedMmPerS / speed};
      t.velocity = {t.velocity.x + (v.x - t.velocity.x) * kVelocityGain,
                    t.velocity.y + (v.y - t.velocity.y) * kVelocityGain,
                    t.velocity.z + (v.z - t.velocity.z) * kVelocityGain};
    } else if (!stable) {
      t.velocity = {t.velocity.x * 0.8f, t.velocity.y * 0.8f, t.velocity.z * 0.8f};
    } else {
      t.velocity = {};
    }
    t.cells = r.cells;
    t.fullCells = std::max(float(r.cells), t.fullCells * kFullCellsDecay);
    if (r.cells >= kWholeShare * t.fullCells) t.anchor = r.center, t.anchorS = nowS;
    t.leftAtSide = r.cutLeft || r.cutRight;
    if (t.exited) events->push_back({UserEvent::ReEnter, t.id});
    t.exited = false;
    if (!t.confirmed && ++t.seenFrames >= kConfirmFrames) {
      t.confirmed = true;
      events->push_back({UserEvent::NewUser, t.id});
    }
    t.visible = true;
    t.position = r.center;
    t.lastSeenS = nowS;
  };

  // 1. Regions grown from a user's carried labels stay that user's.
  for (size_t k = 0; k < regions.size(); ++k) {
    const Region& r = regions[k];
    if (!r.seedUser || r.cells == 0) continue;
    for (Track& t : tracks_)
      if (t.id == r.seedUser) {
        regionUser_[k] = t.id;
        see(t, r);
        break;
      }
  }

  auto visibleUser = [&](UserId id) {
    for (const Track& t : tracks_)
      if (t.id == id) return t.visible;
    return false;
  };
  auto newPerson = [&](const Region& r) {
    // Beyond a visible user's growth limit: the rest of a fast-moving user unless it is large.
    return !r.seedUser && r.person && !(r.touchesUser && visibleUser(r.touchesUser) && r.areaMm2 < kMinTouchingNewAreaMm2);
  };

  // 2. New person-like regions: gated assignment to users not seen this frame.
  costs_.clear();
  pairRegion_.clear();
  pairTrack_.clear();
  for (size_t k = 0; k < regions.size(); ++k) {
    const Region& r = regions[k];
    if (!newPerson(r)) continue;
    for (size_t ti = 0; ti < tracks_.size(); ++ti) {
      const Track& t = tracks_[ti];
      if (t.visible) continue;
      const double unseen = nowS - t.lastSeenS;
      const float gate = std::min(kGateMaxMm, kGateBaseMm + kGateSpeedMmPerS * float(unseen));
      const float d = groundDistance(predict(t, nowS), r.center);
      if (d > gate || costs_.size() == costs_.capacity()) continue;
      costs_.push_back(d);
      pairRegion_.push_back(int(k));
      pairTrack_.push_back(int(ti));
    }
  }
  while (true) {
    int best = -1;
    for (size_t p = 0; p < costs_.size(); ++p)
      if (costs_[p] >= 0 && (best < 0 || costs_[p] < costs_[best])) best = int(p);
    if (best < 0) break;
    const int k = pairRegion_[best], ti = pairTrack_[best];
    regionUser_[k] = tracks_[ti].id;
    see(tracks_[ti], regions[k]);
    for (size_t p = 0; p < costs_.size(); ++p)
      if (pairRegion_[p] == k || pairTrack_[p] == ti) costs_[p] = -1;
  }
  // 3. The rest of a user whom someone walking past cut in two: not a new
  // person. Its region shows beside the occluder, at the depth of the part
  // still seen and where the whole user stood (moved on by its motion).
  for (size_t k = 0; k < regions.size(); ++k) {
    const Region& r = regions[k];
    if (r.seedUser || regionUser_[k] || r.cells == 0) continue;
    if (r.outlineInFront < kFragmentOccluded * r.outline) continue;
    float bestD = kFragmentReachMm;
    Track* best = nullptr;
    for (Track& t : tracks_) {
      // A user hidden just now inside the view (not at a side) may show only
      // this piece (an arm raised beside the one in front).
      const bool hiddenInView = !t.visible && !t.exited && !t.leftAtSide && nowS - t.lastSeenS < kHiddenExitAfterS;
      if ((!t.visible && !hiddenInView) || !t.confirmed || std::fabs(t.position.z - r.center.z) > kFragmentDepthMm) continue;
      const float dt = float(std::min(nowS - t.anchorS, kMaxPredictS));
      const Vec3 whole{t.anchor.x + t.velocity.x * dt, t.anchor.y, t.anchor.z + t.velocity.z * dt};
      const float d = groundDistance(whole, r.center);
      if (d < bestD) bestD = d, best = &t;
    }
    if (!best) continue;
    regionUser_[k] = best->id;
    if (!best->visible) see(*best, r);
  }

  // 4. Whatever else looks like a person is someone new.
  for (size_t k = 0; k < regions.size(); ++k) {
    const Region& r = regions[k];
    if (!newPerson(r) || regionUser_[k]) continue;
    Track t;
    t.id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;  // after 65535 users; a process never gets there
    t.position = r.center;
    t.lastSeenS = nowS;
    t.visible = true;
    t.cells = r.cells;
    t.fullCells = float(r.cells);
    t.anchor = r.center;
    t.anchorS = nowS;
    t.leftAtSide = r.cutLeft || r.cutRight;
    t.seenFrames = 1;
    t.confirmed = kConfirmFrames <= 1;
    tracks_.push_back(t);
    regionUser_[k] = t.id;
    if (t.confirmed) events->push_back({UserEvent::NewUser, t.id});
  }

  // 5. Pieces touching a visible user belong to it; so do small pieces near
  // one at its depth (an arm cut off by an occluder) and a hand reaching
  // toward the sensor in front of it (kReachMm).
  for (size_t k = 0; k < regions.size(); ++k) {
    const Region& r = regions[k];
    if (regionUser_[k] || r.cells == 0) continue;
    if (r.touchesUser && visibleUser(r.touchesUser)) {
      regionUser_[k] = r.touchesUser;
      continue;
    }
    if (r.person) continue;
    bool othersDepth = false;
    for (const Track& t : tracks_)
      if (t.visible && std::fabs(t.position.z - r.center.z) <= kAttachDepthMm) othersDepth = true;
    float bestD = kReachMm;
    for (const Track& t : tracks_) {
      if (!t.visible) continue;
      const float dx = t.position.x - r.center.x, dy = t.position.y - r.center.y, dz = t.position.z - r.center.z;
      const bool reaching = !othersDepth && dz > kAttachDepthMm && dz < kReachDepthMm && r.areaMm2 < kReachAreaMm2;
      if (std::fabs(dz) > kAttachDepthMm && !reaching) continue;
      const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (d < bestD && d < (reaching ? kReachMm : kAttachMm)) bestD = d, regionUser_[k] = t.id;
    }
  }

  // 6. Users not seen: Exit after a short grace, lost after the time-out.
  for (size_t ti = 0; ti < tracks_.size();) {
    Track& t = tracks_[ti];
    const double unseen = nowS - t.lastSeenS;
    if (!t.confirmed) {
      if (!t.visible && unseen >= kCandidateDropS) tracks_.erase(tracks_.begin() + long(ti));
      else ++ti;
      continue;
    }
    if (!t.visible && unseen >= lostTimeoutS_) {
      if (!t.exited) events->push_back({UserEvent::Exit, t.id});
      events->push_back({UserEvent::LostUser, t.id});
      tracks_.erase(tracks_.begin() + long(ti));
      continue;
    }
    if (!t.visible && !t.exited && unseen >= (t.leftAtSide ? kExitAfterS : kHiddenExitAfterS)) {
      t.exited = true;
      events->push_back({UserEvent::Exit, t.id});
    }
    ++ti;
  }
}

}  // namespace skeltrack
