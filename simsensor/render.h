// Internal to the scene library: the depth / label renderer. The room (walls,
// floor, furniture) is drawn once per world; the people's solids every frame,
// each in its screen bounding box against a z-buffer. Called by world.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "body.h"
#include "scene.h"

namespace simsensor {

// Depth value for a Z (mm): rounded, 0 when not positive or beyond kMaxDepth.
uint16_t toDepth(float zMm);

// The room as the sensor sees it: kDepthWidth x kDepthHeight depths (mm).
void renderRoom(const Room& room, uint16_t* depth);

// Draws solids where they are nearer than both the z-buffer (mm, the people
// drawn so far) and the room's depth; writes depth (mm) and the user's label.
void drawSolids(const std::vector<Solid>& solids, UserId user, const uint16_t* room, float* zbuffer,
                uint16_t* depth, uint16_t* labels);

}  // namespace simsensor
