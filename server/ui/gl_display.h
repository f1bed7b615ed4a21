// The picture of the tracking view: the depth image as a texture filling the
// view, and the skeletons of the three user slots over it. Everything here runs
// on the UI thread with the view's OpenGL context current (C_TrackWindow::draw).
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <memory>

#include "server/core/skeleton.h"
#include "server/ui/depth_image.h"

namespace UI {

// RGB pixels of one frame and the texture that shows them.
class C_GlByteImageBuffer {
 public:
  C_GlByteImageBuffer() = default;
  virtual ~C_GlByteImageBuffer() = default;
  C_GlByteImageBuffer(const C_GlByteImageBuffer&) = delete;
  C_GlByteImageBuffer& operator=(const C_GlByteImageBuffer&) = delete;

  // Sizes the pixel memory for width x height pixels; a size that is not
  // positive leaves the buffer empty (data() null). Keeps memory of the same size.
  void resize(int32_t newWidth, int32_t newHeight);
  uint8_t* data() const { return pixels.get(); }

  // Creates the texture and sets linear filtering; needs a current context.
  // The texture goes with the view's context, which lives for the process.
  void initTexture();

  int32_t width = 0;          // pixels per row
  int32_t height = 0;         // rows; row 0 is the depth map's first row
  int32_t bytesPerPixel = 3;  // R, G, B
  GLuint texture = 0;         // 0 until initTexture

 private:
  std::unique_ptr<uint8_t[]> pixels;  // width * height * bytesPerPixel bytes, or null
};

class C_GlDisplay {
 public:
  C_GlDisplay() = default;
  virtual ~C_GlDisplay() = default;
  C_GlDisplay(const C_GlDisplay&) = delete;
  C_GlDisplay& operator=(const C_GlDisplay&) = delete;

  // Draws one frame once the tracker is ready; does nothing before.
  void drawFrame();

 private:
  // Fetches the depth and label maps into `image`; false when no map is there.
  bool fillImage();
  // Uploads the pixels and draws them as one quad with the given corners.
  void drawImage(const uint8_t* pixels, int32_t width, int32_t height,
                 float right, float top, float left, float bottom);
  // Limbs and joints of all three slots, from one consistent copy of the slots.
  void drawSkeletons();

  C_GlByteImageBuffer image;
  DepthImageWorkspace work;
  Rigstream::UserSlots users{};  // this frame's copy of the manager's slots
};

}  // namespace UI
