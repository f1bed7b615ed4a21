// Entry of the capture-server thread (started by the main function) and its
// listening cycle. Reads the manager's host, port, AllowedClients, joint names
// and user slots; writes its clientConnected flag.
#pragma once

namespace Capture {
class CaptureServer;
}

namespace Rigstream {

// Serves capture clients one after another until no client connection can be
// obtained; then clears clientConnected and returns 0.
int serverThreadMain();

// The endless listening cycle: listen on settings.host:settings.port (read
// afresh each cycle), accept one permitted client, serve it, start over.
// Returns only when listening or accepting fails (a line on standard error).
void runCaptureServer(Capture::CaptureServer& server);

}  // namespace Rigstream
