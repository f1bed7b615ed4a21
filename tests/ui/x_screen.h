// Test helper for the real window under X: where a top-level window is, what
// its pixels are (read back from the X server), and the window manager's close
// request that a frame's close button sends. Used by the UI window tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of the tests' namespace

namespace UiTest {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A rectangle of screen pixels as the X server shows them.
class Shot {
 public:
  Shot(int width, int height) : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height) {}
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<size_t>(y) * width_ + x]; }
  void set(int x, int y, Rgb c) { pixels_[static_cast<size_t>(y) * width_ + x] = c; }
  // Writes a binary PPM (for looking at a failure).
  void savePpm(const std::string& path) const;

 private:
  int width_, height_;
  std::vector<Rgb> pixels_;
};

class XScreen {
 public:
  XScreen();  // opens $DISPLAY; throws std::runtime_error when it cannot
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // Screen position of the window's client area (window id as xdotool prints it).
  bool origin(unsigned long window, int& x, int& y);
  // Pixels of a screen rectangle, composed as shown (child GL windows included).
  Shot grab(int x, int y, int width, int height);
  // What a frame's close button does: a WM_DELETE_WINDOW client message.
  void requestClose(unsigned long window);

 private:
  ::_XDisplay* display_ = nullptr;
};

// Where things are inside the main window, in pixels from its client area.
constexpr int kViewX = 5, kViewY = 30;
constexpr int kViewWidth = 640, kViewHeight = 480;
constexpr int kSliderX = 75, kSliderY = 5, kSliderWidth = 200, kSliderHeight = 20;

// Presses in the middle of the smoothing slider of the window whose client
// area starts at (windowX, windowY) and releases far to its right.
void dragSliderToRightEnd(int windowX, int windowY);

}  // namespace UiTest
