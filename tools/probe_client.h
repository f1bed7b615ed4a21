// ProbeClient: the client end of the capture-server protocol — connect,
// CMD_INIT, CMD_VER, CMD_INFO, CMD_DATA — with replies checked against the
// wire layout. Used by the skelcastProbe program and by the capture tests.
// One object per connection, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/capture/net.h"
#include "server/capture/wire.h"

namespace Probe {

// Replies longer than this are refused before allocating: the largest real
// reply (CMD_INFO with a full table) is far below it.
constexpr int32_t kMaxReplyPayload = 16 * 1024 * 1024;  // bytes

// Waiting longer than this for a reply means the server is stuck.
constexpr int kReplyTimeout = 5;  // seconds

struct Channel {
  int32_t id = 0;
  std::string name;
  int32_t usage = 0;       // Wire::USAGE_POSITION / USAGE_ORIENTATION
  int32_t valueCount = 0;  // floats per sample
};

struct ServerVersion {
  std::string name, version, description;
};

// What went wrong, as a kind (for the exit status) and one line of text.
enum class Failure { None, Connect, Dropped, ServerError, Mismatch, BadReply };

class ProbeClient {
 public:
  // Connects to "host:port" ("[v6]:port" too). False with error() set.
  bool connect(const std::string& address);
  // Announces `version`; true when the server answered with the same version.
  bool init(int32_t version = Capture::Wire::PROTOCOL_VERSION);
  bool queryVersion(ServerVersion& out);
  // Reads the channel list; channels() then holds records 1..n-1 in id order.
  bool queryChannels();
  // One CMD_DATA poll; values() then holds every channel's values in id order
  // (valueCount floats per channel). No allocation after the first poll.
  bool poll();
  // Sends a request without payload that has no reply (START_RECORD, CMD_CLOSE ...).
  bool sendBare(int32_t code);

  const std::vector<Channel>& channels() const { return channels_; }
  const std::vector<float>& values() const { return values_; }
  int32_t dataWords() const { return dataWords_; }  // W from the channel list
  Failure failure() const { return failure_; }
  const std::string& error() const { return error_; }
  int socket() const { return sock_.get(); }

  // Low level: one framed request / one framed reply (payload kept in payload()).
  bool sendRequest(int32_t code, const void* payload, int32_t length);
  bool readReply(int32_t& code);
  const std::vector<uint8_t>& payload() const { return payload_; }

 private:
  bool fail(Failure kind, const std::string& text);
  bool expectReply(int32_t wanted, const char* what);

  Capture::Socket sock_;
  std::string address_;
  std::vector<Channel> channels_;
  std::vector<float> values_;
  std::vector<uint8_t> payload_;
  int32_t dataWords_ = 0;
  Failure failure_ = Failure::None;
  std::string error_;
};

}  // namespace Probe
