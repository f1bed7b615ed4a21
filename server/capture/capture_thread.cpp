/*
 * Runs the cycle of listening, accepting one client and serving it, for as long as clients can be
 * obtained. One CaptureServer is used for all cycles, so its channels and data buffer carry over
 * from client to client, while the address and access rules are rebuilt from the settings each
 * time. The manager's clientConnected flag is true only around serveClient.
 */
#include "server/capture/capture_thread.h"

#include <cstdio>
#include <string>
#include <vector>

#include "server/capture/capture_server.h"
#include "server/capture/endpoint.h"
#include "server/core/manager.h"

namespace Rigstream {

void runCaptureServer(Capture::CaptureServer& server) {
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  const char* name = server.name.c_str();
  std::string reportedAccessText;
  for (;;) {
    server.listenAddress = manager.settings.host + ":" + std::to_string(manager.settings.port);
    // Names are resolved afresh each cycle; unusable entries are reported once.
    std::vector<std::string> problems;
    server.access = Capture::AccessList::parse(manager.settings.allowedClients, problems);
    // Remembers the setting text whose problems were printed, so an unchanged text stays quiet in
    // later cycles and an edited one is reported again. A text that was fine at first is still
    // reported when one of its names later stops resolving.
    if (!problems.empty() && reportedAccessText != manager.settings.allowedClients) {
      for (const std::string& problem : problems) std::fprintf(stderr, "%s: %s (ignored)\n", name, problem.c_str());
      reportedAccessText = manager.settings.allowedClients;
    }

    // The address line is printed once the listeners are up, so a client
    // that waits for it can connect at once.
    Capture::Listener listener;
    std::string failure;
    const bool listening = Capture::openTcpEndpoint(server.listenAddress, listener, failure);
    std::printf("%s\n", server.listenAddress.c_str());
    std::fflush(stdout);
    manager.clientConnected = false;
    int client = -1;
    if (listening) client = Capture::acceptClient(listener, server.access, name, failure);
    if (client < 0) {
      if (failure.empty())
        Capture::reportError(-1, Capture::Wire::kSeverityFatal, name, nullptr);
      else
        Capture::reportError(-1, Capture::Wire::kSeverityFatal, name, "%s", failure.c_str());
      return;
    }
    Capture::Socket connection(client);
    manager.clientConnected = true;
    std::printf("connected\n");
    std::fflush(stdout);
    // A failed client costs only its own connection: the error is reported and the cycle goes on.
    if (Capture::serveClient(server, connection.get()) < 0)
      Capture::reportError(-1, Capture::Wire::kSeverityFatal, name, nullptr);
    connection.reset();
    manager.clientConnected = false;
  }
}

int serverThreadMain() {
  C_RigstreamManager& manager = C_RigstreamManager::instance();
  // The joint names are copied here once, so later changes to the manager's list do not reach the
  // channels.
  Capture::CaptureServer server(Capture::kProgramName, manager.jointNames,
                                [&manager](uint64_t known, Capture::ServedFrame& out) {
                                  return manager.copyServedFrame(known, out);
                                });
  runCaptureServer(server);
  manager.clientConnected = false;
  return 0;
}

}  // namespace Rigstream
