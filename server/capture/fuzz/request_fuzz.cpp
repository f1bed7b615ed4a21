// libFuzzer target: arbitrary bytes from a client, read and dispatched by the
// real request loop (serveClient) over a socketpair. A fresh server per input
// keeps runs reproducible; a thread drains the replies so sends never block.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/capture/capture_server.h"
#include "server/capture/net.h"

namespace {

std::vector<std::string> jointNames() {
  std::vector<std::string> names;
  for (int i = 0; i < Rigstream::kJointCount; ++i) names.push_back("Joint" + std::to_string(i));
  return names;
}

Rigstream::UserSlots sampleFrame() {
  Rigstream::UserSlots frame{};
  for (auto& user : frame)
    for (auto& joint : user.joints) joint = {{100.0f, -200.0f, 2500.0f}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> names = jointNames();
  static const Rigstream::UserSlots frame = sampleFrame();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  Capture::Socket client(ends[0]), served(ends[1]);

  std::thread peer([&] {
    Capture::sendAll(client.get(), data, size);
    ::shutdown(client.get(), SHUT_WR);  // the server then reads end of stream (CMD_QUIT)
    char sink[16384];
    while (::recv(client.get(), sink, sizeof sink, 0) > 0) {
    }
  });
  Capture::CaptureServer server(Capture::kProgramName, names,
                                Capture::framesFromUsers([](Rigstream::UserSlots& out) { out = frame; }));
  Capture::serveClient(server, served.get());
  served.reset();  // the peer's drain loop ends
  peer.join();
  return 0;
}
