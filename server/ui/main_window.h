// C_MainWindow: the server's only top-level window (650 x 515 px): the smoothing
// slider and the tracking view. Built, shown and served on the UI thread
// (guiThreadMain); closing it (close button or Escape) ends the process.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Value_Slider.H>
#include <FL/Fl_Window.H>

#include "server/ui/track_window.h"

namespace UI {

class C_MainWindow : public Fl_Window {
 public:
  C_MainWindow();
  ~C_MainWindow() override;
  C_MainWindow(const C_MainWindow&) = delete;
  C_MainWindow& operator=(const C_MainWindow&) = delete;

  // Shows the main window, then the tracking view.
  virtual void showAll();

  // Slider callback: once the tracker is ready, stores the value in the
  // settings and hands it to OpenNI; before that the change is ignored.
  static void onSmoothingChanged(Fl_Widget* slider, void* window);
  // Window callback (close button, Escape): ends the process with status 0;
  // the settings are written during exit.
  [[noreturn]] static void onClose(Fl_Widget* window, void* userData);

  // Children, owned by the window as FLTK group members.
  Fl_Box* smoothingLabel = nullptr;
  Fl_Value_Slider* smoothingSlider = nullptr;
  C_TrackWindow* trackWindow = nullptr;  // null until built
  bool showTrackWindow = true;
};

}  // namespace UI
