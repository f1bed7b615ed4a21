// The capture server inside the real skelcastServer process, on loopback:
// one session through every request kind, listening again after each client,
// one client at a time, the whole-request deadline, the bind failure line, AllowedClients, MAYA_IP_TYPE,
// and skelcastProbe streaming from it. Without ./skelcastServer.xml the
// server shows its start-up error box, but the capture thread still serves.
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "server/capture/net.h"
#include "server/capture/wire.h"
#include "tests/capture/loopback.h"
#include "tests/support/process.h"

using namespace std::chrono_literals;
using namespace Capture::Wire;
using namespace CaptureTest;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

// Counts whole lines equal to `line`, so text that merely contains it does not count. Each
// comparison adds 0 or 1.
size_t countLines(const std::string& text, const std::string& line) {
  std::istringstream lines(text);
  size_t count = 0;
  for (std::string l; std::getline(lines, l);) count += l == line;
  return count;
}

// skelcastServer in a scratch directory with [Setting] Host, Port and
// (optionally) AllowedClients; `env` adds NAME=value entries.
class ServerProcess {
 public:
  // `port` is declared before `address`, which is built from it. The host goes unchanged into both
  // the ini file and the expected address line, so "*" is looked for as "*:port".
  explicit ServerProcess(const std::string& host = "127.0.0.1", const std::string& allowed = "",
                         std::vector<std::string> env = {}, int fixedPort = 0)
      : port(fixedPort > 0 ? fixedPort : TestSupport::freeTcpPort()), address(host + ":" + std::to_string(port)) {
    std::string ini = "[Setting]\nHost=" + host + "\nPort=" + std::to_string(port) + "\n";
    // An empty list leaves the key out altogether, so the server runs with its default for
    // AllowedClients.
    if (!allowed.empty()) ini += "AllowedClients=" + allowed + "\n";
    dir.write("skelcastServer.ini", ini);
    process = TestSupport::startServer(dir, std::move(env));
  }
  // Waits until the address line has been printed `times` times (listening).
  bool listening(size_t times = 1, std::chrono::milliseconds timeout = 20s) {
    // The count covers all output since the process started, so callers pass the running total: 1
    // at start-up and one more after each client served. Waiting for it before connecting matters,
    // because the server has no listener while it serves a client.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (countLines(process->out(), address) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  size_t lines(const std::string& line) const { return countLines(process->out(), line); }

  // Members are destroyed in reverse order, so the process handle goes before the scratch
  // directory it was started in.
  ScratchDir dir;
  int port;
  std::string address;
  std::unique_ptr<ChildProcess> process;
};

// One process takes five connections in turn, and each block ends by waiting for the next address
// line. The counts at the end add up what all blocks did, so a new block must raise both the
// listening totals and those counts.
TEST(CaptureProcess, ServesOneClientAtATimeAndListensAgainAfterEach) {
  ServerProcess server;
  ASSERT_TRUE(server.listening()) << server.process->err();

  // CMD_DATA as the very first request of the process: no channels yet.
  {
    Capture::Socket c = connectTo(server.port);
    ASSERT_TRUE(c.valid());
    sendRequest(c.get(), CMD_DATA);
    EXPECT_TRUE(closedWithin(c.get(), 3000));
  }
  ASSERT_TRUE(server.listening(2)) << server.process->out();
  // The text for ENOENT, the error with which serveClient ends when data is asked for before a
  // channel list.
  EXPECT_NE(server.process->err().find("skelcastServer.exe: No such file or directory\n"), std::string::npos)
      << server.process->err();

  // A version the server does not speak.
  {
    Capture::Socket c = connectTo(server.port);
    sendRequest(c.get(), CMD_INIT, wordBytes(299));
    const auto reply = readReply(c.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, CMD_ERROR);
    EXPECT_EQ(reply->word(kErrorSeverityOffset), 3);
    EXPECT_EQ(reply->text(kErrorTextOffset, kErrorTextSize),
              "skelcastServer.exe: Protocol mismatch: client = 299, server = 300\n");
    EXPECT_TRUE(closedWithin(c.get(), 3000));
  }
  ASSERT_TRUE(server.listening(3));

  // A full session; meanwhile a second client is refused (no listener).
  {
    Capture::Socket c = connectTo(server.port);
    ASSERT_TRUE(c.valid());
    sendRequest(c.get(), CMD_INIT, wordBytes(300));
    // 16 bytes: the 8-byte header with code 2 and length 8, then the version 300 and a zero word.
    std::vector<uint8_t> init(16);
    ASSERT_EQ(Capture::receiveAll(c.get(), init.data(), init.size()), 16);
    EXPECT_EQ(init, (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 1, 0x2C, 0, 0, 0, 0}));
    // The attempt is refused rather than queued, which shows that the listening socket is closed
    // while a client is served.
    EXPECT_FALSE(connectTo(server.port).valid());

    sendRequest(c.get(), CMD_VER);
    auto reply = readReply(c.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.size(), 336u);
    EXPECT_EQ(reply->text(0, 64), "skelcastServer.exe");

    sendRequest(c.get(), CMD_INFO);
    reply = readReply(c.get());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), 12216u);
    // Record 0 describes no channel, so the first channel name is one record further on.
    EXPECT_EQ(reply->text(kInfoHeaderSize + kRecordSize + kRecordNameOffset, 32), "Head_POS");
    EXPECT_EQ(reply->text(kInfoHeaderSize + kRecordSize * 144 + kRecordNameOffset, 32), "FootRt3_ORI");
    EXPECT_EQ(reply->word(kInfoHeaderSize + kRecordValueCountOffset), 0);

    sendRequest(c.get(), CMD_DATA);
    reply = readReply(c.get());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.size(), 3168u);
    // No tracker: all-zero joints, whose orientation reads (0, 1, 0, 0).
    EXPECT_EQ(reply->value(28), 0.0f);
    // Offsets 28 and 32 are the first two floats of Head_ORI, w and x.
    EXPECT_EQ(reply->value(32), 1.0f);

    sendRequest(c.get(), CMD_INFO);
    reply = readReply(c.get());
    ASSERT_TRUE(reply);
    // The same word was 0 in the first list of this session; it is 792 now that CMD_DATA has
    // written values.
    EXPECT_EQ(reply->word(kInfoHeaderSize + kRecordValueCountOffset), 792);
    sendRequest(c.get(), CMD_CLOSE);
    EXPECT_TRUE(closedWithin(c.get(), 3000));
  }
  ASSERT_TRUE(server.listening(4));

  // A peer that vanishes in the middle of a header reads as CMD_QUIT.
  {
    Capture::Socket c = connectTo(server.port);
    // Two of the eight header bytes; the socket then closes at the end of the block.
    const uint8_t half[2] = {0, 0};
    Capture::sendAll(c.get(), half, sizeof half);
  }
  ASSERT_TRUE(server.listening(5));
  {
    Capture::Socket c = connectTo(server.port);
    sendRequest(c.get(), CMD_QUIT);
    EXPECT_TRUE(closedWithin(c.get(), 3000));
  }
  ASSERT_TRUE(server.listening(6));
  // The five connections are the early CMD_DATA, the wrong version, the full session, the half
  // header and the CMD_QUIT. CMD_INIT came from the second and third; CMD_QUIT is printed for the
  // last two, since the half header reads as one.
  EXPECT_EQ(server.lines("connected"), 5u);
  EXPECT_EQ(server.lines("CMD_INIT"), 2u);
  EXPECT_EQ(server.lines("CMD_INFO"), 2u);
  EXPECT_EQ(server.lines("CMD_CLOSE"), 1u);
  EXPECT_EQ(server.lines("CMD_QUIT"), 2u);
  EXPECT_TRUE(server.process->running());
}

TEST(CaptureProcess, ClientThatStopsReadingIsDroppedAndTheServerListensAgain) {
  ServerProcess server;
  ASSERT_TRUE(server.listening());
  // Built by hand instead of with connectTo, because the receive buffer has to be set before
  // connecting to limit the window from the start.
  Capture::Socket stuck(::socket(AF_INET, SOCK_STREAM, 0));
  const int small = 4096;  // bytes; the replies soon fill it
  ::setsockopt(stuck.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stuck.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // 2000 channel-list requests (16 KB) ask for 24 MB of replies that are never read.
  std::vector<uint8_t> requests;
  for (int i = 0; i < 2000; ++i) {
    // The code is a big-endian word, so CMD_INFO goes into its last byte; the length stays 0.
    const uint8_t info[kHeaderSize] = {0, 0, 0, CMD_INFO, 0, 0, 0, 0};
    requests.insert(requests.end(), info, info + kHeaderSize);
  }
  // The batch has to fit the send buffer at once. A blocking send could hang, since the server
  // stops reading requests while it is stuck writing a reply.
  ASSERT_EQ(::send(stuck.get(), requests.data(), requests.size(), MSG_DONTWAIT), static_cast<ssize_t>(requests.size()));

  // The send time-out ends the connection; the next client is served.
  ASSERT_TRUE(server.listening(2, 20s)) << server.process->err();
  // This is the text of EAGAIN, which a blocking send returns when its send time-out runs out.
  EXPECT_TRUE(server.process->waitForOutput("skelcastServer.exe: Resource temporarily unavailable\n", 1s, true))
      << server.process->err();
  Capture::Socket next = connectTo(server.port);
  ASSERT_TRUE(next.valid());
  sendRequest(next.get(), CMD_VER);
  const auto reply = readReply(next.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_VER);
}

TEST(CaptureProcess, RequestMustArriveWholeWithinItsDeadline) {
  ServerProcess server;
  ASSERT_TRUE(server.listening()) << server.process->err();
  std::vector<uint8_t> version(kHeaderSize);
  storeInt(version.data() + kHeaderCodeOffset, CMD_VER);

  // A request in pieces that arrive in good time is served as usual.
  {
    Capture::Socket c = connectTo(server.port);
    ASSERT_TRUE(c.valid());
    // Three bytes end inside the code word, so the server must keep them and join them to the
    // rest.
    ASSERT_EQ(Capture::sendAll(c.get(), version.data(), 3), 3);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(Capture::sendAll(c.get(), version.data() + 3, kHeaderSize - 3), static_cast<long>(kHeaderSize - 3));
    const auto reply = readReply(c.get());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, CMD_VER);
  }
  ASSERT_TRUE(server.listening(2)) << server.process->out();

  // A CMD_AUT request (136 bytes) one byte every 0.5 s would take 68 s; every
  // gap is shorter than the idle limit, so only the request's deadline (3 s
  // from its first byte) can end it.
  Capture::Socket trickler = connectTo(server.port);
  ASSERT_TRUE(trickler.valid());
  // Code and length are filled in and the identities stay zero, so the request is valid in
  // everything but its pace.
  std::vector<uint8_t> request(kHeaderSize + kAutRequestSize, 0);
  storeInt(request.data() + kHeaderCodeOffset, CMD_AUT);
  storeInt(request.data() + kHeaderLengthOffset, static_cast<int32_t>(kAutRequestSize));
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  // The wait serves as the pause between bytes and as the check for the server's answer. The loop
  // ends when something can be read, when a send fails, or when all 136 bytes are out; the last
  // case fails the test below.
  while (sent < request.size() && Capture::sendAll(trickler.get(), &request[sent], 1) == 1) {
    ++sent;
    if (Capture::waitReadable(trickler.get(), 500) == Capture::WaitResult::Readable) break;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(sent, request.size());
  // The bounds are loose around the 3 s deadline: 2.5 s rules out the one-second idle limit as the
  // cause, and 20 s is far below the 68 s the whole request would need.
  EXPECT_GE(elapsed, 2500ms);
  EXPECT_LT(elapsed, 20s);
  // The error reply has to be read before closedWithin, which would take its first byte as a sign
  // that the connection is still open.
  const auto reply = readReply(trickler.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_ERROR);
  EXPECT_EQ(reply->text(kErrorTextOffset, kErrorTextSize),
            "skelcastServer.exe: Request not complete within 3000 ms of its first byte");
  EXPECT_TRUE(closedWithin(trickler.get(), 3000));

  // The server is free again for the next client.
  ASSERT_TRUE(server.listening(3)) << server.process->err();
  Capture::Socket next = connectTo(server.port);
  ASSERT_TRUE(next.valid());
  sendRequest(next.get(), CMD_VER);
  const auto again = readReply(next.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, CMD_VER);
}

TEST(CaptureProcess, PortInUseGivesOneBindLineAndTheWindowStays) {
  // Another program holds 127.0.0.1:port before the server starts.
  Capture::Socket holder(::socket(AF_INET, SOCK_STREAM, 0));
  const int port = TestSupport::freeTcpPort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  // The port already held is passed as fixedPort. The test waits on standard error instead of
  // listening(), since the address line marks a successful start.
  ServerProcess server("127.0.0.1", "", {}, port);

  const std::string line =
      "skelcastServer.exe: bind 127.0.0.1:" + std::to_string(server.port) + ": Address already in use";
  ASSERT_TRUE(server.process->waitForOutput(line, 20s, true)) << server.process->err();
  EXPECT_EQ(countLines(server.process->err(), line), 1u);
  EXPECT_FALSE(TestSupport::waitForWindow("Skelcast server", 10s).empty());
  // Leaves time for a second attempt to print something before the checks for further bind lines.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server.process->running());
  // The search starts just behind the first matching line, so it also finds a later bind message
  // with different wording.
  EXPECT_EQ(server.process->err().find("bind", server.process->err().find(line) + line.size()), std::string::npos)
      << "more than one bind line: " << server.process->err();
}

TEST(CaptureProcess, AllowedClientsRefusesOtherPeers) {
  ServerProcess server("127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(server.listening());
  {
    Capture::Socket refused = connectTo(server.port, "127.0.0.1");
    ASSERT_TRUE(refused.valid());  // the kernel accepts; the server closes it at once
    sendRequest(refused.get(), CMD_VER);
    EXPECT_TRUE(closedWithin(refused.get(), 3000));
  }
  EXPECT_TRUE(server.process->waitForOutput("skelcastServer.exe: refused client 127.0.0.1:", 5s, true))
      << server.process->err();
  // The refused peer never reaches the point where "connected" is printed.
  EXPECT_EQ(server.lines("connected"), 0u);

  Capture::Socket allowed = connectTo(server.port, "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(allowed.valid());
  // All-zero identities are still answered with 1.
  std::vector<uint8_t> identities(kAutRequestSize, 0);
  sendRequest(allowed.get(), CMD_AUT, identities);
  const auto reply = readReply(allowed.get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_AUT);
  EXPECT_EQ(reply->word(0), 1);
}

TEST(CaptureProcess, MayaIpTypeChoosesTheAddressFamily) {
  struct Case {
    const char* value;
    bool v4, v6;
  };
  // The mixed spelling shows that case does not matter, and "ipv5" stands for an unknown value,
  // which leaves both families open.
  const Case cases[] = {{"IPV6", false, true}, {"ipv4", true, false}, {"ipv5", true, true}};
  for (const Case& c : cases) {
    // Host "*" leaves the address family to the variable. Both loopback addresses are allowed, so
    // a failed connection can only come from the family choice.
    ServerProcess server("*", "127.0.0.0/8,::1", {std::string("MAYA_IP_TYPE=") + c.value});
    ASSERT_TRUE(server.listening()) << server.process->err();
    // Each served connection is closed by CMD_QUIT before the next attempt.
    size_t listened = 1;
    for (const char* host : {"127.0.0.1", "::1"}) {
      const bool expected = std::string(host) == "::1" ? c.v6 : c.v4;
      Capture::Socket sock = connectTo(server.port, host);
      EXPECT_EQ(sock.valid(), expected) << "MAYA_IP_TYPE=" << c.value << ", " << host;
      if (sock.valid()) {
        sendRequest(sock.get(), CMD_QUIT);
        EXPECT_TRUE(closedWithin(sock.get(), 3000));
        ASSERT_TRUE(server.listening(++listened));
      }
    }
  }
}

TEST(CaptureProcess, ProbeStreamsCsvAndNamesFailures) {
  ServerProcess server;
  ASSERT_TRUE(server.listening());
  const std::string probe = TestSupport::binaryDir() + "/skelcastProbe";
  // Standard error is folded into the output and the shell appends the exit status, so one string
  // holds everything the probe printed.
  const std::string csv =
      TestSupport::runCommand(probe + " -q -n 5 -r 50 --csv - " + server.address + " 2>&1; echo status=$?");
  std::istringstream rows(csv);
  std::vector<std::string> lines;
  for (std::string l; std::getline(rows, l);) lines.push_back(l);
  // Seven lines: the column header, five samples for -n 5, and the status. Any extra message would
  // break the count.
  ASSERT_EQ(lines.size(), 7u) << csv;
  EXPECT_EQ(lines.back(), "status=0");
  const std::string& header = lines[0];
  EXPECT_EQ(header.rfind("time_s,Head_POS.x,Head_POS.y,Head_POS.z,Head_ORI.w,Head_ORI.x,Head_ORI.y,Head_ORI.z,", 0), 0u);
  // 72 is 24 joints x 3 slots. 216 position and 288 orientation values make 504 commas, since the
  // time column comes first without one.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), 72 * 3 + 72 * 4);
  EXPECT_EQ(lines[1].rfind("0.", 0), 0u);
  EXPECT_EQ(std::count(lines[5].begin(), lines[5].end(), ','), 72 * 3 + 72 * 4);
  // The next probe run would be refused if it started before the server listens again.
  ASSERT_TRUE(server.listening(2));

  // -p 299 makes the probe announce a version the server rejects; the server's own message has to
  // reach the user, along with exit status 5.
  const std::string mismatch = TestSupport::runCommand(probe + " -q -p 299 " + server.address + " 2>&1; echo status=$?");
  EXPECT_NE(mismatch.find("Protocol mismatch: client = 299, server = 300"), std::string::npos) << mismatch;
  EXPECT_NE(mismatch.find("status=5"), std::string::npos) << mismatch;

  // A fresh free port has no listener, so the connection itself fails. Its status, 2, differs from
  // that of a protocol error.
  const std::string refused =
      TestSupport::runCommand(probe + " 127.0.0.1:" + std::to_string(TestSupport::freeTcpPort()) + " 2>&1; echo status=$?");
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
  EXPECT_NE(refused.find("status=2"), std::string::npos) << refused;
}

}  // namespace
