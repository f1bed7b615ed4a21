/*
 * Holds the channel list and one byte buffer of current values, and turns both into replies. Calls
 * have an order: create the channels, then write values or ask for a slot, which builds the buffer
 * and freezes the set, then send data; sendInfo works as soon as a channel exists. Record 0 is a
 * header that owns the others, so a channel's id is also its index in records_.
 */
#include "server/capture/channel_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "server/capture/protocol.h"
#include "server/capture/wire.h"

namespace Capture {

using namespace Wire;

namespace {
// Quaternions shorter than this cannot be normalised; they become identity.
constexpr double kShortestQuaternion = 1e-8;
constexpr int kQuaternionSize = 4;  // values
constexpr double kMicrosecondsPerSecond = 1000000.0;
}  // namespace

ChannelRef ChannelTable::createChannel(const std::string& name, int32_t usage, int32_t valueCount) {
  try {
    if (records_.empty()) {
      records_.reserve(kCapacityStep);
      capacity_ = kCapacityStep;
      Record header{};
      header.id = 0;
      header.owner = kNoId;
      header.firstMember = kNoId;
      header.nextMember = kNoId;
      header.slotOffset = -1;
      records_.push_back(header);
    }
    // A new channel would need a larger buffer, and moving it would leave addresses handed out by
    // valueSlot dangling.
    if (!data_.empty()) {
      errno = EBUSY;
      return {};
    }
    // The header counts too: 199 channels fill the first 200 records, and the 200th channel raises
    // the capacity to 400. capacity_ changes only after reserve succeeds, so a failure leaves both
    // as they were.
    if (recordCount() == capacity_) {
      records_.reserve(static_cast<size_t>(capacity_) + kCapacityStep);
      capacity_ += kCapacityStep;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return {};
  }
  Record record{};
  record.id = recordCount();
  record.owner = 0;
  record.firstMember = kNoId;
  record.nextMember = kNoId;
  // Record{} zeroed the field, so a short name is padded with zeros; one of 32 characters or more
  // has no terminator.
  std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
  record.usage = usage;
  record.word52 = 0;
  record.valueCount = valueCount;
  record.slotOffset = -1;
  records_.push_back(record);  // capacity reserved above: cannot throw

  // Links the channels into a chain starting at the header: after three, record 0 points to 1, 1
  // to 2, 2 to 3, and 3 ends it.
  if (lastMember_ == kNoId)
    records_[0].firstMember = record.id;
  else
    records_[static_cast<size_t>(lastMember_)].nextMember = record.id;
  lastMember_ = record.id;
  return ChannelRef{record.id};
}

// Sums the sizes first, then lays the channels out in id order. With 3 and 4 values, channel 1 has
// its id at byte 0, count at 4 and values at 8; channel 2 starts at 20 with values at 28. Channels
// without values take no room and keep offset -1.
int ChannelTable::buildData() {
  size_t size = 0;
  for (size_t id = 1; id < records_.size(); ++id)
    if (records_[id].valueCount > 0) size += kDataChannelHeader + kWordSize * static_cast<size_t>(records_[id].valueCount);
  try {
    data_.assign(size, 0);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  size_t at = 0;
  for (size_t id = 1; id < records_.size(); ++id) {
    Record& record = records_[id];
    if (record.valueCount <= 0) continue;
    storeInt(&data_[at], record.id);
    storeInt(&data_[at + kWordSize], record.valueCount);
    record.slotOffset = static_cast<int32_t>(at + kDataChannelHeader);
    at += kDataChannelHeader + kWordSize * static_cast<size_t>(record.valueCount);
  }
  return 0;
}

// With 3 values all are stored as given; with 7 the first 3 are, and values 3 to 6 are normalised
// as a quaternion.
void ChannelTable::encodeValues(int32_t count, const float* values, uint8_t* out) {
  const int plain = count >= kQuaternionSize ? count - kQuaternionSize : count;  // values stored as given
  for (int v = 0; v < plain; ++v) storeFloat(out + kWordSize * v, values[v]);

  if (count >= kQuaternionSize) {
    const float* q = values + (count - kQuaternionSize);
    // Squares are summed in double because the square of a large float would overflow a float.
    const double length = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
    uint8_t* qOut = out + kWordSize * (count - kQuaternionSize);
    for (int v = 0; v < kQuaternionSize; ++v) {
      // The length test also prevents a division by zero. (0, 0, 0, 2) becomes (0, 0, 0, 1).
      const float normalised = length < kShortestQuaternion ? (v == 0 ? 1.0f : 0.0f) : static_cast<float>(q[v] / length);
      storeFloat(qOut + kWordSize * v, normalised);
    }
  }
}

uint8_t* ChannelTable::valueSlot(ChannelRef channel) {
  if (!channel || channel.id >= recordCount()) return nullptr;
  // Merely asking for a slot builds the buffer, so createChannel fails with EBUSY from then on.
  if (data_.empty() && buildData() != 0) return nullptr;
  const Record& record = records_[static_cast<size_t>(channel.id)];
  if (record.slotOffset < 0) {
    errno = EISDIR;
    return nullptr;
  }
  return &data_[static_cast<size_t>(record.slotOffset)];
}

int ChannelTable::setChannelValues(ChannelRef channel, const float* values) {
  // Missing references are sorted out first, so a null slot below is a real failure.
  if (!channel || values == nullptr || channel.id >= recordCount()) return 0;
  uint8_t* slot = valueSlot(channel);
  if (slot == nullptr) return -1;
  encodeValues(records_[static_cast<size_t>(channel.id)].valueCount, values, slot);
  return 0;
}

void ChannelTable::buildInfo(std::vector<uint8_t>& out, float t1, float t2, float t3, int32_t i1, int32_t i2) const {
  const size_t n = records_.size();
  out.assign(kInfoHeaderSize + kRecordSize * n, 0);
  const float timing[kInfoTimingCount] = {t1, t2, t3};
  for (size_t t = 0; t < kInfoTimingCount; ++t) {
    // Splits seconds into whole seconds and microseconds: 1.5 gives 1 and 500000.
    const double seconds = std::trunc(double(timing[t]));
    const double micros = std::trunc((double(timing[t]) - seconds) * kMicrosecondsPerSecond);
    storeInt(&out[kInfoTimingOffset + 8 * t], static_cast<int32_t>(seconds));
    storeInt(&out[kInfoTimingOffset + 8 * t + 4], static_cast<int32_t>(micros));
  }
  storeInt(&out[kInfoFirstParamOffset], i1);
  storeInt(&out[kInfoSecondParamOffset], i2);
  storeInt(&out[kInfoRecordCountOffset], static_cast<int32_t>(n));
  for (size_t id = 0; id < n; ++id) {
    const Record& record = records_[id];
    uint8_t* wire = &out[kInfoHeaderSize + kRecordSize * id];
    storeInt(wire + kRecordIdOffset, record.id);
    storeInt(wire + kRecordOwnerOffset, record.owner);
    storeInt(wire + kRecordFirstMemberOffset, record.firstMember);
    storeInt(wire + kRecordNextMemberOffset, record.nextMember);
    // The header record reuses the channel fields for totals. With 144 joint channels they hold
    // 145 records, capacity 200, and 0 words before the buffer is built or 792 after.
    if (id == 0) {
      storeInt(wire + kRecordUsageOffset, static_cast<int32_t>(n));
      storeInt(wire + kRecordWord52Offset, capacity_);
      storeInt(wire + kRecordValueCountOffset, wordCount());
    } else {
      std::memcpy(wire + kRecordNameOffset, record.name, kRecordNameSize);
      storeInt(wire + kRecordUsageOffset, record.usage);
      storeInt(wire + kRecordWord52Offset, record.word52);
      storeInt(wire + kRecordValueCountOffset, record.valueCount);
    }
  }
}

long ChannelTable::sendInfo(int sock, float t1, float t2, float t3, int32_t i1, int32_t i2) const {
  if (records_.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<uint8_t> payload;
  try {
    buildInfo(payload, t1, t2, t3, i1, i2);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  return sendMessage(sock, CMD_INFO, static_cast<int32_t>(payload.size()), payload.data());
}

long ChannelTable::sendData(int sock) const {
  if (records_.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (data_.empty()) {
    errno = EINVAL;
    return -1;
  }
  return sendMessage(sock, CMD_DATA, static_cast<int32_t>(data_.size()), data_.data());
}

}  // namespace Capture
