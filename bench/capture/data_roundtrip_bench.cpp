// CMD_DATA round trips per second on loopback, one client: the real request
// loop (serveClient with 144 channels, frames published in wire form) side by
// side with a minimal server that answers the same 8-byte request with the
// same 3176 bytes prepared in advance — the limit of this machine's
// loopback. Also counts heap allocations per CMD_DATA (target: zero).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include "heap_counter.h"
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/capture/capture_server.h"
#include "server/capture/net.h"
#include "server/capture/wire.h"

using namespace Capture;
using namespace Capture::Wire;

namespace {

constexpr size_t kReplySize = kHeaderSize + kServedDataSize;  // 3176 bytes

struct Pair {
  Socket client, server;
};

Pair loopbackPair() {
  Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener.get(), 1);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  Pair pair;
  pair.client = Socket(::socket(AF_INET, SOCK_STREAM, 0));
  ::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  pair.server = Socket(::accept(listener.get(), nullptr, nullptr));
  const int on = 1;
  // Both ends as the real endpoint and the host's client set them.
  ::setsockopt(pair.server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(pair.client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return pair;
}

uint8_t gRequest[kHeaderSize];

// The client side, identical for both servers: one request, one whole reply.
void roundTrips(benchmark::State& state, int sock) {
  storeInt(gRequest + kHeaderCodeOffset, CMD_DATA);
  storeInt(gRequest + kHeaderLengthOffset, 0);
  std::vector<uint8_t> reply(kReplySize);
  const long before = BenchSupport::heapAllocations();
  for (auto _ : state) {
    sendAll(sock, gRequest, sizeof gRequest);
    if (receiveAll(sock, reply.data(), reply.size()) != static_cast<long>(kReplySize)) {
      state.SkipWithError("short reply");
      break;
    }
  }
  const long allocations = BenchSupport::heapAllocations() - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

void BM_MinimalServer(benchmark::State& state) {
  Pair pair = loopbackPair();
  std::vector<uint8_t> prepared(kReplySize, 0);
  storeInt(&prepared[kHeaderCodeOffset], CMD_DATA);
  storeInt(&prepared[kHeaderLengthOffset], static_cast<int32_t>(kServedDataSize));
  std::thread server([&] {
    uint8_t request[kHeaderSize];
    while (receiveAll(pair.server.get(), request, sizeof request) == static_cast<long>(kHeaderSize))
      if (sendAll(pair.server.get(), prepared.data(), prepared.size()) <= 0) break;
  });
  roundTrips(state, pair.client.get());
  ::shutdown(pair.client.get(), SHUT_WR);
  server.join();
}

// Frames as the tracking step publishes them: converted when they arrive, by
// the publisher, and handed out under a lock with their number. `changing`:
// every request finds a new frame (two prepared frames take turns, so the
// values really differ); otherwise the first frame stays.
class Publisher {
 public:
  explicit Publisher(bool changing) : changing_(changing) {
    Rigstream::UserSlots users{};
    for (int f = 0; f < 2; ++f) {
      for (auto& user : users)
        for (auto& joint : user.joints) joint = {{100.0f + f, 200.0f, 2000.0f}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
      encodeFrame(users, prepared_[f]);
    }
  }
  FrameSource source() {
    return [this](uint64_t known, ServedFrame& out) {
      if (changing_) number_.fetch_add(1, std::memory_order_release);  // the next sensor frame is in
      const uint64_t number = number_.load(std::memory_order_acquire);
      if (number == known) return false;
      std::lock_guard<std::mutex> guard(lock_);
      out = prepared_[number % 2];
      out.number = number;
      return true;
    };
  }

 private:
  bool changing_;
  ServedFrame prepared_[2];
  std::mutex lock_;
  std::atomic<uint64_t> number_{1};
};

// Argument 1: a new sensor frame for every request (its 144 channel values
// copied into the data buffer); 0: the frame stays (the sensor delivers ~30
// frames/s, a client may poll faster), so the buffer goes out as it is.
void BM_CaptureServer(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  Pair pair = loopbackPair();
  std::vector<std::string> names;
  for (int i = 0; i < Rigstream::kJointCount; ++i) names.push_back("Joint" + std::to_string(i));
  Publisher publisher(changing);
  CaptureServer server(kProgramName, names, publisher.source());
  std::thread serving([&] { serveClient(server, pair.server.get()); });

  // Channels first, as every client does; the first CMD_DATA builds the buffer.
  uint8_t info[kHeaderSize] = {0, 0, 0, CMD_INFO, 0, 0, 0, 0};
  sendAll(pair.client.get(), info, sizeof info);
  std::vector<uint8_t> infoReply(kHeaderSize + kServedInfoSize);
  receiveAll(pair.client.get(), infoReply.data(), infoReply.size());
  uint8_t data[kHeaderSize] = {0, 0, 0, CMD_DATA, 0, 0, 0, 0};
  sendAll(pair.client.get(), data, sizeof data);
  std::vector<uint8_t> dataReply(kReplySize);
  receiveAll(pair.client.get(), dataReply.data(), dataReply.size());
  roundTrips(state, pair.client.get());
  ::shutdown(pair.client.get(), SHUT_WR);
  serving.join();
}

// The per-request work without sockets. Argument 1: a new frame for every
// request, the worst case; 0: the same frame again.
void BM_PublishUsers(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  std::vector<std::string> names;
  for (int i = 0; i < Rigstream::kJointCount; ++i) names.push_back("Joint" + std::to_string(i));
  Publisher publisher(changing);
  CaptureServer server(kProgramName, names, publisher.source());
  createJointChannels(server);
  publishUsers(server);
  for (auto _ : state) {
    publishUsers(server);
    benchmark::DoNotOptimize(server.table.data().data());
  }
}

// The publisher's side, once per sensor frame on the tracking thread: the
// conversion of all 72 joints into wire form.
void BM_EncodeFrame(benchmark::State& state) {
  Rigstream::UserSlots users{};
  for (auto& user : users)
    for (auto& joint : user.joints) joint = {{100.0f, 200.0f, 2000.0f}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  ServedFrame frame;
  for (auto _ : state) {
    users[0].joints[0].position[0] += 1.0f;
    encodeFrame(users, frame);
    benchmark::DoNotOptimize(&frame);
  }
}

}  // namespace

BENCHMARK(BM_PublishUsers)->Arg(1)->Arg(0);
BENCHMARK(BM_EncodeFrame);

// Loopback timings on a shared machine drift; compare the means of several
// repetitions, best run with --benchmark_enable_random_interleaving=true.
BENCHMARK(BM_MinimalServer)->UseRealTime()->MinTime(1.0)->Repetitions(6);
BENCHMARK(BM_CaptureServer)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->Repetitions(6);

BENCHMARK_MAIN();
