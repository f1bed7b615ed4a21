// ChannelTable: the capture server's channel list and the buffer of current
// values, kept in wire form so the CMD_DATA reply goes out with no work and
// no allocation. Knows nothing of joints. Owned and used by the
// capture-server thread alone; lives for the process once created.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Capture {

// Refers to one channel; stays valid for the life of the table, also when it
// grows. An empty reference makes value writes do nothing.
struct ChannelRef {
  int32_t id = -1;
  explicit operator bool() const { return id > 0; }
};

class ChannelTable {
 public:
  // Records are added in blocks of this size (the capacity on the wire).
  static constexpr int32_t kCapacityStep = 200;  // records

  // Adds a channel (name cut to 32 characters). Fails (empty reference, errno
  // set) with EBUSY once values have been written (the set is frozen then),
  // ENOMEM when the table cannot grow (the table stays intact).
  ChannelRef createChannel(const std::string& name, int32_t usage, int32_t valueCount);

  // Writes the channel's value count of floats from `values` into the data
  // buffer, building the buffer at the first write (ENOMEM: -1, tried again
  // next time). The last four values of a channel with four or more are a
  // quaternion and are normalised ((1,0,0,0) when its length is below 1e-8).
  // A channel without values gives EISDIR, -1; a missing channel or missing
  // values do nothing and give 0.
  int setChannelValues(ChannelRef channel, const float* values);

  // The channel's value slot in the data buffer (building the buffer first),
  // for values already in wire form (4 bytes per value, as encodeValues makes
  // them). The buffer never changes size once built, so the slot stays valid
  // for the life of the table. nullptr for a missing channel, and with errno
  // ENOMEM (no buffer) or EISDIR (a channel without values).
  uint8_t* valueSlot(ChannelRef channel);

  // The wire form of `count` values as setChannelValues stores them
  // (quaternion part normalised, big-endian): 4 x count bytes into `out`.
  static void encodeValues(int32_t count, const float* values, uint8_t* out);

  // The CMD_INFO reply: timing values t1..t3 in seconds, integers i1, i2.
  // ENOENT without channels, ENOMEM without memory; -1. Allocates per call.
  long sendInfo(int sock, float t1, float t2, float t3, int32_t i1, int32_t i2) const;

  // The CMD_DATA reply straight from the data buffer. ENOENT without
  // channels, EINVAL before the first value write; -1.
  long sendData(int sock) const;

  // Builds the CMD_INFO payload into `out` (for sendInfo and tests).
  void buildInfo(std::vector<uint8_t>& out, float t1, float t2, float t3, int32_t i1, int32_t i2) const;

  bool exists() const { return !records_.empty(); }
  int32_t recordCount() const { return static_cast<int32_t>(records_.size()); }  // channels + 1
  int32_t capacity() const { return capacity_; }
  int32_t wordCount() const { return static_cast<int32_t>(data_.size() / 4); }  // W; 0 before the first write
  const std::vector<uint8_t>& data() const { return data_; }  // wire form

 private:
  struct Record {  // host byte order; fields as in the wire record
    int32_t id, owner, firstMember, nextMember;
    char name[32];
    int32_t usage, word52, valueCount;
    int32_t slotOffset;  // bytes into data_ of the first value; -1 for none
  };
  int buildData();

  std::vector<Record> records_;  // records_[id]; records_[0] is the header
  int32_t capacity_ = 0;         // records
  int32_t lastMember_ = -1;      // id of the channel at the end of the member chain
  std::vector<uint8_t> data_;    // CMD_DATA payload; empty until the first value write
};

}  // namespace Capture
