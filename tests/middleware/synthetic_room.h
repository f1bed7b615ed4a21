// A tiny synthetic depth camera for the middleware's tests: a floor, a back
// wall and boxes (people, chairs) in a room, seen by a camera at a chosen
// height and downward tilt. Exact depth and the truth label per pixel, so a
// test can state its answer without the simulated sensor.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "middleware/types.h"

namespace synthetic {

// Room coordinates: mm, floor at y = 0, the camera at (0, heightMm, 0)
// looking along +z, pitched down by tiltRad.
struct Box {
  float x0, x1, y0, y1, z0, z1;  // mm
  uint16_t label = 0;            // truth label of its pixels (0 = scene)
};

// A person-sized box standing at (x, z): 450 mm wide, 250 mm deep, heightMm tall.
inline Box person(float x, float z, uint16_t label, float heightMm = 1750) {
  return {x - 225, x + 225, 0, heightMm, z - 125, z + 125, label};
}

struct Room {
  skeltrack::Camera camera;
  float heightMm = 1000;     // camera above the floor
  float tiltRad = 0;         // positive: looking down
  float wallZMm = 4000;      // back wall, room z
  std::vector<Box> boxes;

  // The camera-frame floor plane this room implies.
  skeltrack::Plane floorPlane() const {
    skeltrack::Plane p;
    p.normal = {0, std::cos(tiltRad), -std::sin(tiltRad)};
    p.offset = heightMm;
    p.valid = true;
    return p;
  }

  // Renders depth (mm) and truth labels, width x height.
  void render(std::vector<uint16_t>* depth, std::vector<uint16_t>* labels) const {
    const int w = camera.width, h = camera.height;
    depth->assign(size_t(w) * h, 0);
    labels->assign(size_t(w) * h, 0);
    const float c = std::cos(tiltRad), s = std::sin(tiltRad);
    for (int py = 0; py < h; ++py)
      for (int px = 0; px < w; ++px) {
        const skeltrack::Vec3 r = camera.toWorld(float(px), float(py), 1.0f);  // camera ray with z = 1
        // Camera -> room: pitch down by tilt.
        const float dx = r.x, dy = r.y * c - s, dz = r.y * s + c;
        float best = 1e9f;
        uint16_t label = 0;
        if (dy < 0) best = std::min(best, heightMm / -dy);
        if (dz > 0) best = std::min(best, wallZMm / dz);
        for (const Box& b : boxes) {
          float t0 = 0, t1 = 1e9f;
          const float o[3] = {0, heightMm, 0}, d[3] = {dx, dy, dz};
          const float lo[3] = {b.x0, b.y0, b.z0}, hi[3] = {b.x1, b.y1, b.z1};
          bool hit = true;
          for (int k = 0; k < 3 && hit; ++k) {
            if (std::fabs(d[k]) < 1e-9f) {
              hit = o[k] >= lo[k] && o[k] <= hi[k];
              continue;
            }
            float a = (lo[k] - o[k]) / d[k], bb = (hi[k] - o[k]) / d[k];
            if (a > bb) std::swap(a, bb);
            t0 = std::max(t0, a);
            t1 = std::min(t1, bb);
            hit = t0 <= t1;
          }
          if (hit && t0 < best) best = t0, label = b.label;
        }
        // The ray's camera z component is 1, so its parameter is the depth.
        if (best < 10000) {
          (*depth)[size_t(py) * w + px] = uint16_t(std::lround(best));
          (*labels)[size_t(py) * w + px] = label;
        }
      }
  }
};

// Intersection over union of truth label `truth` and tracker user `user`.
inline double iou(const std::vector<uint16_t>& truth, uint16_t truthLabel, const uint16_t* users, uint16_t user) {
  long inter = 0, uni = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    const bool a = truth[i] == truthLabel, b = users[i] == user;
    inter += a && b;
    uni += a || b;
  }
  return uni ? double(inter) / uni : 0;
}

// The tracker user covering most of truth label `truthLabel` (0 if none).
inline uint16_t dominantUser(const std::vector<uint16_t>& truth, uint16_t truthLabel, const uint16_t* users) {
  std::vector<int> counts(65536, 0);
  for (size_t i = 0; i < truth.size(); ++i)
    if (truth[i] == truthLabel && users[i]) ++counts[users[i]];
  int best = 0;
  for (int u = 1; u < 65536; ++u)
    if (counts[u] > counts[best]) best = u;
  return uint16_t(counts[best] ? best : 0);
}

}  // namespace synthetic
