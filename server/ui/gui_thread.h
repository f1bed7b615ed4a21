// Entry of the user-interface thread (started by the main function).
#pragma once

#include <cstdint>

namespace UI {

// Builds and shows the main window, then runs FLTK's event loop; returns the
// loop's result.
uint32_t guiThreadMain();

}  // namespace UI
