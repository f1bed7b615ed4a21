#include "server/ui/main_window.h"

#include "server/core/manager.h"

namespace UI {
namespace {

// Fixed window size in pixels: the 640 x 480 view plus a 5 px margin left,
// right and below and a 30 px strip above for the slider row.
constexpr int kWindowWidth = 650;
constexpr int kWindowHeight = 515;
constexpr int kViewX = 5;
constexpr int kViewY = 30;

// OpenNI's smoothing factor is kept strictly inside 0..1.
constexpr double kSmoothingMin = 0.01;
constexpr double kSmoothingMax = 0.99;
constexpr double kSmoothingStep = 0.01;

}  // namespace

C_MainWindow::C_MainWindow() : Fl_Window(kWindowWidth, kWindowHeight) {
  auto& settings = Rigstream::C_RigstreamManager::instance().settings;
  label("Skelcast server");
  iconlabel("GUI");
  // Replaces the default hide-on-close; FLTK also calls it for Escape.
  callback(onClose, this);
  begin();

  smoothingLabel = new Fl_Box(5, 5, 70, 20, "smoothing");
  smoothingLabel->box(FL_FLAT_BOX);

  smoothingSlider = new Fl_Value_Slider(75, 5, 200, 20);
  smoothingSlider->type(FL_HOR_SLIDER);
  smoothingSlider->bounds(kSmoothingMin, kSmoothingMax);
  smoothingSlider->step(kSmoothingStep);
  smoothingSlider->value(static_cast<double>(settings.smoothing));
  smoothingSlider->callback(onSmoothingChanged, this);
  // Every change counts, also while dragging or stepping with the keys.
  smoothingSlider->when(FL_WHEN_CHANGED);

  setServerAddressTexts(settings.host, settings.port);

  if (showTrackWindow) {
    trackWindow = new C_TrackWindow(kViewX, kViewY, settings.depthWidth, settings.depthHeight);
    trackWindow->initGl();
  }
  end();
}

C_MainWindow::~C_MainWindow() {
  // The view is a child, so the group would delete it too; take it out first
  // so it is deleted exactly once, here.
  if (trackWindow != nullptr) {
    remove(trackWindow);
    delete trackWindow;
    trackWindow = nullptr;
  }
}

void C_MainWindow::showAll() {
  show();
  if (showTrackWindow && trackWindow != nullptr) trackWindow->show();
}

void C_MainWindow::onSmoothingChanged(Fl_Widget* slider, void*) {
  auto& manager = Rigstream::C_RigstreamManager::instance();
  if (!manager.tracker.ready.load()) return;
  const float smoothing = static_cast<float>(static_cast<Fl_Value_Slider*>(slider)->value());
  manager.settings.smoothing = smoothing;
  manager.tracker.userGenerator.GetSkeletonCap().SetSmoothing(smoothing);
}

void C_MainWindow::onClose(Fl_Widget*, void*) {
  Rigstream::C_RigstreamManager::instance().shutdown();
}

}  // namespace UI
