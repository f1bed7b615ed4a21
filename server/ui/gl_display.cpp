#include "server/ui/gl_display.h"

#include <XnCppWrapper.h>

#include <cmath>

#include "server/core/manager.h"

namespace UI {
namespace {

using Rigstream::SkeletonJoint;

// Limbs as joint pairs, first joint first, drawn in this order.
constexpr SkeletonJoint kLimbs[][2] = {
    {SkeletonJoint::Head, SkeletonJoint::Neck},
    {SkeletonJoint::Neck, SkeletonJoint::ShoulderLf},
    {SkeletonJoint::ShoulderLf, SkeletonJoint::ElbowLf},
    {SkeletonJoint::ElbowLf, SkeletonJoint::HandLf},
    {SkeletonJoint::Neck, SkeletonJoint::ShoulderRt},
    {SkeletonJoint::ShoulderRt, SkeletonJoint::ElbowRt},
    {SkeletonJoint::ElbowRt, SkeletonJoint::HandRt},
    {SkeletonJoint::ShoulderLf, SkeletonJoint::Torso},
    {SkeletonJoint::ShoulderRt, SkeletonJoint::Torso},
    {SkeletonJoint::Torso, SkeletonJoint::HipLf},
    {SkeletonJoint::HipLf, SkeletonJoint::KneeLf},
    {SkeletonJoint::KneeLf, SkeletonJoint::FootLf},
    {SkeletonJoint::Torso, SkeletonJoint::HipRt},
    {SkeletonJoint::HipRt, SkeletonJoint::KneeRt},
    {SkeletonJoint::KneeRt, SkeletonJoint::FootRt},
    {SkeletonJoint::HipLf, SkeletonJoint::HipRt},
};

// Joints drawn as points, in this order; waist, collars, wrists, fingertips
// and ankles are left out.
constexpr SkeletonJoint kDrawnJoints[] = {
    SkeletonJoint::Head,   SkeletonJoint::Neck,    SkeletonJoint::Torso,
    SkeletonJoint::ShoulderLf, SkeletonJoint::ElbowLf, SkeletonJoint::HandLf,
    SkeletonJoint::ShoulderRt, SkeletonJoint::ElbowRt, SkeletonJoint::HandRt,
    SkeletonJoint::HipLf,  SkeletonJoint::KneeLf,  SkeletonJoint::FootLf,
    SkeletonJoint::HipRt,  SkeletonJoint::KneeRt,  SkeletonJoint::FootRt,
};

// RGBA per user slot.
constexpr GLfloat kLimbColours[Rigstream::kUserSlots][4] = {
    {0.5f, 0.5f, 1.0f, 1.0f}, {0.5f, 1.0f, 0.5f, 1.0f}, {1.0f, 1.0f, 0.5f, 1.0f}};
constexpr GLfloat kJointColours[Rigstream::kUserSlots][4] = {
    {0.75f, 0.75f, 1.0f, 1.0f}, {0.75f, 1.0f, 0.75f, 1.0f}, {1.0f, 1.0f, 0.75f, 1.0f}};

constexpr GLfloat kLimbWidthPx = 2.5f;
constexpr GLfloat kJointSizePx = 5.0f;
// The image is shown at three quarters of its brightness (modulated texture).
constexpr GLfloat kImageTint[4] = {0.75f, 0.75f, 0.75f, 1.0f};

// A joint projected to depth-map pixels, or not drawable: a position no frame
// has written (all zero) or one that does not project (at or behind the sensor).
struct ScreenPoint {
  GLint x = 0, y = 0;  // depth-map pixels, origin top left
  bool valid = false;
};

int jointIndex(SkeletonJoint joint) { return static_cast<int>(joint) - 1; }

}  // namespace

void C_GlByteImageBuffer::resize(int32_t newWidth, int32_t newHeight) {
  if (pixels && newWidth == width && newHeight == height) return;
  width = newWidth;
  height = newHeight;
  pixels.reset();
  if (width > 0 && height > 0 && bytesPerPixel > 0) {
    pixels.reset(new uint8_t[static_cast<size_t>(width) * height * bytesPerPixel]);
  }
}

void C_GlByteImageBuffer::initTexture() {
  glEnable(GL_TEXTURE_2D);
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glDisable(GL_TEXTURE_2D);
}

void C_GlDisplay::drawFrame() {
  auto& manager = Rigstream::C_RigstreamManager::instance();
  if (!manager.tracker.ready.load()) return;

  if (!fillImage()) return;
  if (image.texture == 0) image.initTexture();

  glDisable(GL_DEPTH_TEST);
  glDisable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_COLOR_ARRAY);

  // Depth-map pixels, origin top left, y down. Image and skeleton share these
  // coordinates, so a map of another size is scaled to the view consistently.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, image.width, image.height, 0, -1, 1);

  drawImage(image.data(), image.width, image.height,
            static_cast<float>(image.width), 0.0f, 0.0f, static_cast<float>(image.height));
  drawSkeletons();

  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
}

bool C_GlDisplay::fillImage() {
  auto& tracker = Rigstream::C_RigstreamManager::instance().tracker;
  xn::DepthMetaData depthMap;
  tracker.depthGenerator.GetMetaData(depthMap);
  image.resize(static_cast<int32_t>(depthMap.XRes()), static_cast<int32_t>(depthMap.YRes()));
  const uint16_t* depth = depthMap.Data();
  if (image.data() == nullptr || depth == nullptr) return false;

  // The label map must match the depth map pixel for pixel; without one every
  // pixel is shown as belonging to no user.
  xn::SceneMetaData labelMap;
  const uint16_t* labels = nullptr;
  if (tracker.userGenerator.IsValid() &&
      tracker.userGenerator.GetUserPixels(0, labelMap) == XN_STATUS_OK &&
      labelMap.XRes() == depthMap.XRes() && labelMap.YRes() == depthMap.YRes()) {
    labels = labelMap.Data();
  }
  fillDepthImage(depth, labels, static_cast<size_t>(image.width) * image.height, image.data(), work);
  return true;
}

void C_GlDisplay::drawImage(const uint8_t* pixels, int32_t width, int32_t height,
                            float right, float top, float left, float bottom) {
  static const GLfloat texCoords[] = {1, 1, 1, 0, 0, 0, 0, 1};
  const GLfloat vertices[] = {right, bottom, right, top, left, top, left, bottom};

  glBindTexture(GL_TEXTURE_2D, image.texture);
  // Rows of 3-byte pixels are not 4-byte aligned for every width.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels);

  glColor4fv(kImageTint);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glTexCoordPointer(2, GL_FLOAT, 0, texCoords);
  glVertexPointer(2, GL_FLOAT, 0, vertices);
  glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  glFlush();
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisable(GL_TEXTURE_2D);
}

void C_GlDisplay::drawSkeletons() {
  auto& manager = Rigstream::C_RigstreamManager::instance();
  manager.copyUsers(users);

  // Project the drawn joints of all slots in one call instead of one per limb
  // and joint; the result is the same.
  constexpr int kDrawn = sizeof(kDrawnJoints) / sizeof(kDrawnJoints[0]);
  XnPoint3D world[Rigstream::kUserSlots * Rigstream::kJointCount] = {};
  XnPoint3D projected[Rigstream::kUserSlots * Rigstream::kJointCount] = {};
  for (int s = 0; s < Rigstream::kUserSlots; ++s) {
    for (int j = 0; j < Rigstream::kJointCount; ++j) {
      const float* p = users[s].joints[j].position;
      world[s * Rigstream::kJointCount + j] = XnPoint3D{p[0], p[1], p[2]};
    }
  }
  manager.tracker.depthGenerator.ConvertRealWorldToProjective(
      Rigstream::kUserSlots * Rigstream::kJointCount, world, projected);

  ScreenPoint screen[Rigstream::kUserSlots][Rigstream::kJointCount];
  for (int s = 0; s < Rigstream::kUserSlots; ++s) {
    for (int k = 0; k < kDrawn; ++k) {
      const int j = jointIndex(kDrawnJoints[k]);
      const XnPoint3D& w = world[s * Rigstream::kJointCount + j];
      const XnPoint3D& p = projected[s * Rigstream::kJointCount + j];
      // Depth at or behind the sensor: no projection (and a slot never written
      // holds exactly that). Far-off results are not drawn either, so the
      // conversion to integers stays defined.
      constexpr float kFarOffPx = 1.0e6f;
      if (!(w.Z > 0.0f) || !std::isfinite(p.X) || !std::isfinite(p.Y) ||
          std::fabs(p.X) > kFarOffPx || std::fabs(p.Y) > kFarOffPx) {
        continue;
      }
      screen[s][j] = ScreenPoint{static_cast<GLint>(p.X), static_cast<GLint>(p.Y), true};
    }
  }

  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_LINE_SMOOTH);
  glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
  glLineWidth(kLimbWidthPx);
  glBegin(GL_LINES);
  for (const auto& limb : kLimbs) {
    for (int s = 0; s < Rigstream::kUserSlots; ++s) {
      const ScreenPoint& a = screen[s][jointIndex(limb[0])];
      const ScreenPoint& b = screen[s][jointIndex(limb[1])];
      if (!a.valid || !b.valid) continue;
      glColor4fv(kLimbColours[s]);
      glVertex3i(a.x, a.y, 0);
      glVertex3i(b.x, b.y, 0);
    }
  }
  glEnd();
  glDisable(GL_LINE_SMOOTH);

  glEnable(GL_POINT_SMOOTH);
  glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
  glPointSize(kJointSizePx);
  glBegin(GL_POINTS);
  for (SkeletonJoint joint : kDrawnJoints) {
    for (int s = 0; s < Rigstream::kUserSlots; ++s) {
      const ScreenPoint& p = screen[s][jointIndex(joint)];
      if (!p.valid) continue;
      glColor4fv(kJointColours[s]);
      glVertex3i(p.x, p.y, 0);
    }
  }
  glEnd();
  glDisable(GL_POINT_SMOOTH);
  glDisable(GL_BLEND);
}

}  // namespace UI
