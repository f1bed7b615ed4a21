// C_TrackWindow: the OpenGL view inside the main window. Once the tracker is
// ready its idle hook paces the UI thread (one tracking step, then one redraw,
// per turn of FLTK's loop); before that a timer looks at the tracker a few
// times a second and the loop otherwise sleeps until an event comes. It draws
// "waiting for tracker ..." until the tracker is ready, then the depth image,
// the skeletons and the server's status lines. UI thread only.
#pragma once

#include <FL/glut.H>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/ui/gl_display.h"

namespace UI {

// Status texts shown in the view, zero-terminated, fixed size (bytes include
// the terminator). Written and read on the UI thread only.
constexpr size_t kAddressTextSize = 32;  // host, cut to 31 characters
constexpr size_t kPortTextSize = 8;      // port in decimal, cut to 7 characters
constexpr size_t kClientStatusTextSize = 32;
extern char addressText[kAddressTextSize];            // set once by the main window
extern char portText[kPortTextSize];                  // set once by the main window
extern char clientStatusText[kClientStatusTextSize];  // after every frame; empty before the first

// Fills addressText and portText from the settings; longer values are cut to
// fit, never written past the end.
void setServerAddressTexts(const std::string& host, int32_t port);

class C_TrackWindow : public Fl_Glut_Window {
 public:
  C_TrackWindow(int x, int y, int w, int h);
  ~C_TrackWindow() override;  // stops the waiting timer, which points at the view

  // One-time set-up before the view is shown: makes the view GLUT's current
  // window, sets the display mode and starts the waiting timer, which
  // registers the idle hook once the tracker is ready.
  void initGl();

  // GLUT idle function, registered once the tracker is ready: one tracking
  // step (blocks for the next sensor frame), then a redraw request for the view.
  static void onIdle();

  // Seconds between looks at the tracker while it is not ready: at most 30 a
  // second, so waiting (a slow OpenNI start, or all the time a start-up error
  // box is open) costs next to nothing while tracking starts within a frame.
  static constexpr double kWaitingCheckSeconds = 1.0 / 30;

 protected:
  void draw() override;

 private:
  void drawWaiting();
  void drawStatusText();
  void updateClientStatus();
  // FLTK timer while the tracker is not ready (data: the view).
  static void onWaitingTick(void* view);
  // Asks for buffer swaps in step with the display, once the context exists.
  void requestSwapInterval();

  C_GlDisplay display;
  bool swapIntervalRequested = false;
};

}  // namespace UI
