// The capture server's data model without sockets: byte order, the channel
// table's records and data buffer, quaternion normalisation, the matrix to
// quaternion conversion, address splitting and the AllowedClients rules.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "server/capture/access.h"
#include "server/capture/capture_server.h"
#include "server/capture/channel_table.h"
#include "server/capture/net.h"
#include "server/capture/wire.h"

using namespace Capture;
using namespace Capture::Wire;

namespace {

// Pins the exact bytes, error numbers and decisions that the capture server's building blocks
// produce. The table tests create channels, write values with setChannelValues() and read the raw
// payloads back through buildInfo() and data(), so they cover layout and conversion together.
// Small helpers prepare the rest: recordWords() picks fields out of a record, matrixOf() builds
// input for the matrix conversion and addressOf() turns text into a peer address. Each table test
// uses fresh tables, because a table that has taken values refuses further channels.
TEST(Wire, WordsAreBigEndian) {
  uint8_t bytes[4];
  storeInt(bytes, 300);
  // 300 is 1 * 256 + 44, so the low bytes are 0x01 and 0x2C, most significant first.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x2C}));
  storeInt(bytes, -1);
  EXPECT_EQ(loadInt(bytes), -1);
  storeFloat(bytes, 1.0f);
  // The IEEE 754 single precision pattern of 1.0 is 0x3F800000.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ(loadFloat(bytes), 1.0f);
}

// Words at record offsets 0, 4, 8, 12, 48, 52, 56 of record `id` in a CMD_INFO payload.
std::vector<int32_t> recordWords(const std::vector<uint8_t>& info, int id) {
  // The result reads: id, owner, first member, next member, usage, word 52, value count.
  std::vector<int32_t> words;
  for (size_t offset : {kRecordIdOffset, kRecordOwnerOffset, kRecordFirstMemberOffset, kRecordNextMemberOffset,
                        kRecordUsageOffset, kRecordWord52Offset, kRecordValueCountOffset})
    words.push_back(loadInt(&info[kInfoHeaderSize + kRecordSize * id + offset]));
  return words;
}

TEST(ChannelTable, TwoChannelsGiveThreeRecordsAndA44ByteDataPayload) {
  ChannelTable table;
  const ChannelRef position = table.createChannel("P", USAGE_POSITION, 3);
  const ChannelRef orientation = table.createChannel("Q", USAGE_ORIENTATION, 4);
  std::vector<uint8_t> info;
  table.buildInfo(info, 0, 0, 0, 524288, 1);
  ASSERT_EQ(info.size(), kInfoHeaderSize + 3 * kRecordSize);
  EXPECT_EQ(loadInt(&info[kInfoRecordCountOffset]), 3);
  // Record 0 is the root that owns the channels: no owner, first member 1, no sibling. Its last
  // word counts data words rather than values and is 0 until something is written.
  EXPECT_EQ(recordWords(info, 0), (std::vector<int32_t>{0, -1, 1, -1, 3, 200, 0}));
  // The channels form a list through their next member: the root leads to 1, 1 leads to 2, and 2
  // ends it with -1.
  EXPECT_EQ(recordWords(info, 1), (std::vector<int32_t>{1, 0, -1, 2, 1, 0, 3}));
  EXPECT_EQ(recordWords(info, 2), (std::vector<int32_t>{2, 0, -1, -1, 2, 0, 4}));

  const float p[3] = {1.5f, -2.0f, 3.0f};
  const float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  ASSERT_EQ(table.setChannelValues(position, p), 0);
  ASSERT_EQ(table.setChannelValues(orientation, q), 0);
  table.buildInfo(info, 0, 0, 0, 524288, 1);
  // Each entry has an id, a count and its values: (2 + 3) + (2 + 4) = 11 words, which makes the 44
  // bytes below.
  EXPECT_EQ(recordWords(info, 0)[6], 11);  // W after the first write
  const std::vector<uint8_t>& data = table.data();
  ASSERT_EQ(data.size(), 44u);
  EXPECT_EQ(loadInt(&data[0]), 1);
  EXPECT_EQ(loadInt(&data[4]), 3);
  EXPECT_EQ(loadFloat(&data[8]), 1.5f);
  EXPECT_EQ(loadFloat(&data[16]), 3.0f);
  // The second entry starts after 5 words of 4 bytes. Its values begin at byte 28, so byte 40
  // holds the fourth.
  EXPECT_EQ(loadInt(&data[20]), 2);
  EXPECT_EQ(loadInt(&data[24]), 4);
  EXPECT_EQ(loadFloat(&data[40]), 1.0f);
}

// Writing to an orientation channel normalises the values, so the stored bytes are compared and
// not a return value. For example, (3, 0, 4, 0) has length 5 and becomes (0.6, 0, 0.8, 0).
TEST(ChannelTable, QuaternionsAreNormalised) {
  struct Case {
    float in[4];
    float out[4];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {1, 0, 0, 0}},        // too short to normalise: identity
      {{0, 2, 0, 0}, {0, 1, 0, 0}},
      {{1e-9f, 0, 0, 0}, {1, 0, 0, 0}},    // below 1e-8
      {{3, 0, 4, 0}, {0.6f, 0, 0.8f, 0}},
      {{-1, 1, -1, 1}, {-0.5f, 0.5f, -0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    ChannelTable table;
    const ChannelRef channel = table.createChannel("Q", USAGE_ORIENTATION, 4);
    ASSERT_EQ(table.setChannelValues(channel, c.in), 0);
    // The first 8 bytes of the entry are the channel id and the value count.
    for (int v = 0; v < 4; ++v)
      EXPECT_FLOAT_EQ(loadFloat(&table.data()[8 + 4 * v]), c.out[v]) << "input " << c.in[0] << "," << c.in[1] << ","
                                                                     << c.in[2] << "," << c.in[3] << " component " << v;
  }
}

TEST(ChannelTable, ErrorNumbers) {
  ChannelTable table;
  // Cleared so that a value left over from earlier calls cannot satisfy the checks.
  errno = 0;
  EXPECT_EQ(table.sendData(-1), -1);
  // ENOENT rather than a complaint about descriptor -1 shows that the empty table is noticed
  // first.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(table.sendInfo(-1, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);

  const ChannelRef channel = table.createChannel("P", USAGE_POSITION, 3);
  const ChannelRef empty = table.createChannel("Nothing", USAGE_POSITION, 0);
  EXPECT_EQ(table.sendData(-1), -1);
  // Channels now exist but hold no values yet, and the error changes accordingly.
  EXPECT_EQ(errno, EINVAL);

  const float p[3] = {1, 2, 3};
  EXPECT_EQ(table.setChannelValues(ChannelRef{}, p), 0);  // missing channel: nothing
  EXPECT_EQ(table.setChannelValues(channel, nullptr), 0);  // missing values: nothing
  EXPECT_EQ(table.setChannelValues(channel, p), 0);
  EXPECT_EQ(table.setChannelValues(empty, p), -1);
  EXPECT_EQ(errno, EISDIR);
  // The layout is fixed once values have been written, so a late channel gives an empty reference.
  EXPECT_FALSE(table.createChannel("Late", USAGE_POSITION, 3));
  EXPECT_EQ(errno, EBUSY);
  // The root, "P" and "Nothing"; the refused "Late" leaves no record.
  EXPECT_EQ(table.recordCount(), 3);
  // Id, count and three values of "P".
  EXPECT_EQ(table.wordCount(), 5);  // the value-less channel has no entry
}

TEST(ChannelTable, NamesAreCutTo32BytesWithoutTerminator) {
  ChannelTable table;
  const std::string exact(32, 'a');
  table.createChannel(exact, USAGE_POSITION, 3);
  table.createChannel(exact + "bcdef", USAGE_POSITION, 3);
  std::vector<uint8_t> info;
  table.buildInfo(info, 0, 0, 0, 0, 0);
  // Record 0 is the root, so the two channels are 1 and 2.
  for (int id : {1, 2}) {
    const uint8_t* name = &info[kInfoHeaderSize + kRecordSize * id + kRecordNameOffset];
    // The length is passed explicitly because a full name field has no zero byte to stop at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), kRecordNameSize), exact);
  }
}

TEST(ChannelTable, TimingValuesSplitIntoSecondsAndMicroseconds) {
  ChannelTable table;
  table.createChannel("P", USAGE_POSITION, 3);
  std::vector<uint8_t> info;
  table.buildInfo(info, 1.5f, -1.5f, 0.25f, 524288, 1);
  // The split truncates towards zero, so both parts carry the sign: -1.5 gives -1 and -500000, not
  // -2 and 500000. The last word is the record count, root included. The fractions are exact in
  // binary, which allows exact comparison.
  const int32_t expected[] = {1, 500000, -1, -500000, 0, 250000, 524288, 1, 2};
  for (size_t w = 0; w < 9; ++w) EXPECT_EQ(loadInt(&info[4 * w]), expected[w]) << "header word " << w;
}

TEST(ChannelTable, GrowsBy200AndKeepsReferences) {
  ChannelTable table;
  std::vector<ChannelRef> refs;
  for (int i = 0; i < 450; ++i) refs.push_back(table.createChannel("C" + std::to_string(i), USAGE_POSITION, 3));
  // 450 channels and the root need 451 records, which takes three blocks of 200.
  EXPECT_EQ(table.capacity(), 600);
  EXPECT_EQ(table.recordCount(), 451);
  const float p[3] = {7, 8, 9};
  // This reference was handed out before the table grew, so the write shows that growth does not
  // invalidate it.
  ASSERT_EQ(table.setChannelValues(refs[0], p), 0);
  ASSERT_EQ(table.setChannelValues(refs[449], p), 0);
  const auto& data = table.data();
  // Entries of three values take 20 bytes. The last channel is record 450 but has 449 entries
  // before it, as the root has none; its third value lies 16 bytes in.
  EXPECT_EQ(loadInt(&data[20 * 449]), 450);
  EXPECT_EQ(loadFloat(&data[20 * 449 + 16]), 9.0f);
}

// Builds the row-major matrix of a unit quaternion (w, x, y, z).
void matrixOf(const double q[4], float m[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z),     2 * (x * z + w * y),
                       2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - w * y),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  // Worked out in double and narrowed once, which keeps rounding well below the 1e-5 allowed in
  // the round trip.
  for (int i = 0; i < 9; ++i) m[i] = static_cast<float>(r[i]);
}

TEST(MatrixToQuaternion, KnownRotations) {
  // Cosine and sine of 45 degrees, half of the 90 degree turn: the w and z of that case.
  const float h = static_cast<float>(std::sqrt(0.5));
  struct Case {
    const char* what;
    float m[9];
    float q[4];
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
      {"all zero (no data yet)", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0.5f, 0, 0}},  // normalised later to (0,1,0,0)
      {"+90 deg about Z", {0, -1, 0, 1, 0, 0, 0, 0, 1}, {h, 0, 0, h}},
      {"180 deg about X", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},
      {"180 deg about Y", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},
      {"180 deg about Z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    // Compared without allowing for q and -q, so the sign chosen for these rotations is pinned as
    // well. The half turns have w = 0 and cannot be solved by dividing by w.
    const Quaternion q = matrixToQuaternion(c.m);
    for (int v = 0; v < 4; ++v) EXPECT_NEAR(q[v], c.q[v], 1e-6) << c.what << ", component " << v;
  }
}

TEST(MatrixToQuaternion, RoundTripsArbitraryRotationsOnEveryBranch) {
  // Rotations whose largest element is w, x, y and z in turn.
  const double quaternions[][4] = {{0.9, 0.1, -0.3, 0.2}, {0.1, 0.9, 0.3, -0.2}, {-0.2, 0.3, 0.9, 0.1},
                                   {0.1, -0.2, 0.3, 0.9}, {0.5, 0.5, 0.5, 0.5}};
  for (const auto& raw : quaternions) {
    const double length = std::sqrt(raw[0] * raw[0] + raw[1] * raw[1] + raw[2] * raw[2] + raw[3] * raw[3]);
    double q[4];
    // The listed values are only roughly unit length (the squares of the first add up to 0.95),
    // and matrixOf() needs a unit quaternion.
    for (int v = 0; v < 4; ++v) q[v] = raw[v] / length;
    float m[9];
    matrixOf(q, m);
    const Quaternion got = matrixToQuaternion(m);
    // q and -q are the same rotation.
    const double sign = (got[0] * q[0] + got[1] * q[1] + got[2] * q[2] + got[3] * q[3]) < 0 ? -1 : 1;
    for (int v = 0; v < 4; ++v) EXPECT_NEAR(got[v], sign * q[v], 1e-5) << "quaternion " << raw[0] << " component " << v;
  }
}

// The last colon separates the port, so "a:b:9999" keeps "a:b" as host. Brackets around an IPv6
// host are removed, and text without a colon is all port.
TEST(SplitHostPort, Cases) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
  };
  const Case cases[] = {{"localhost:9999", "localhost", "9999"}, {":9999", "", "9999"},
                        {"[::1]:9999", "::1", "9999"},         {"a:b:9999", "a:b", "9999"},
                        {"9999", "", "9999"},                   {"*:80", "*", "80"}};
  for (const Case& c : cases) {
    std::string host, port;
    splitHostPort(c.address, host, port);
    EXPECT_EQ(host, c.host) << c.address;
    EXPECT_EQ(port, c.port) << c.address;
  }
}

sockaddr_storage addressOf(const char* text) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) v4->sin_family = AF_INET;
  else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
  return address;
}

TEST(AccessList, MatchesAddressesRangesNamesAndMappedPeers) {
  struct Case {
    const char* rules;
    const char* peer;
    bool allowed;
  };
  // The /9 pair sits on either side of a boundary inside a byte: 127 and 128 differ in the top bit
  // of the second byte, the last bit compared. Blanks around entries are ignored, and an empty
  // list admits nobody.
  const Case cases[] = {
      {"127.0.0.0/8,::1", "127.0.0.1", true},
      {"127.0.0.0/8,::1", "127.45.1.9", true},
      {"127.0.0.0/8,::1", "::1", true},
      {"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},  // IPv4-mapped peer, IPv4 rule
      {"127.0.0.0/8,::1", "192.168.1.10", false},
      {"127.0.0.0/8,::1", "::2", false},
      {"192.168.1.0/24", "192.168.1.200", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {" 127.0.0.2 , fe80::/10 ", "fe80::1234", true},
      {" 127.0.0.2 , fe80::/10 ", "127.0.0.1", false},
      {"localhost", "127.0.0.1", true},  // names are resolved
      {"0.0.0.0/0", "203.0.113.7", true},
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    const AccessList list = AccessList::parse(c.rules, problems);
    EXPECT_TRUE(problems.empty()) << c.rules;
    const sockaddr_storage peer = addressOf(c.peer);
    EXPECT_EQ(list.allows(reinterpret_cast<const sockaddr*>(&peer)), c.allowed) << c.rules << " / " << c.peer;
  }
}

TEST(AccessList, BadEntriesAreReportedAndSkipped) {
  std::vector<std::string> problems;
  const AccessList list = AccessList::parse("127.0.0.1,10.0.0.0/33,1.2.3.4/x,no-such-host.invalid", problems);
  // One bad entry does not discard the list: the address before the three bad ones still counts.
  EXPECT_EQ(list.ruleCount(), 1u);
  ASSERT_EQ(problems.size(), 3u);
  // Problems keep the order of the entries, so index 0 is the prefix beyond 32 bits and index 2
  // the name; .invalid is reserved and never resolves.
  EXPECT_NE(problems[0].find("10.0.0.0/33"), std::string::npos);
  EXPECT_NE(problems[2].find("no-such-host.invalid"), std::string::npos);
}

}  // namespace
