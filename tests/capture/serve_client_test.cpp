// The request loop (serveClient) on a real loopback TCP connection, with
// fixed joint data: handshake bytes, reply layouts, the channel list and data
// payload, the idle rule and recording mode, and every kind of bad request.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "server/capture/capture_server.h"
#include "server/capture/protocol.h"
#include "server/capture/wire.h"
#include "server/core/skeleton.h"
#include "tests/capture/loopback.h"

using namespace Capture;
using namespace Capture::Wire;
using namespace CaptureTest;

namespace {

// The order fixes the channel ids. Each joint takes six ids in a row, position and orientation for
// each of three slots, so joint j in slot s has its position at 6j + 2s + 1 and its orientation
// one higher. Neck (j = 1, s = 0) starts at 7, and FootRt (j = 23, s = 2) ends at 144.
const std::vector<std::string> kNames = {"Head",    "Neck",        "Torso",    "Waist",      "CollarLf", "ShoulderLf",
                                         "ElbowLf", "WristLf",     "HandLf",   "FingertipLf", "CollarRt", "ShoulderRt",
                                         "ElbowRt", "WristRt",     "HandRt",   "FingertipRt", "HipLf",    "KneeLf",
                                         "AnkleLf", "FootLf",      "HipRt",    "KneeRt",      "AnkleRt",  "FootRt"};

// The 20 bytes are an id word, a count word and three floats; the 24 have a fourth float. 24
// joints x 132 give the 3168-byte data payload.
constexpr int kJointBlock = 132;  // bytes of data per joint: 3 x (position 20 + orientation 24)

// Runs serveClient on its own thread while the test body plays the client. A test calls connect(),
// talks through client(), and calls finish() for the return value. The one `server` object lives
// through all connections of a test, so channels and buffers left by one connection are there for
// the next.
class Serving : public ::testing::Test {
 protected:
  Serving()
      : server(kProgramName, kNames, framesFromUsers([this](Rigstream::UserSlots& out) {
          out = frame;
          ++copies;
        })) {
    std::vector<std::string> problems;
    server.access = AccessList::parse("127.0.0.0/8", problems);
  }
  ~Serving() override {
    // Reached with a live thread when a test returns early or never calls finish(). The client end
    // must close first: serveClient then sees the end of the stream and returns, whereas joining
    // first could wait forever on a recording connection.
    if (thread.joinable()) {
      pair.client.reset();
      thread.join();
    }
  }
  // Serves a fresh loopback connection on a thread, as runCaptureServer would.
  void connect() {
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // connection is joined first.
    if (thread.joinable()) finish();
    pair = loopbackPair();
    done = false;
    thread = std::thread([this] {
      result = serveClient(server, pair.server.get());
      // errno belongs to the thread, so it is saved here, before closing the socket can change it.
      errorAfter = errno;
      pair.server.reset();
      done = true;
    });
  }
  // The join makes the plain `result` and `errorAfter` written by the server thread visible to the
  // test. It needs a running or ended but unjoined thread, so call it once for each connect().
  int finish() {
    thread.join();
    return result;
  }
  int client() const { return pair.client.get(); }

  Rigstream::UserSlots frame{};  // set before connect(): the server thread reads it
  std::atomic<int> copies{0};    // user copies the server took
  CaptureServer server;
  LoopbackPair pair;
  std::thread thread;
  std::atomic<bool> done{false};
  int result = -99;
  int errorAfter = 0;
};

TEST_F(Serving, HandshakeAcceptsOnly300AndShortPayloadsReadAsZero) {
  struct Case {
    std::vector<uint8_t> payload;
    std::vector<uint8_t> expectedReply;  // whole message; empty: CMD_ERROR expected
    const char* errorText;
  };
  // 300 is 0x012C, hence the bytes 0, 0, 1, 0x2C. The order of the cases matters: the short
  // payloads come after complete ones on the same server, so stale bytes in its request buffer
  // would show up as a wrong client version.
  const Case cases[] = {
      {wordBytes(300), {0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 1, 0x2C, 0, 0, 0, 0}, nullptr},
      {{0, 0, 1, 0x2C, 9, 9}, {0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 1, 0x2C, 0, 0, 0, 0}, nullptr},  // extra bytes ignored
      {wordBytes(299), {}, "skelcastServer.exe: Protocol mismatch: client = 299, server = 300\n"},
      // After a CMD_INIT with 300, a short one must not reuse its bytes.
      {{}, {}, "skelcastServer.exe: Protocol mismatch: client = 0, server = 300\n"},
      {{0, 0}, {}, "skelcastServer.exe: Protocol mismatch: client = 0, server = 300\n"},
  };
  for (const Case& c : cases) {
    connect();
    sendRequest(client(), CMD_INIT, c.payload);
    if (!c.expectedReply.empty()) {
      // The reply is read raw rather than through readReply, so the header bytes are compared too.
      std::vector<uint8_t> bytes(c.expectedReply.size());
      ASSERT_EQ(receiveAll(client(), bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
      EXPECT_EQ(bytes, c.expectedReply);
      // An accepted handshake leaves the connection open, so the client has to end it; a mismatch
      // is closed by the server and returns -1.
      sendRequest(client(), CMD_CLOSE);
      EXPECT_EQ(finish(), 0);
    } else {
      const auto reply = readReply(client());
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->code, CMD_ERROR);
      ASSERT_EQ(reply->payload.size(), kErrorPayloadSize);
      EXPECT_EQ(reply->word(kErrorSeverityOffset), 3);
      EXPECT_EQ(reply->text(kErrorTextOffset, kErrorTextSize), c.errorText);
      EXPECT_TRUE(closedWithin(client(), 2000));
      EXPECT_EQ(finish(), -1);
    }
  }
}

TEST_F(Serving, VersionReplyLayout) {
  connect();
  sendRequest(client(), CMD_VER);
  const auto reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_VER);
  // 336 = 64 + 16 + 256, the three text fields checked below at offsets 0, 64 and 80.
  ASSERT_EQ(reply->payload.size(), 336u);
  EXPECT_EQ(reply->text(0, 64), "skelcastServer.exe");
  EXPECT_EQ(reply->text(64, 16), "1.0");
  EXPECT_EQ(reply->text(80, 256), "Skelcast Server 1.0");
  // Every byte behind a text is zero.
  for (size_t i = 18; i < 64; ++i) ASSERT_EQ(reply->payload[i], 0) << i;
  // The last text has 19 characters and starts at 80, so its padding starts at 99.
  for (size_t i = 80 + 19; i < 336; ++i) ASSERT_EQ(reply->payload[i], 0) << i;
}

TEST_F(Serving, ChannelListThenDataForAllThreeSlots) {
  // The quaternion holds the cosine and sine of half the angle: for 90 degrees that is 45, and
  // both are sqrt(0.5), about 0.7071. The order is w, x, y, z, so a turn about Z reads (h, 0, 0,
  // h).
  const float h = static_cast<float>(std::sqrt(0.5));
  // Slot 0 head: position, identity. Slot 1 head: +90 deg about Z. Slot 2 neck: no data (zeros).
  frame[0].joints[0] = {{10.0f, -20.5f, 3000.0f}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  frame[1].joints[0] = {{1, 2, 3}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  frame[2].joints[23] = {{-5, -6, -7}, {-1, 0, 0, 0, -1, 0, 0, 0, 1}};  // FootRt, 180 deg about Z

  connect();
  sendRequest(client(), CMD_INFO);
  auto info = readReply(client());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, CMD_INFO);
  ASSERT_EQ(info->payload.size(), 12216u);
  EXPECT_EQ(info->word(24), 524288);
  EXPECT_EQ(info->word(28), 1);
  // 145 records: 24 joints x 3 slots x 2 channels make 144, and record 0 comes before them.
  EXPECT_EQ(info->word(32), 145);
  const struct {
    int id;
    const char* name;
    int usage, count;
  } records[] = {{1, "Head_POS", 1, 3},  {2, "Head_ORI", 2, 4},  {3, "Head2_POS", 1, 3}, {4, "Head2_ORI", 2, 4},
                 {6, "Head3_ORI", 2, 4}, {7, "Neck_POS", 1, 3},  {144, "FootRt3_ORI", 2, 4}};
  for (const auto& r : records) {
    const size_t at = kInfoHeaderSize + kRecordSize * static_cast<size_t>(r.id);
    EXPECT_EQ(info->word(at + kRecordIdOffset), r.id);
    EXPECT_EQ(info->text(at + kRecordNameOffset, kRecordNameSize), r.name);
    EXPECT_EQ(info->word(at + kRecordUsageOffset), r.usage);
    EXPECT_EQ(info->word(at + kRecordValueCountOffset), r.count);
    // Each channel record points to the one after it, and -1 ends the chain at 144.
    EXPECT_EQ(info->word(at + kRecordNextMemberOffset), r.id == 144 ? -1 : r.id + 1);
  }
  const size_t header = kInfoHeaderSize;
  EXPECT_EQ(info->word(header + kRecordUsageOffset), 145);
  EXPECT_EQ(info->word(header + kRecordWord52Offset), 200);
  EXPECT_EQ(info->word(header + kRecordValueCountOffset), 0);  // W before the first value write

  sendRequest(client(), CMD_DATA);
  const auto data = readReply(client());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->code, CMD_DATA);
  ASSERT_EQ(data->payload.size(), 3168u);
  struct Expect {
    size_t offset;  // bytes into the data payload of the first value
    std::vector<float> values;
  };
  // Offsets follow from 44 bytes per slot: slot 2 of a joint starts at 88, its position values at
  // 88 + 8 = 96 and its orientation values at 88 + 20 + 8 = 116.
  const Expect expected[] = {
      {8, {10.0f, -20.5f, 3000.0f}},                 // Head_POS
      {28, {1, 0, 0, 0}},                            // Head_ORI: identity
      {52, {1, 2, 3}},                               // Head2_POS
      {72, {h, 0, 0, h}},                            // Head2_ORI: +90 deg about Z
      {116, {0, 1, 0, 0}},                           // Head3_ORI: all-zero matrix
      {kJointBlock + 8, {0, 0, 0}},                  // Neck_POS
      {23 * kJointBlock + 96, {-5, -6, -7}},         // FootRt3_POS
      {23 * kJointBlock + 116, {0, 0, 0, 1}},        // FootRt3_ORI: 180 deg about Z
  };
  for (const Expect& e : expected) {
    // The two words before the values are the channel id and the value count. The id only labels
    // failures here; the first and last ids are checked after the loop.
    const int id = data->word(e.offset - 8);
    EXPECT_EQ(data->word(e.offset - 4), static_cast<int>(e.values.size())) << "channel " << id;
    for (size_t v = 0; v < e.values.size(); ++v)
      EXPECT_NEAR(data->value(e.offset + 4 * v), e.values[v], 1e-6) << "channel " << id << " value " << v;
  }
  EXPECT_EQ(data->word(0), 1);
  // The final block is an orientation, 24 bytes long, so its id word sits 24 bytes before the end.
  EXPECT_EQ(data->word(3168 - 24), 144);

  // The next frame reaches the next reply (the request orders the write
  // before the server's copy).
  frame[0].joints[0] = {{11.0f, 0, 0}, {0, -1, 0, 1, 0, 0, 0, 0, 1}};
  sendRequest(client(), CMD_DATA);
  const auto next = readReply(client());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value(8), 11.0f);
  // Offsets 28 and 40 are w and z of Head_ORI, three floats apart. Both become h because slot 0
  // now has the 90 degree matrix.
  EXPECT_NEAR(next->value(28), h, 1e-6);
  EXPECT_NEAR(next->value(40), h, 1e-6);
  EXPECT_EQ(next->value(52), 1.0f);  // Head2_POS unchanged

  // W shows once values exist; a later connection lists the same channels.
  sendRequest(client(), CMD_CLOSE);
  EXPECT_EQ(finish(), 0);
  connect();
  sendRequest(client(), CMD_INFO);
  info = readReply(client());
  ASSERT_TRUE(info);
  ASSERT_EQ(info->payload.size(), 12216u);
  // 792 is 3168 / 4, the data payload counted in 32-bit words. The value outlives the connection
  // because `server` keeps it.
  EXPECT_EQ(info->word(header + kRecordValueCountOffset), 792);
  EXPECT_EQ(info->text(kInfoHeaderSize + kRecordSize * 144 + kRecordNameOffset, kRecordNameSize), "FootRt3_ORI");
}

TEST_F(Serving, DataBeforeAnyChannelListEndsTheConnectionAsAFailure) {
  connect();
  sendRequest(client(), CMD_DATA);
  // closedWithin is false if any byte arrives, so this also shows that no error reply is sent
  // before the close.
  EXPECT_TRUE(closedWithin(client(), 2000));
  EXPECT_EQ(finish(), -1);
  EXPECT_EQ(errorAfter, ENOENT);
}

TEST_F(Serving, UnknownCodeIsAnsweredAndTheConnectionStays) {
  connect();
  // The reply to the later CMD_VER is what proves that the connection stayed open. The fixture's
  // destructor closes it.
  sendRequest(client(), 12);
  auto reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_ERROR);
  EXPECT_EQ(reply->word(kErrorSeverityOffset), 3);
  EXPECT_EQ(reply->text(kErrorTextOffset, kErrorTextSize), "skelcastServer.exe: Unknown server command.");
  // A negative length reads no payload; the request is handled as usual.
  sendRequest(client(), CMD_VER, {}, -5);
  reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_VER);
}

TEST_F(Serving, OversizeLengthIsRefusedBeforeReadingAndTheConnectionCloses) {
  connect();
  // Only the header is sent, announcing 65537 bytes against a limit of 65536. A server that tried
  // to read the payload first would wait instead of replying.
  sendRequest(client(), CMD_VER, {}, kMaxRequestPayload + 1);
  const auto reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_ERROR);
  EXPECT_EQ(reply->word(kErrorSeverityOffset), 3);
  EXPECT_NE(reply->text(kErrorTextOffset, kErrorTextSize).find("65537"), std::string::npos);
  EXPECT_TRUE(closedWithin(client(), 2000));
  EXPECT_EQ(finish(), -1);
  EXPECT_EQ(errorAfter, EMSGSIZE);
  // Reading the server's buffer is sound here because finish() has joined its thread.
  EXPECT_LE(server.receive.requestPayload.size(), kLongestRequestLayout);  // nothing was allocated for it
}

TEST_F(Serving, ClientsThatLeaveEndTheConnectionNormally) {
  const std::vector<std::vector<uint8_t>> lastWords = {
      {0, 0, 0, 8, 0, 0, 0, 0},           // CMD_CLOSE
      {0, 0, 0, 9, 0, 0, 0, 0},           // CMD_QUIT
      {0, 0},                             // vanishes mid-header
      {0, 0, 0, 1, 0, 0, 0, 128, 'a'},    // vanishes mid-payload
  };
  for (const auto& bytes : lastWords) {
    connect();
    ASSERT_EQ(sendAll(client(), bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    ::shutdown(client(), SHUT_WR);
    EXPECT_TRUE(closedWithin(client(), 2000)) << "after " << bytes.size() << " bytes";
    EXPECT_EQ(finish(), 0) << "after " << bytes.size() << " bytes";
  }
}

TEST_F(Serving, SilentClientIsDroppedAfterOneSecondUnlessRecording) {
  connect();
  // The first wait must time out and the second must succeed, so the drop has to come between
  // roughly 0.7 and 2.2 seconds after the connection.
  EXPECT_FALSE(closedWithin(client(), 700));
  EXPECT_TRUE(closedWithin(client(), 1500));
  EXPECT_EQ(finish(), 0);

  connect();
  sendRequest(client(), CMD_INFO);
  ASSERT_TRUE(readReply(client()));
  // Taken after the channel list reply, so copies made for that request are not counted. The 2.5 s
  // of silence then hold two full idle seconds, hence at least 2 copies.
  const int before = copies;
  sendRequest(client(), START_RECORD);
  EXPECT_FALSE(closedWithin(client(), 2500));  // silent, but recording
  // Each idle second while recording published the joints.
  EXPECT_GE(copies - before, 2);
  // Stopping the recording brings the idle rule back, so the silent client is now dropped.
  sendRequest(client(), STOP_RECORD);
  EXPECT_TRUE(closedWithin(client(), 2000));
  EXPECT_EQ(finish(), 0);
}

TEST_F(Serving, AuthorizationFollowsAllowedClients) {
  std::vector<uint8_t> identities(kAutRequestSize, 0);
  std::memcpy(identities.data(), "user", 4);
  std::memcpy(identities.data() + 64, "maya", 4);
  connect();
  sendRequest(client(), CMD_AUT, identities);
  auto reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, CMD_AUT);
  ASSERT_EQ(reply->payload.size(), 4u);
  EXPECT_EQ(reply->word(0), 1);
  sendRequest(client(), CMD_CLOSE);
  EXPECT_EQ(finish(), 0);

  std::vector<std::string> problems;
  server.access = AccessList::parse("10.1.2.3", problems);
  connect();
  sendRequest(client(), CMD_AUT, {1, 2, 3});  // short: the rest reads as zeros
  reply = readReply(client());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->word(0), 0);
  EXPECT_TRUE(closedWithin(client(), 2000));
  // A refused authorization is answered with 0 and then closed, yet it counts as a normal end, not
  // as -1.
  EXPECT_EQ(finish(), 0);
}

TEST(ReportError, NegativeSocketPrintsOnlyOnStandardError) {
  ::testing::internal::CaptureStderr();
  errno = 0;
  // A null format selects the errno text, and errno 0 has its own wording. A socket of -1 leaves
  // standard error as the place where the message goes.
  EXPECT_EQ(reportError(-1, 3, "prefix", nullptr), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prefix: (errno = 0)\n");
  ::testing::internal::CaptureStderr();
  errno = ENOENT;
  reportError(-1, 4, "skelcastServer.exe", nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "skelcastServer.exe: No such file or directory\n");
  ::testing::internal::CaptureStderr();
  reportError(-1, 3, "p", "%s", std::string(400, 'x').c_str());
  // The cut applies to prefix and text together: "p: " takes 3 characters, which leaves 252 of the
  // 400.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "p: " + std::string(252, 'x') + "\n");  // cut to 255
}

}  // namespace
