// The OSC step the tracking loop pays per sensor frame: three tracked users,
// one bundle of 15 joint messages each, encoded by liblo and sent as three
// UDP datagrams to a loopback receiver. Target: under 0.1 ms per frame.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/osc/osc_sender.h"

namespace {

// A bound UDP socket that drains itself now and then, so the sends never
// meet a full receive buffer.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Sink() { close(fd_); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  void drain() {
    char buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Rigstream::UserSlots threeUsers() {
  Rigstream::UserSlots users{};
  for (size_t s = 0; s < users.size(); ++s)
    for (int j = 0; j < Rigstream::kJointCount; ++j) {
      auto& joint = users[s].joints[j];
      joint.position[0] = 100.0f * s + j;
      joint.position[1] = 10.0f * j;
      joint.position[2] = 2500.0f;
      const float a = 0.1f * j;
      const float r[9] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
      for (int k = 0; k < 9; ++k) joint.orientation[k] = r[k];
    }
  return users;
}

void BM_OscFrameThreeUsers(benchmark::State& state) {
  Sink sink;
  Osc::OscSender sender(sink.target(), 0, "bench");
  if (!sender.ok()) {
    state.SkipWithError(sender.error().c_str());
    return;
  }
  const Rigstream::UserSlots users = threeUsers();
  Rigstream::SlotStatuses status{};
  for (size_t s = 0; s < status.size(); ++s) status[s] = {static_cast<unsigned>(s + 1), true};
  double now = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    sender.sendFrame(users, status, now);
    now += 1.0 / 30;
    if (++frames % 32 == 0) {
      state.PauseTiming();
      sink.drain();
      state.ResumeTiming();
    }
  }
  state.counters["bundles"] = benchmark::Counter(double(sender.bundlesSent()));
  state.counters["failures"] = benchmark::Counter(double(sender.sendFailures()));
}

// The encoding alone (liblo builds and serialises one slot's bundle).
void BM_OscEncodeOneSlot(benchmark::State& state) {
  const Rigstream::UserSlots users = threeUsers();
  std::vector<uint8_t> buffer(Osc::kMaxBundleSize);
  for (auto _ : state)
    benchmark::DoNotOptimize(Osc::encodeSlotBundle(0, users[0], true, -1, buffer.data(), buffer.size()));
  state.counters["bytes"] = double(Osc::encodeSlotBundle(0, users[0], true, -1, buffer.data(), buffer.size()));
}

BENCHMARK(BM_OscFrameThreeUsers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OscEncodeOneSlot)->Unit(benchmark::kMicrosecond);

}  // namespace
