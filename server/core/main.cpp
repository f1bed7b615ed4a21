// skelcastServer: start-up order and the ways the process ends. The main
// thread builds the manager, reads the settings, starts the UI and capture
// threads, opens OpenNI, then waits for the UI thread.
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

#include "server/capture/capture_thread.h"
#include "server/core/manager.h"
#include "server/core/platform.h"
#include "server/core/startup_error.h"
#include "server/osc/osc_sender.h"
#include "server/ui/gui_thread.h"

namespace {
constexpr const char* kErrorCaption = "SkelcastServer Error";
constexpr int kStartupFailureStatus = -1;  // seen by the shell as 255
constexpr const char* kProgram = "skelcastServer";

// OSC output when the settings ask for it. Lives until exit processing; the
// UI thread, its only user, has stopped tracking by then.
std::unique_ptr<Osc::OscSender> oscSender;

void startOsc(Rigstream::C_RigstreamManager& manager) {
  const Rigstream::ServerSettings& settings = manager.settings;
  if (settings.oscTarget.empty()) return;
  auto sender = std::make_unique<Osc::OscSender>(settings.oscTarget, settings.oscRate, kProgram);
  if (!sender->ok()) {
    std::fprintf(stderr, "%s: %s; OSC output is off\n", kProgram, sender->error().c_str());
    return;
  }
  std::printf("OSC to %s\n", settings.oscTarget.c_str());
  std::fflush(stdout);
  oscSender = std::move(sender);
  manager.frameListener = [](const Rigstream::UserSlots& users, const Rigstream::SlotStatuses& status) {
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    oscSender->sendFrame(users, status, now);
  };
}
}  // namespace

int main() {
  using Rigstream::C_RigstreamManager;
  std::string failure;
  try {
    C_RigstreamManager& manager = C_RigstreamManager::instance();
    manager.readSettings();
    startOsc(manager);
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
