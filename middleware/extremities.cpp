// Geodesic extremities: repeated Dijkstra on the user's surface graph, each
// far end found becoming a further source, so the next far end is the one
// farthest from the torso and from every end found before it.
#include "extremities.h"

#include <algorithm>
#include <cmath>

namespace skeltrack {

namespace {
// Graph nodes per user: about 1500 keep a forearm at 4.5 m several nodes wide
// and one detection well under half a millisecond.
constexpr int kTargetNodes = 1500;
constexpr int kMaxGridCells = 8192;  // cells of the user's bounding box on the grid
// Neighbouring pixels farther apart than the grid spacing allows (plus the
// sensor's noise at that depth) lie on different surfaces: an arm in front of
// the chest. Such edges cost extra, so the path goes round by the shoulder
// where one exists, yet an arm seen only in front of the body is still reached.
constexpr float kJumpSlackMm = 40;
constexpr float kSpacingFactor = 2.5f;          // slanted surfaces: sides of the body seen edge-on
constexpr float kBridgeMaxMm = 350;             // longer gaps are never crossed
constexpr float kBridgePenaltyMm = 400;
// Parts of the user cut off from the rest in the image by a neighbour (a
// forearm raised behind a neighbour's arm that crosses it at the same depth)
// are joined to the nearest reached surface across the neighbour's pixels,
// over a gap of up to this, at a bridge's cost, so their far ends are still
// found. A neighbour's upper arm seen across is about 100 mm wide. Gaps
// made by the scene (a table's edge) are not crossed: what lies beyond them
// is as likely a chair's part the user stages joined to the person.
constexpr float kIslandGapMm = 150;
constexpr int kIslandMaxCells = 12;  // search radius cap, grid cells
// A candidate must be at least this far (on the surface) from the torso and
// from every candidate before it: less is a shoulder or a hip, not an end.
constexpr float kMinExtremityMm = 250;
constexpr float kTipMm = 90;   // surface radius averaged into a candidate's tip
constexpr int kCutCells = 3;  // grid cells from a border that cuts the person

// Axial noise of a structured-light sensor at depth z (Khoshelham and Elberink 2012), mm.
inline float noiseSigmaMm(float zMm) { return 1.425e-6f * zMm * zMm; }

struct HeapGreater {
  bool operator()(const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) const {
    return a.first > b.first;
  }
};
}  // namespace

void ExtremityDetector::allocate() {
  pos_.resize(kMaxGridCells);
  dist_.resize(kMaxGridCells);
  parent_.resize(kMaxGridCells);
  source_.resize(kMaxGridCells);
  // Lazy deletion pushes a node once per improving edge: at most 8 per node and pass.
  heap_.reserve(size_t(kMaxGridCells) * 9);
}

void ExtremityDetector::push(int node, float dist) {
  if (heap_.size() == heap_.capacity()) return;  // cannot happen (see the reserve); never allocate
  heap_.emplace_back(dist, node);
  std::push_heap(heap_.begin(), heap_.end(), HeapGreater{});
}

void ExtremityDetector::relax() {
  static constexpr int kDx[8] = {1, -1, 0, 0, 1, 1, -1, -1};
  static constexpr int kDy[8] = {0, 0, 1, -1, 1, -1, 1, -1};
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), HeapGreater{});
    const auto [d, n] = heap_.back();
    heap_.pop_back();
    if (d > dist_[n]) continue;  // a stale entry
    const int cx = n % cols_, cy = n / cols_;
    const Vec3 p = pos_[n];
    // Largest 3-D step between grid neighbours on one smooth surface here.
    const float lateral = float(step_) * p.z * jumpMm_;
    const float limit = kJumpSlackMm + 3 * noiseSigmaMm(p.z) + kSpacingFactor * lateral;
    for (int k = 0; k < 8; ++k) {
      const int x = cx + kDx[k], y = cy + kDy[k];
      if (x < 0 || y < 0 || x >= cols_ || y >= rows_) continue;
      const int m = y * cols_ + x;
      if (pos_[m].z == 0) continue;
      const float len = norm(pos_[m] - p);
      const float diagonalLimit = k >= 4 ? limit * 1.414f : limit;
      float cost = len;
      if (len > diagonalLimit) {
        if (len > kBridgeMaxMm) continue;
        cost += kBridgePenaltyMm;
      }
      const float nd = d + cost;
      if (nd < dist_[m]) {
        dist_[m] = nd;
        parent_[m] = n;
        source_[m] = source_[n];  // which source the node is nearest to
        push(m, nd);
      }
    }
  }
}

void ExtremityDetector::linkIslands(const Camera& cam, const uint16_t* labels, UserId user) {
  const int n = cols_ * rows_;
  const int half = step_ / 2;
  // Whether another user's pixels lie between two cells: the gap is a
  // neighbour in the way, not the scene (a table's edge, a chair's parts).
  auto neighbourBetween = [&](int a, int b) {
    const int ax = x0_ + (a % cols_) * step_ + half, ay = y0_ + (a / cols_) * step_ + half;
    const int bx = x0_ + (b % cols_) * step_ + half, by = y0_ + (b / cols_) * step_ + half;
    for (int k = 1; k < 4; ++k) {
      const int x = ax + (bx - ax) * k / 4, y = ay + (by - ay) * k / 4;
      if (x < 0 || y < 0 || x >= cam.width || y >= cam.height) continue;
      const uint16_t l = labels[size_t(y) * cam.width + x];
      if (l != 0 && l != user) return true;
    }
    return false;
  };
  for (int i = 0; i < n; ++i) {
    if (pos_[i].z == 0 || dist_[i] < 1e29f) continue;
    const Vec3 p = pos_[i];
    const float cellMm = float(step_) * p.z * jumpMm_;
    const int r = std::min(kIslandMaxCells, int(std::ceil(kIslandGapMm / std::max(cellMm, 1.0f))));
    const int cx = i % cols_, cy = i / cols_;
    float best = 1e30f;
    int from = -1;
    for (int y = std::max(0, cy - r); y <= std::min(rows_ - 1, cy + r); ++y)
      for (int x = std::max(0, cx - r); x <= std::min(cols_ - 1, cx + r); ++x) {
        const int m = y * cols_ + x;
        if (pos_[m].z == 0 || dist_[m] >= 1e29f) continue;
        const float len = norm(pos_[m] - p);
        if (len > kIslandGapMm) continue;
        const float d = dist_[m] + len + kBridgePenaltyMm;
        if (d < best && neighbourBetween(i, m)) best = d, from = m;
      }
    if (from < 0) continue;
    parent_[i] = from;  // a seed; its distance is set below, once no seed can count as reached
    push(i, best);
  }
  if (heap_.empty()) return;
  for (const auto& [d, i] : heap_) {
    dist_[i] = d;
    source_[i] = source_[parent_[i]];
  }
  relax();
}

void ExtremityDetector::detect(const DepthFrame& frame, const uint16_t* labels, const UserBlob& user, Vec3 torso,
                               Extremities* out, const uint8_t* skip) {
  out->count = 0;
  out->source = torso;
  const Camera& cam = frame.camera;
  const int bw = user.maxX - user.minX + 1, bh = user.maxY - user.minY + 1;
  if (!frame.depth || !labels || bw <= 0 || bh <= 0 || user.pixels <= 0) return;
  if (pos_.empty()) allocate();  // once, on the user's first tracked frame
  step_ = std::max(1, int(std::lround(std::sqrt(float(user.pixels) / kTargetNodes))));
  while (((bw + step_ - 1) / step_) * ((bh + step_ - 1) / step_) > kMaxGridCells) ++step_;
  cols_ = (bw + step_ - 1) / step_;
  rows_ = (bh + step_ - 1) / step_;
  x0_ = user.minX;
  y0_ = user.minY;
  // Millimetres per pixel per millimetre of depth.
  jumpMm_ = float(2 * std::tan(cam.fovH / 2) / cam.width);

  const int n = cols_ * rows_;
  const int half = step_ / 2;
  int sourceNode = -1;
  float sourceD2 = 1e30f;
  for (int cy = 0; cy < rows_; ++cy)
    for (int cx = 0; cx < cols_; ++cx) {
      const int i = cy * cols_ + cx;
      pos_[i] = Vec3{};
      dist_[i] = 1e30f;
      parent_[i] = -1;
      source_[i] = 0xff;
      // The cell's centre pixel, else its corners: thin limbs far away.
      const int px[5] = {half, 0, step_ - 1, 0, step_ - 1};
      const int py[5] = {half, 0, 0, step_ - 1, step_ - 1};
      for (int k = 0; k < 5; ++k) {
        const int x = x0_ + cx * step_ + px[k], y = y0_ + cy * step_ + py[k];
        if (x > user.maxX || y > user.maxY) continue;
        const size_t pix = size_t(y) * cam.width + x;
        if (labels[pix] != user.id || frame.depth[pix] == 0 || (skip && skip[pix])) continue;
        pos_[i] = cam.toWorld(float(x), float(y), float(frame.depth[pix]));
        const Vec3 d = pos_[i] - torso;
        const float d2 = dot(d, d);
        if (d2 < sourceD2) sourceD2 = d2, sourceNode = i;
        break;
      }
    }
  if (sourceNode < 0) return;

  heap_.clear();
  dist_[sourceNode] = 0;
  source_[sourceNode] = 0xfe;  // the torso
  push(sourceNode, 0);
  relax();
  linkIslands(cam, labels, user.id);

  for (int attempt = 0; attempt < 2 * kMaxExtremities && out->count < kMaxExtremities; ++attempt) {
    int far = -1;
    float farD = kMinExtremityMm;
    for (int i = 0; i < n; ++i)
      if (pos_[i].z != 0 && dist_[i] < 1e29f && dist_[i] > farD) farD = dist_[i], far = i;
    if (far < 0) break;
    // A far end at the top or bottom border the person is cut by is where the
    // view ends (thighs of someone close), not a head or foot: a source, but
    // no candidate. At the sides it is still the arm's direction.
    const int fy = far / cols_;
    const bool atCut = (user.cutTop && fy < kCutCells) || (user.cutBottom && fy >= rows_ - kCutCells);
    if (atCut) {
      dist_[far] = 0;
      parent_[far] = -1;
      source_[far] = 0xfd;
      push(far, 0);
      relax();
      continue;
    }
    Extremity& x = out->found[out->count++];
    x.geodesicMm = farD;
    // The path back towards the torso (or the nearer earlier candidate).
    x.pathCount = 0;
    for (int i = far; i >= 0 && x.pathCount < kExtremityPathPoints; i = parent_[i])
      if (farD - dist_[i] >= x.pathCount * kExtremityPathStepMm) x.path[x.pathCount++] = pos_[i];
    // The far end becomes a source: the next candidate is far from it too.
    dist_[far] = 0;
    parent_[far] = -1;
    source_[far] = uint8_t(out->count - 1);
    push(far, 0);
    relax();
  }
  // Tips: the surface within kTipMm of each far end.
  Vec3 sum[kMaxExtremities] = {};
  int cnt[kMaxExtremities] = {};
  for (int i = 0; i < n; ++i)
    if (pos_[i].z != 0 && source_[i] < kMaxExtremities && dist_[i] < kTipMm) {
      sum[source_[i]] = sum[source_[i]] + pos_[i];
      ++cnt[source_[i]];
    }
  for (int e = 0; e < out->count; ++e)
    out->found[e].tip = cnt[e] ? sum[e] * (1.0f / cnt[e]) : out->found[e].path[0];
}

}  // namespace skeltrack
