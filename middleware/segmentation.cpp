// Seeded region growing, then connected components for what is left; both
// breadth-first on the 4-neighbourhood of the grid with a depth-jump test.
#include "segmentation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace skeltrack {
namespace {

constexpr size_t kMaxRegions = 4096;   // more regions than this in one frame is noise; the rest stay background
constexpr float kSeedDepthMm = 150;    // a carried label holds while the cell moved less than this in depth
constexpr float kCoreMm = 90;          // depth of a label's core: thinner parts (arms, legs) are regrown each frame
constexpr int kMaxCoreCells = 16;
constexpr uint8_t kMaxGrowSteps = 10;  // cells a user grows beyond its carried labels per frame: a fast
                                       // hand moves ~5; farther on is someone new touching them

}  // namespace

bool looksLikePerson(const Region& r) {
  if (r.areaMm2 < kMinPersonAreaMm2) return false;
  if (r.maxXMm - r.minXMm > kMaxPersonWidthMm) return false;
  if (r.topMm > kMaxPersonTopMm && !r.cutTop) return false;
  if (r.topMm < (r.cutTop ? kMinPartialTopMm : kMinPersonTopMm)) return false;
  if (r.bottomMm > kMaxPersonBottomMm && !r.cutBottom) return false;
  // Something stands behind a person along a good part of the outline; a
  // piece of wall or floor has nothing behind it.
  if (r.outlineInFront > r.outlineBehind || r.outlineBehind < kMinOutlineBehind * r.outline) return false;
  return true;
}

void Segmenter::configure(int cells) {
  if (map_.size() == size_t(cells)) return;
  map_.assign(size_t(cells), 0);
  queue_.assign(size_t(cells), 0);
  steps_.assign(size_t(cells), 0);
  hasCore_.assign(size_t(UserId(~0)) + 1, 0);
  regions_.reserve(kMaxRegions);
  regionOfUser_.assign(size_t(UserId(~0)) + 1, -1);
}

void Segmenter::run(const DepthGrid& grid, const uint8_t* foreground, const Plane& floor,
                    const uint16_t* prevUsers, const uint16_t* prevZ) {
  const int w = grid.width, h = grid.height, n = w * h;
  std::fill(map_.begin(), map_.end(), 0);
  for (const Region& r : regions_)
    if (r.seedUser) regionOfUser_[r.seedUser] = -1;
  regions_.clear();

  size_t qEnd = 0;
  auto push = [&](int i, uint16_t region, uint8_t steps) {
    map_[i] = region;
    steps_[i] = steps;
    queue_[qEnd++] = i;
  };
  // Breadth-first growth. A step into a cell the same user held last frame
  // is free; other steps count against maxSteps.
  auto spread = [&](size_t qBegin, bool limited) {
    for (size_t q = qBegin; q < qEnd; ++q) {
      const int i = queue_[q];
      const uint16_t region = map_[i];
      const UserId user = regions_[region - 1].seedUser;
      if (limited && steps_[i] >= kMaxGrowSteps) continue;
      const int x = i % w, y = i / w;
      const float jump = jumpMm(grid.z[i]);
      const int nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
      for (int j : nb) {
        if (j < 0 || !foreground[j] || map_[j]) continue;
        if (std::fabs(float(grid.z[j]) - grid.z[i]) >= jump) continue;
        const bool free = user && prevUsers[j] == user;
        push(j, region, uint8_t(std::min(254, steps_[i] + (free ? 0 : 1))));
      }
    }
  };

  // 1. Carried labels seed their users; all grow together. Seeds are the
  // cores of last frame's labels (cells kCoreMm deep inside them): where
  // two users touch, the cells between them go to whichever core reaches them
  // first, so a boundary that was drawn wrong once does not stay wrong.
  ++stamp_;
  auto carried = [&](int i) {
    const UserId u = prevUsers[i];
    return u && foreground[i] && std::fabs(float(grid.z[i]) - prevZ[i]) < kSeedDepthMm + depthNoiseMm(grid.z[i]);
  };
  auto seed = [&](int i) {
    const UserId u = prevUsers[i];
    if (regionOfUser_[u] < 0) {
      if (regions_.size() >= kMaxRegions) return;
      regionOfUser_[u] = int(regions_.size());
      regions_.emplace_back();
      regions_.back().seedUser = u;
    }
    push(i, uint16_t(regionOfUser_[u] + 1), 0);
  };
  const float pitch = grid.cellPitch;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      if (!carried(i)) continue;
      const UserId u = prevUsers[i];
      const int d = std::clamp(int(kCoreMm / (grid.z[i] * pitch)), 2, kMaxCoreCells);
      if (x < d || y < d || x + d >= w || y + d >= h) continue;
      const int e = d / 2;
      const bool core = prevUsers[i - d] == u && prevUsers[i + d] == u && prevUsers[i - d * w] == u &&
                        prevUsers[i + d * w] == u && prevUsers[i - e] == u && prevUsers[i + e] == u &&
                        prevUsers[i - e * w] == u && prevUsers[i + e * w] == u;
      if (!core) continue;
      hasCore_[u] = stamp_;
      seed(i);
    }
  // Users too thin or small for a core (a sliver at the image's edge) seed from all their cells.
  for (int i = 0; i < n; ++i)
    if (carried(i) && hasCore_[prevUsers[i]] != stamp_ && !map_[i]) seed(i);
  spread(0, true);

  // 2. New regions from what no seed reached.
  for (int i = 0; i < n; ++i) {
    if (!foreground[i] || map_[i]) continue;
    if (regions_.size() >= kMaxRegions) break;
    regions_.emplace_back();
    const size_t begin = qEnd;
    push(i, uint16_t(regions_.size()), 0);
    spread(begin, false);
  }
  measure(grid, floor);
}

void Segmenter::measure(const DepthGrid& grid, const Plane& floor) {
  const int w = grid.width, h = grid.height, n = w * h;
  for (Region& r : regions_) {
    r.cells = 0;
    r.areaMm2 = 0;
    r.center = {};
    r.topMm = -1e9f;
    r.bottomMm = 1e9f;
    r.minXMm = 1e9f;
    r.maxXMm = -1e9f;
    r.minX = w; r.minY = h; r.maxX = -1; r.maxY = -1;
    r.outline = r.outlineBehind = r.outlineInFront = 0;
    r.touchesUser = 0;
  }
  for (int i = 0; i < n; ++i) {
    if (!map_[i]) continue;
    Region& r = regions_[map_[i] - 1];
    const Vec3& p = grid.points[i];
    const int x = i % w, y = i / w;
    ++r.cells;
    r.areaMm2 += grid.cellAreaPerZ2 * p.z * p.z;
    r.center.x += p.x; r.center.y += p.y; r.center.z += p.z;
    const float ht = heightAbove(floor, p);
    r.topMm = std::max(r.topMm, ht);
    r.bottomMm = std::min(r.bottomMm, ht);
    r.minXMm = std::min(r.minXMm, p.x);
    r.maxXMm = std::max(r.maxXMm, p.x);
    r.minX = std::min(r.minX, x); r.maxX = std::max(r.maxX, x);
    r.minY = std::min(r.minY, y); r.maxY = std::max(r.maxY, y);
  }
  // Outline: a person stands in front of what surrounds them; a piece of wall
  // framed by someone's arm and body has nearer surfaces around it instead.
  for (int i = 0; i < n; ++i) {
    if (!map_[i]) continue;
    const int x = i % w, y = i / w;
    const int nb[4] = {x > 0 ? i - 1 : -1, x + 1 < w ? i + 1 : -1, y > 0 ? i - w : -1, y + 1 < h ? i + w : -1};
    const float jump = jumpMm(grid.z[i]);
    for (int j : nb) {
      if (j < 0 || map_[j] == map_[i] || grid.z[j] == 0) continue;
      const float dz = float(grid.z[j]) - grid.z[i];
      Region& r = regions_[map_[i] - 1];
      ++r.outline;
      if (dz > jump) ++r.outlineBehind;
      else if (dz < -jump) ++r.outlineInFront;
      else if (map_[j] && !r.seedUser) r.touchesUser = regions_[map_[j] - 1].seedUser;  // cut off by the growth limit
    }
  }
  for (Region& r : regions_) {
    if (r.cells == 0) continue;
    r.center = {r.center.x / r.cells, r.center.y / r.cells, r.center.z / r.cells};
    r.cutLeft = r.minX == 0;
    r.cutRight = r.maxX == w - 1;
    r.cutTop = r.minY == 0;
    r.cutBottom = r.maxY == h - 1;
    r.person = looksLikePerson(r);
  }
}

}  // namespace skeltrack
