#include "server/ui/gui_thread.h"

#include <FL/Fl.H>

#include "server/core/platform.h"
#include "server/ui/main_window.h"

namespace UI {

uint32_t guiThreadMain() {
  // Other threads post work (the start-up error box) to this thread via
  // Fl::awake; that needs FLTK's lock held by the thread running the loop.
  Fl::lock();
  auto* window = new C_MainWindow();  // lives for the process; never deleted
  window->showAll();
  Platform::setUiLoopRunning(true);
  const int result = Fl::run();
  Platform::setUiLoopRunning(false);
  return static_cast<uint32_t>(result);
}

}  // namespace UI
