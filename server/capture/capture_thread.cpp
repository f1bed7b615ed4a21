#include "server/capture/capture_thread.h"

#include "server/core/manager.h"

namespace Rigstream {

// Placeholder until the request loop lands: no client can be obtained.
int serverThreadMain() {
  C_RigstreamManager::instance().clientConnected = false;
  return 0;
}

}  // namespace Rigstream
