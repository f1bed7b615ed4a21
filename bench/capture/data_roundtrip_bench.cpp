// CMD_DATA round trips per second on loopback, one client: the real request
// loop (serveClient with 144 channels and a user copy per request) side by
// side with a minimal server that answers the same 8-byte request with the
// same 3176 bytes prepared in advance — the limit of this machine's
// loopback. Also counts heap allocations per CMD_DATA (target: zero).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "server/capture/capture_server.h"
#include "server/capture/net.h"
#include "server/capture/wire.h"

using namespace Capture;
using namespace Capture::Wire;

// Every heap allocation of the process goes through malloc (operator new in
// libstdc++ included); counting here catches both.
static std::atomic<long> gAllocations{0};
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}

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
  const long before = gAllocations.load();
  for (auto _ : state) {
    sendAll(sock, gRequest, sizeof gRequest);
    if (receiveAll(sock, reply.data(), reply.size()) != static_cast<long>(kReplySize)) {
      state.SkipWithError("short reply");
      break;
    }
  }
  const long allocations = gAllocations.load() - before;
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

// Argument 1: a new sensor frame for every request (all 72 joints converted
// again); 0: the frame stays (the sensor delivers ~30 frames/s, a client may
// poll faster), so only the user copy and a comparison are done.
void BM_CaptureServer(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  Pair pair = loopbackPair();
  std::vector<std::string> names;
  for (int i = 0; i < Rigstream::kJointCount; ++i) names.push_back("Joint" + std::to_string(i));
  Rigstream::UserSlots frame{};
  for (auto& user : frame)
    for (auto& joint : user.joints) joint = {{100.0f, 200.0f, 2000.0f}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  CaptureServer server(kProgramName, names, [&frame, changing](Rigstream::UserSlots& out) {
    if (changing)
      for (auto& user : frame)
        for (auto& joint : user.joints) joint.position[0] += 1.0f;
    out = frame;
  });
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

// The per-request work without sockets: user copy and 144 value writes.
// Argument 1: every joint changes between requests (a new sensor frame for
// each request, the worst case); 0: the same frame again.
void BM_PublishUsers(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  std::vector<std::string> names;
  for (int i = 0; i < Rigstream::kJointCount; ++i) names.push_back("Joint" + std::to_string(i));
  Rigstream::UserSlots frame{};
  for (auto& user : frame)
    for (auto& joint : user.joints) joint = {{100.0f, 200.0f, 2000.0f}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  CaptureServer server(kProgramName, names, [&frame, changing](Rigstream::UserSlots& out) {
    if (changing)
      for (auto& user : frame)
        for (auto& joint : user.joints) joint.position[0] += 1.0f;
    out = frame;
  });
  createJointChannels(server);
  publishUsers(server);
  for (auto _ : state) {
    publishUsers(server);
    benchmark::DoNotOptimize(server.table.data().data());
  }
}

}  // namespace

BENCHMARK(BM_PublishUsers)->Arg(1)->Arg(0);

// Loopback timings on a shared machine drift; compare the means of several
// repetitions, best run with --benchmark_enable_random_interleaving=true.
BENCHMARK(BM_MinimalServer)->UseRealTime()->MinTime(1.0)->Repetitions(6);
BENCHMARK(BM_CaptureServer)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0)->Repetitions(6);

BENCHMARK_MAIN();
