/*
 * Drives and inspects a real window through Xlib and xdotool. An XScreen holds one display
 * connection from construction to destruction; origin turns a window id into root coordinates,
 * which can then be passed to grab or to dragSliderToRightEnd. grab copies screen pixels into a
 * Shot that stays usable after the connection closes.
 */
#include "tests/ui/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/process.h"

namespace UiTest {

// The text header gives size and maximum value, then three raw bytes per pixel follow, row by row
// from the top. An unopenable path is skipped silently.
void Shot::savePpm(const std::string& path) const {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%d %d\n255\n", width_, height_);
  for (const Rgb& c : pixels_) {
    const unsigned char bytes[3] = {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                                    static_cast<unsigned char>(c.b)};
    std::fwrite(bytes, 1, 3, f);
  }
  std::fclose(f);
}

XScreen::XScreen() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("XOpenDisplay: cannot open the display in DISPLAY");
}

XScreen::~XScreen() { XCloseDisplay(display_); }

bool XScreen::origin(unsigned long window, int& x, int& y) {
  Window child = 0;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
  // Translating the window's own (0, 0) into root coordinates works however deeply a window
  // manager has nested it; 0 means the windows are on different screens.
  return XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child) != 0;
}

// Reads the root window, so the rectangle must lie wholly on the screen. A null image gives a Shot
// of black pixels.
Shot XScreen::grab(int x, int y, int width, int height) {
  Shot shot(width, height);
  XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      // The shifts expect red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x336699
      // becomes 51, 102, 153.
      shot.set(col, row, Rgb{static_cast<int>((p & image->red_mask) >> 16), static_cast<int>((p & image->green_mask) >> 8),
                             static_cast<int>(p & image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return shot;
}

void XScreen::requestClose(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(display_, window, False, NoEventMask, &event);
  // No reply is awaited, so without a flush the request could stay in Xlib's buffer.
  XFlush(display_);
}

void dragSliderToRightEnd(int windowX, int windowY) {
  // Several moves while the button is down, not one jump: on a loaded machine a
  // single motion event has been seen to leave the knob where the press put it.
  const std::string row = " " + std::to_string(windowY + kSliderY + kSliderHeight / 2);
  // With windowX 10 the press lands at 10 + 75 + 100 = 185, and the last move at 585, 300 pixels
  // past the slider's end.
  const auto column = [&](int sliderX) { return " mousemove " + std::to_string(windowX + kSliderX + sliderX) + row; };
  TestSupport::runCommand("xdotool" + column(kSliderWidth / 2) + " sleep 0.2 mousedown 1 sleep 0.2" +
                          column(kSliderWidth * 3 / 4) + " sleep 0.2" + column(kSliderWidth + 100) + " sleep 0.2" +
                          column(kSliderWidth + 300) + " sleep 0.2 mouseup 1 sleep 0.3 2>/dev/null");
}

}  // namespace UiTest
