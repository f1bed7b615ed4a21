// The user pipeline: grid -> floor -> background -> segmentation -> identity
// on the reduced grid, then the labels back at full resolution. All buffers
// are sized when the frame size changes, so steady-state frames allocate nothing.
#include "users.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "background.h"
#include "floor.h"
#include "grid.h"
#include "identity.h"
#include "model.h"
#include "segmentation.h"

namespace skeltrack {
namespace {

constexpr float kPixelFloorMarginMm = 25;  // full-resolution pixels this close to the floor are floor
constexpr double kFallbackFrameS = 1.0 / 30;  // frame period when the node gives no usable timestamps

// A sensor looking down sees a foot against the floor just behind it: at 3 m
// a foot point under about 95 mm high lies within the background margin of
// that floor and is dropped as scene, so the person ends at the shin. Below
// a labelled pixel, a pixel under kFootBandMm over the floor, within
// kFootStepMm (plus the noise) of it in depth and standing clear of the floor
// (kPixelFloorMarginMm), is the same person's foot. The step is tighter than
// the segmentation's depth jump, which cost the feet about 15 mm under the
// steepest sensor (measured on the tuning scenes). Level (kLevelSensorCos)
// the floor behind a foot is far and the foot is kept already.
constexpr float kFootBandMm = 250;
constexpr float kFootStepMm = 20;

// Neighbours whose arms meet at the same depth (side by side in the
// calibration pose, an arm over a shoulder) form one region, and growth gives
// each arm to whichever person is nearer along the body, often the wrong one.
// A tracked person's fitted arms settle it: a pixel within kClaimMm of a
// tracked arm's surface, and nearer to it than to its own user's body, joins
// that arm's person; a pixel of a tracked person farther than kReleaseMm from
// their body, nearest one of their arms, goes to the touching neighbour it
// connects to. Margins: about the fit's error on an arm and the depth noise at 3 m.
constexpr float kClaimMm = 35;
constexpr float kReleaseMm = 60;
constexpr float kAdoptMm = 150;
// Cells along the row within which another user counts as beside an arm
// (about a forearm's length at 3 m on the 160-cell grid).
constexpr int kBesideCells = 16;

// A drawn (unfitted) outline is compared across the view only, within this
// depth of its plane: a person in the pose turned by 25 degrees holds the
// hands about this far from the plane of the shoulders.
constexpr float kDrawnDepthMm = 250;

float capsuleDistanceMm(const LimbCapsule& c, Vec3 p) {
  return norm(p - closestOnSegment(p, c.a, c.b)) - c.radiusMm;
}

// Distance from a point to the surface of an outline's capsule (negative inside).
float outlineDistanceMm(const BodyOutline& o, int capsule, Vec3 p) {
  const LimbCapsule& c = o.capsules[capsule];
  if (o.fitted) return capsuleDistanceMm(c, p);
  if (std::fabs(p.z - 0.5f * (c.a.z + c.b.z)) > kDrawnDepthMm) return 1e9f;
  LimbCapsule flat = c;
  flat.a.z = flat.b.z = 0;
  return capsuleDistanceMm(flat, {p.x, p.y, 0});
}

}  // namespace

struct UserTracker::Impl {
  UserTrackerConfig config;
  DepthGrid grid;
  FloorFinder floor;
  BackgroundModel background;
  Segmenter segmenter;
  IdentityTracker identity;

  std::vector<uint8_t> foreground;     // per cell
  std::vector<uint16_t> cellUsers;     // per cell: user id this frame
  std::vector<uint16_t> prevCellUsers; // per cell: user id last frame
  std::vector<uint16_t> prevZ;         // per cell: depth last frame, mm
  std::vector<uint16_t> labels;        // per pixel
  std::vector<uint8_t> feet;           // per pixel: 1 = grown by growFeet
  std::vector<UserBlob> users;
  std::vector<UserId> known;
  std::vector<int> blobOfUser;         // user id -> index in users, -1 none
  std::vector<float> pixelRayX;        // per pixel column: X / Z (Camera::toWorld without its tangents)
  std::vector<float> pixelRayY;        // per pixel row: Y / Z
  Camera raysFor{0, 0};

  bool started = false;
  uint64_t firstUs = 0;
  uint32_t firstFrameId = 0;
  double lastS = 0;

  double frameTime(const DepthFrame& f) {
    if (!started) {
      started = true;
      firstUs = f.timestampUs;
      firstFrameId = f.frameId;
      lastS = 0;
      return 0;
    }
    double s = f.timestampUs > firstUs ? double(f.timestampUs - firstUs) * 1e-6 : 0;
    if (s <= lastS)  // no timestamps (or a node that restarts them): count frames
      s = std::max(lastS + kFallbackFrameS, double(f.frameId - firstFrameId) * kFallbackFrameS);
    return s;
  }

  void configure(const Camera& camera) {
    grid.configure(camera);
    const int cells = grid.width * grid.height;
    if (foreground.size() != size_t(cells)) {
      foreground.assign(cells, 0);
      cellUsers.assign(cells, 0);
      prevCellUsers.assign(cells, 0);
      prevZ.assign(cells, 0);
    }
    background.configure(cells);
    segmenter.configure(cells);
    const size_t pixels = size_t(camera.width) * camera.height;
    if (labels.size() != pixels) labels.assign(pixels, 0);
    if (feet.size() != pixels) feet.assign(pixels, 0);
    if (raysFor.width != camera.width || raysFor.height != camera.height || raysFor.fovH != camera.fovH ||
        raysFor.fovV != camera.fovV) {
      raysFor = camera;
      pixelRayX.resize(camera.width);
      pixelRayY.resize(camera.height);
      for (int x = 0; x < camera.width; ++x) pixelRayX[x] = camera.toWorld(float(x), 0, 1).x;
      for (int y = 0; y < camera.height; ++y) pixelRayY[y] = camera.toWorld(0, float(y), 1).y;
    }
    if (ownerBefore.size() != size_t(cells)) {
      ownerBefore.assign(cells, 0);
      queue.assign(cells, 0);
    }
    if (users.capacity() < 64) users.reserve(64);
    if (known.capacity() < 64) known.reserve(64);
    if (blobOfUser.empty()) blobOfUser.assign(size_t(UserId(~0)) + 1, -1);
  }

  struct Bounds {
    Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};  // mm
  };
  std::vector<BodyOutline> bodies;     // fitted last frame, by the skeleton stages
  std::vector<Bounds> armBounds;       // per body: its arms' box, mm
  std::vector<uint16_t> ownerBefore;   // per cell: the user before a release, 0 = not released
  std::vector<int> queue;              // per cell: breadth-first growth into released cells

  void assignByBodies();
  void upsample(const uint16_t* depth);
  void growFeet(const uint16_t* depth);
  void collectUsers(const uint16_t* depth);
};

void UserTracker::Impl::assignByBodies() {
  if (bodies.empty()) return;
  const int w = grid.width, h = grid.height, cells = w * h;
  int bodyOf[2] = {-1, -1};  // a tiny cache: user -> index in bodies
  UserId bodyUser[2] = {0, 0};
  auto findBody = [&](UserId u) {
    for (int k = 0; k < 2; ++k)
      if (bodyUser[k] == u) return bodyOf[k];
    int found = -1;
    for (size_t b = 0; b < bodies.size(); ++b)
      if (bodies[b].user == u) found = int(b);
    bodyUser[1] = bodyUser[0], bodyOf[1] = bodyOf[0];
    bodyUser[0] = u, bodyOf[0] = found;
    return found;
  };
  // Each body's arms' bounds, so most cells skip most bodies.
  armBounds.resize(bodies.size());
  for (size_t b = 0; b < bodies.size(); ++b) {
    Bounds& a = armBounds[b];
    a = Bounds{};
    for (int c = 0; c < BodyOutline::kArmCapsules; ++c) {
      const LimbCapsule& k = bodies[b].capsules[c];
      for (const Vec3& e : {k.a, k.b}) {
        a.lo = {std::min(a.lo.x, e.x - k.radiusMm), std::min(a.lo.y, e.y - k.radiusMm), std::min(a.lo.z, e.z - k.radiusMm)};
        a.hi = {std::max(a.hi.x, e.x + k.radiusMm), std::max(a.hi.y, e.y + k.radiusMm), std::max(a.hi.z, e.z + k.radiusMm)};
      }
    }
    if (!bodies[b].fitted) a.lo.z -= kDrawnDepthMm, a.hi.z += kDrawnDepthMm;
  }
  auto nearArms = [&](size_t b, Vec3 p, float marginMm) {
    const Bounds& a = armBounds[b];
    return p.x > a.lo.x - marginMm && p.x < a.hi.x + marginMm && p.y > a.lo.y - marginMm && p.y < a.hi.y + marginMm &&
           p.z > a.lo.z - marginMm && p.z < a.hi.z + marginMm;
  };
  size_t qEnd = 0;
  for (int i = 0; i < cells; ++i) {
    const UserId u = cellUsers[i];
    if (!u || grid.z[i] == 0) continue;
    const Vec3 p = grid.points[i];
    const int own = findBody(u);
    float ownMm = 1e9f;
    bool nearestIsArm = false;
    if (own >= 0)
      for (int c = 0; c < BodyOutline::kCapsules; ++c) {
        const float d = outlineDistanceMm(bodies[size_t(own)], c, p);
        if (d < ownMm) ownMm = d, nearestIsArm = c < BodyOutline::kArmCapsules;
      }
    UserId claim = 0;
    float claimMm = ownMm;
    for (size_t b = 0; b < bodies.size(); ++b) {
      if (int(b) == own || blobOfUser[bodies[b].user] < 0 || !nearArms(b, p, kClaimMm)) continue;
      for (int c = 0; c < BodyOutline::kArmCapsules; ++c) {
        const float d = outlineDistanceMm(bodies[b], c, p);
        if (d < claimMm && d < kClaimMm) claimMm = d, claim = bodies[b].user;
      }
    }
    if (claim) {
      cellUsers[i] = claim;
    } else if (own >= 0 && nearestIsArm && ownMm > kReleaseMm) {
      ownerBefore[i] = u;
      cellUsers[i] = 0;
      queue[qEnd++] = i;
    }
  }
  if (qEnd == 0) return;
  // Released cells join a touching neighbour, growing from its pixels without
  // a depth jump.
  const size_t released = qEnd;
  qEnd = 0;
  for (size_t q = 0; q < released; ++q) {
    const int i = queue[q];
    const int x = i % w, y = i / w;
    const int nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    for (int j : nb)
      if (j >= 0 && cellUsers[j] && cellUsers[j] != ownerBefore[i] && !ownerBefore[j] &&
          std::fabs(float(grid.z[j]) - grid.z[i]) < Segmenter::jumpMm(grid.z[i]) && qEnd < size_t(cells)) {
        queue[qEnd++] = j;  // a neighbour's cell on the released cells' border: a seed
      }
  }
  for (size_t q = 0; q < qEnd; ++q) {
    const int i = queue[q];
    const UserId v = cellUsers[i];
    const int x = i % w, y = i / w;
    const int nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    for (int j : nb) {
      if (j < 0 || !ownerBefore[j] || cellUsers[j] || ownerBefore[j] == v) continue;
      if (std::fabs(float(grid.z[j]) - grid.z[i]) >= Segmenter::jumpMm(grid.z[i])) continue;
      cellUsers[j] = v;
      if (qEnd < size_t(cells)) queue[qEnd++] = j;
    }
  }
  // The rest goes to the nearest other tracked arm within kAdoptMm (an arm
  // the fit has not yet settled on, standing out of its neighbour's region),
  // else stays with its user.
  for (int i = 0; i < cells; ++i) {
    if (!ownerBefore[i]) continue;
    if (!cellUsers[i]) {
      UserId adopt = ownerBefore[i];
      float best = kAdoptMm;
      for (size_t k = 0; k < bodies.size(); ++k) {
        const BodyOutline& b = bodies[k];
        if (b.user == ownerBefore[i] || blobOfUser[b.user] < 0 || !nearArms(k, grid.points[i], kAdoptMm)) continue;
        for (int c = 0; c < BodyOutline::kArmCapsules; ++c) {
          const float d = outlineDistanceMm(b, c, grid.points[i]);
          if (d < best) best = d, adopt = b.user;
        }
      }
      // Someone posing beside a neighbour (at their depth): an arm pixel their pose does not
      // explain and no neighbour reaches is nobody's until a pose or a fit
      // explains it (alone, they keep what they have).
      const int own = findBody(ownerBefore[i]);
      cellUsers[i] = adopt;
      if (adopt == ownerBefore[i] && own >= 0 && !bodies[size_t(own)].fitted) {
        const int x = i % w, row = i - x;
        for (int k = std::max(0, x - kBesideCells); k <= std::min(w - 1, x + kBesideCells); ++k) {
          const UserId v = cellUsers[row + k];
          if (v && v != adopt && !ownerBefore[row + k] && std::fabs(float(grid.z[row + k]) - grid.z[i]) < kDrawnDepthMm) {
            cellUsers[i] = 0;
            break;
          }
        }
      }
    }
    ownerBefore[i] = 0;
  }
}

// Each pixel takes the user of the cell (of the 2x2 whose centres surround
// it) whose depth is nearest its own, if within the depth jump, and if the
// pixel itself stands in front of the scene and above the floor; so
// silhouettes follow the full-resolution edges. Only cells with a user in or
// next to them are visited, each pixel once.
void UserTracker::Impl::upsample(const uint16_t* depth) {
  const Camera& cam = grid.camera;
  const int w = cam.width, s = grid.step, gw = grid.width, gh = grid.height, half = s / 2;
  std::fill(labels.begin(), labels.end(), 0);
  const Plane& plane = floor.plane();
  for (int cy = 0; cy < gh; ++cy)
    for (int cx = 0; cx < gw; ++cx) {
      const int c = cy * gw + cx;
      const int x0 = std::max(cx - 1, 0), x1 = std::min(cx + 1, gw - 1), y0 = std::max(cy - 1, 0), y1 = std::min(cy + 1, gh - 1);
      bool near = false;
      for (int y = y0; y <= y1 && !near; ++y)
        for (int x = x0; x <= x1; ++x)
          if (cellUsers[y * gw + x] && blobOfUser[cellUsers[y * gw + x]] >= 0) { near = true; break; }
      if (!near) continue;
      const float margin = BackgroundModel::foregroundMargin(background.depth(c));
      const float scene = background.depth(c);
      for (int py = cy * s; py < cy * s + s; ++py) {
        const int ry = py < cy * s + half ? std::max(cy - 1, 0) : cy;  // the bracketing cell rows
        const int ry1 = std::min(ry + 1, gh - 1);
        for (int px = cx * s; px < cx * s + s; ++px) {
          const size_t pi = size_t(py) * w + px;
          const uint16_t z = depth[pi];
          if (z == 0) continue;
          if (scene != 0 && z >= scene - margin) continue;  // part of the static scene
          const int rx = px < cx * s + half ? std::max(cx - 1, 0) : cx;
          const int rx1 = std::min(rx + 1, gw - 1);
          const int around[4] = {ry * gw + rx, ry * gw + rx1, ry1 * gw + rx, ry1 * gw + rx1};
          UserId best = 0;
          float bestDiff = Segmenter::jumpMm(z);
          for (int k : around) {
            if (!cellUsers[k] || blobOfUser[cellUsers[k]] < 0) continue;  // not yet a confirmed user
            const float diff = std::fabs(float(z) - grid.z[k]);
            if (diff < bestDiff) bestDiff = diff, best = cellUsers[k];
          }
          if (!best) continue;
          if (plane.valid && heightAbove(plane, {pixelRayX[px] * z, pixelRayY[py] * z, float(z)}) < kPixelFloorMarginMm) continue;
          labels[pi] = best;
        }
      }
    }
}

// Top-down, so a foot grows from the shin above it row by row; each pixel
// takes the user of the nearest-in-depth labelled pixel among the three above.
void UserTracker::Impl::growFeet(const uint16_t* depth) {
  std::fill(feet.begin(), feet.end(), 0);
  const Plane& plane = floor.plane();
  if (!plane.valid || !looksDown(plane.normal)) return;
  const int w = grid.camera.width, h = grid.camera.height;
  for (int y = 1; y < h; ++y) {
    uint16_t* row = labels.data() + size_t(y) * w;
    uint8_t* grown = feet.data() + size_t(y) * w;
    const uint16_t* above = row - w;
    const uint16_t* drow = depth + size_t(y) * w;
    const uint16_t* dabove = drow - w;
    for (int x = 0; x < w; ++x) {
      if (row[x] || !drow[x]) continue;
      if (!above[x] && !(x > 0 && above[x - 1]) && !(x + 1 < w && above[x + 1])) continue;
      const float z = drow[x];
      UserId best = 0;
      float bestDiff = kFootStepMm + depthNoiseMm(z);
      for (int k = std::max(0, x - 1); k <= std::min(w - 1, x + 1); ++k) {
        if (!above[k] || blobOfUser[above[k]] < 0) continue;
        const float diff = std::fabs(z - float(dabove[k]));
        if (diff < bestDiff) bestDiff = diff, best = above[k];
      }
      if (!best) continue;
      const float height = heightAbove(plane, {pixelRayX[x] * z, pixelRayY[y] * z, z});
      if (height < kPixelFloorMarginMm || height > kFootBandMm) continue;
      row[x] = best;
      grown[x] = 1;
    }
  }
}

// Blobs from the full-resolution labels: pixel counts, centres of mass, boxes.
void UserTracker::Impl::collectUsers(const uint16_t* depth) {
  const Camera& cam = grid.camera;
  const int w = cam.width, h = cam.height;
  for (UserBlob& u : users) {
    u.pixels = 0;
    u.centerOfMass = {};
    u.minX = w; u.minY = h; u.maxX = -1; u.maxY = -1;
  }
  // Sums in double: a near person covers 10^5 pixels at 10^3 mm.
  double sums[64][3] = {};
  for (int y = 0; y < h; ++y) {
    const uint16_t* row = labels.data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      if (!row[x]) continue;
      const int b = blobOfUser[row[x]];
      UserBlob& u = users[b];
      const float z = depth[size_t(y) * w + x];
      const Vec3 p{pixelRayX[x] * z, pixelRayY[y] * z, z};
      ++u.pixels;
      if (b < 64) sums[b][0] += p.x, sums[b][1] += p.y, sums[b][2] += p.z;
      u.minX = std::min(u.minX, x); u.maxX = std::max(u.maxX, x);
      u.minY = std::min(u.minY, y); u.maxY = std::max(u.maxY, y);
    }
  }
  size_t out = 0;
  for (size_t b = 0; b < users.size(); ++b) {
    UserBlob u = users[b];
    blobOfUser[u.id] = -1;
    if (u.pixels == 0) continue;
    if (b < 64) u.centerOfMass = {float(sums[b][0] / u.pixels), float(sums[b][1] / u.pixels), float(sums[b][2] / u.pixels)};
    u.cutLeft = u.minX == 0;
    u.cutRight = u.maxX == w - 1;
    u.cutTop = u.minY == 0;
    u.cutBottom = u.maxY == h - 1;
    users[out++] = u;
  }
  users.resize(out);
}

UserTracker::UserTracker(const UserTrackerConfig& config) : impl_(std::make_unique<Impl>()) { setConfig(config); }
UserTracker::~UserTracker() = default;

void UserTracker::setConfig(const UserTrackerConfig& config) {
  impl_->config = config;
  impl_->identity.setLostTimeout(config.lostTimeoutS);
}

void UserTracker::update(const DepthFrame& frame, std::vector<UserEvent>* events) {
  Impl& m = *impl_;
  m.configure(frame.camera);
  const double nowS = m.frameTime(frame);
  const double dtS = std::clamp(nowS - m.lastS, 0.0, 1.0);
  m.lastS = nowS;

  m.grid.fill(frame.depth);
  const Plane& plane = m.floor.update(m.grid);
  m.background.classify(m.grid, plane, m.foreground.data());
  m.segmenter.run(m.grid, m.foreground.data(), plane, m.prevCellUsers.data(), m.prevZ.data());
  m.identity.update(m.segmenter.regions(), nowS, events);

  // Cell labels and the users present, with their cell boxes for upsampling.
  const uint16_t* regionMap = m.segmenter.regionMap();
  const int cells = m.grid.width * m.grid.height;
  for (int i = 0; i < cells; ++i) m.cellUsers[i] = regionMap[i] ? m.identity.userOfRegion(regionMap[i] - 1) : 0;
  m.users.clear();
  for (const IdentityTracker::Track& t : m.identity.tracks()) {
    if (!t.visible || !t.confirmed) continue;
    UserBlob b;
    b.id = t.id;
    b.minX = m.grid.width; b.minY = m.grid.height; b.maxX = -1; b.maxY = -1;
    m.blobOfUser[t.id] = int(m.users.size());
    if (m.users.size() < m.users.capacity()) m.users.push_back(b);
  }
  m.assignByBodies();
  for (int i = 0; i < cells; ++i) {
    const UserId u = m.cellUsers[i];
    if (!u) continue;
    const int b = m.blobOfUser[u];
    if (b < 0) continue;  // a candidate: carried forward and kept from the background, not reported
    UserBlob& blob = m.users[b];
    const int x = i % m.grid.width, y = i / m.grid.width;
    blob.minX = std::min(blob.minX, x); blob.maxX = std::max(blob.maxX, x);
    blob.minY = std::min(blob.minY, y); blob.maxY = std::max(blob.maxY, y);
  }
  m.background.learn(m.grid, m.cellUsers.data(), dtS, plane.valid);
  m.upsample(frame.depth);
  m.growFeet(frame.depth);
  m.collectUsers(frame.depth);

  std::copy(m.cellUsers.begin(), m.cellUsers.end(), m.prevCellUsers.begin());
  std::copy(m.grid.z.begin(), m.grid.z.end(), m.prevZ.begin());
  m.known.clear();
  for (const IdentityTracker::Track& t : m.identity.tracks())
    if (t.confirmed && m.known.size() < m.known.capacity()) m.known.push_back(t.id);
}

void UserTracker::setBodyOutlines(const std::vector<BodyOutline>& bodies) { impl_->bodies = bodies; }

const uint16_t* UserTracker::labels() const { return impl_->labels.data(); }
const uint8_t* UserTracker::footPixels() const { return impl_->feet.data(); }
const std::vector<UserBlob>& UserTracker::users() const { return impl_->users; }
const Plane& UserTracker::floor() const { return impl_->floor.plane(); }
const std::vector<UserId>& UserTracker::knownUsers() const { return impl_->known; }

bool UserTracker::centerOfMass(UserId user, Vec3* out) const {
  for (const UserBlob& u : impl_->users)
    if (u.id == user) { *out = u.centerOfMass; return true; }
  const IdentityTracker::Track* t = impl_->identity.find(user);
  if (!t || !t->confirmed) return false;
  *out = t->position;
  return true;
}

}  // namespace skeltrack
