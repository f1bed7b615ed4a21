// skelcastServer: start-up order and the ways the process ends. The main
// thread builds the manager, reads the settings, starts the UI and capture
// threads, opens OpenNI, then waits for the UI thread.
#include <cstdio>
#include <new>

#include "server/capture/capture_thread.h"
#include "server/core/manager.h"
#include "server/core/platform.h"
#include "server/core/startup_error.h"
#include "server/ui/gui_thread.h"

namespace {
constexpr const char* kErrorCaption = "SkelcastServer Error";
constexpr int kStartupFailureStatus = -1;  // seen by the shell as 255
}

int main() {
  using Rigstream::C_RigstreamManager;
  std::string failure;
  try {
    C_RigstreamManager& manager = C_RigstreamManager::instance();
    manager.readSettings();
    Platform::initUiThreading();
    manager.guiThread = Platform::startThread([] { return static_cast<int>(UI::guiThreadMain()); });
    manager.serverThread = Platform::startThread([] { return Rigstream::serverThreadMain(); });
    manager.tracker.init();
    Platform::waitThread(manager.guiThread);
    return 0;
  } catch (const Rigstream::StartupError& error) {
    failure = error.what();
  } catch (const std::bad_alloc&) {
    failure = "Out of memory during start-up.";
  }
  std::fprintf(stderr, "%s: %s\n", kErrorCaption, failure.c_str());
  Platform::showMessageBox(kErrorCaption, failure);
  Platform::exitProcess(kStartupFailureStatus);
}
