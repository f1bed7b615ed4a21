#include "server/ui/gui_thread.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include "server/core/platform.h"

namespace UI {

// Placeholder window until the main window lands.
uint32_t guiThreadMain() {
  Fl::lock();
  auto* window = new Fl_Window(650, 515, "Skelcast server");  // lives for the process
  window->end();
  window->show();
  Platform::setUiLoopRunning(true);
  int result = Fl::run();
  Platform::setUiLoopRunning(false);
  return static_cast<uint32_t>(result);
}

}  // namespace UI
