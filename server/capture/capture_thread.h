// Entry of the capture-server thread (started by the main function).
#pragma once

namespace Rigstream {

// Serves capture clients one after another until no client connection can be
// obtained; then clears clientConnected and returns 0.
int serverThreadMain();

}  // namespace Rigstream
