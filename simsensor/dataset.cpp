// Dataset files: info.txt and joints.csv parsing, the gzip label stream.
#include "dataset.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace simsensor {
namespace dataset {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Little-endian, whatever the host: the file's byte order lives here.
void putU32(unsigned char* p, uint32_t v) {
  // Shifting takes the low byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t getU32(const unsigned char* p) {
  // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

long parseLong(const std::string& text, const std::string& where) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a stale value would reject
  // a good number.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Empty text needs its own test: strtol then leaves end on the terminator, just as after a
  // complete parse. Trailing characters fail, so "12a" is refused.
  if (text.empty() || *end != '\0' || errno != 0) fail(where + ": \"" + text + "\" is not an integer");
  return v;
}

float parseFloat(const std::string& text, const std::string& where) {
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || *end != '\0') fail(where + ": \"" + text + "\" is not a number");
  return v;
}

}  // namespace

// Escapes in a single pass over the input, so the ampersands it inserts are not escaped again. The
// path ends up inside a double-quoted attribute, which is why the double quote is replaced too.
std::string serverConfig(const std::string& oniPath) {
  std::string path;
  for (char c : oniPath) {
    if (c == '&') path += "&amp;";
    else if (c == '<') path += "&lt;";
    else if (c == '>') path += "&gt;";
    else if (c == '"') path += "&quot;";
    else path += c;
  }
  return "<!-- skelcastServer on a recording: OpenNI plays it in a loop at its own frame rate. -->\n"
         "<OpenNI>\n"
         "  <Log writeToConsole=\"false\" writeToFile=\"false\"><LogLevel value=\"3\"/></Log>\n"
         "  <ProductionNodes>\n"
         "    <Recording file=\"" + path + "\" playbackSpeed=\"1.0\" repeat=\"true\"/>\n"
         "  </ProductionNodes>\n"
         "</OpenNI>\n";
}

// Fills a local Dataset that the caller gets only if both files parse; an exception discards it
// whole. Keys absent from info.txt keep the defaults of Info.
Dataset Dataset::open(const std::string& dir) {
  Dataset d;
  d.dir_ = dir;

  const std::string infoPath = dir + "/" + kInfoFile;
  std::ifstream info(infoPath);
  if (!info) fail("open " + infoPath + ": " + std::strerror(errno));
  std::string line;
  // Blank lines are skipped but still counted, so the number in an error message matches the line
  // in the file.
  for (int n = 1; std::getline(info, line); ++n) {
    if (line.empty()) continue;
    // Splits at the first '=', so "scene=a=b" gives the value "a=b". Spaces around the sign are
    // not trimmed.
    const size_t eq = line.find('=');
    const std::string where = infoPath + ":" + std::to_string(n);
    if (eq == std::string::npos) fail(where + ": \"" + line + "\" is not key=value");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "scene") d.info_.scene = value;
    else if (key == "frames") d.info_.frames = int(parseLong(value, where));
    else if (key == "fps") d.info_.fps = int(parseLong(value, where));
    else if (key == "width") d.info_.width = int(parseLong(value, where));
    else if (key == "height") d.info_.height = int(parseLong(value, where));
    else if (key == "mirrored") d.info_.mirrored = parseLong(value, where) != 0;
    else if (key == "noise") d.info_.noise = value;
    else if (key == "seed") d.info_.seed = uint64_t(std::strtoull(value.c_str(), nullptr, 10));
    // Unknown keys belong to newer writers.
  }

  const std::string jointsPath = dir + "/" + kJointsFile;
  std::ifstream joints(jointsPath);
  if (!joints) fail("open " + jointsPath + ": " + std::strerror(errno));
  // Only the start of the line is compared, so a header with further columns after r22 is
  // accepted.
  if (!std::getline(joints, line) || line.compare(0, std::strlen(kJointsHeader), kJointsHeader) != 0)
    fail(jointsPath + ":1: the header is not \"" + std::string(kJointsHeader) + "\"");
  std::vector<std::string> fields;
  for (int n = 2; std::getline(joints, line); ++n) {
    if (line.empty()) continue;
    const std::string where = jointsPath + ":" + std::to_string(n);
    fields.clear();
    std::stringstream row(line);
    std::string field;
    while (std::getline(row, field, ',')) fields.push_back(field);
    // 15 is 3 ids, 3 position values and 9 matrix elements; columns beyond them are ignored.
    if (fields.size() < 15) fail(where + ": " + std::to_string(fields.size()) + " columns, 15 needed");
    const long frame = parseLong(fields[0], where), person = parseLong(fields[1], where),
               joint = parseLong(fields[2], where);
    // Joint ids count from 1 and index arrays at joint - 1 below, so this check keeps those
    // accesses in range.
    if (frame < 0 || person < 1 || joint < 1 || joint > kJoints)
      fail(where + ": frame " + fields[0] + ", person " + fields[1] + ", joint " + fields[2] + " out of range");
    // Creates the frame's entry on its first row. Frames without rows get none, and truth()
    // answers for them with an empty list.
    FrameTruth& people = d.truth_[uint32_t(frame)];
    // Finds the person or the place to insert them, keeping the list ascending whatever the row
    // order: if person 2 came first, person 1 goes in front.
    auto it = people.begin();
    while (it != people.end() && it->person < person) ++it;
    if (it == people.end() || it->person != person) {
      // insert() may move the vector's storage, so the iterator has to be taken from its result.
      it = people.insert(it, PersonTruth{});
      it->person = int(person);
    }
    JointTruth& j = it->joints[size_t(joint - 1)];
    for (int k = 0; k < 3; ++k) j.position[k] = parseFloat(fields[size_t(3 + k)], where);
    // Row by row from column 6: r12 is k = 5 and comes from field 11.
    for (int k = 0; k < 9; ++k) j.orientation[k] = parseFloat(fields[size_t(6 + k)], where);
    it->present[size_t(joint - 1)] = true;
  }
  return d;
}

const FrameTruth& Dataset::truth(uint32_t frame) const {
  // Static, because the caller receives a reference that must outlive this call.
  static const FrameTruth nobody;
  const auto it = truth_.find(frame);
  return it == truth_.end() ? nobody : it->second;
}

// ---- label stream -----------------------------------------------------------

struct LabelReader::File {
  // Owned through file_, so the stream is closed even when the constructor throws after gzopen:
  // members already built are still destroyed.
  gzFile gz = nullptr;
  ~File() {
    if (gz) gzclose(gz);
  }
};

namespace {
// Reads exactly n bytes; returns the count read (short at the end).
size_t readFully(gzFile gz, unsigned char* out, size_t n, const std::string& path) {
  size_t got = 0;
  while (got < n) {
    // gzread returns its count as an int; the cap of 2^30 keeps that count representable.
    const unsigned chunk = unsigned(std::min<size_t>(n - got, 1u << 30));
    const int r = gzread(gz, out + got, chunk);
    if (r < 0) {
      int code = 0;
      fail("gzread " + path + ": " + gzerror(gz, &code));
    }
    // End of data is not an error here; callers compare the returned count with what they need.
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}
}  // namespace

LabelReader::LabelReader(const std::string& path) : file_(std::make_unique<File>()), path_(path) {
  file_->gz = gzopen(path.c_str(), "rb");
  if (!file_->gz) fail("gzopen " + path + ": " + std::strerror(errno));
  unsigned char header[12];
  // The length is tested first, so memcmp does not look at bytes that were never read.
  if (readFully(file_->gz, header, sizeof header, path) != sizeof header || std::memcmp(header, kLabelsMagic, 4) != 0)
    fail(path + ": not a label stream (no \"SKLB\" header)");
  const uint32_t w = getU32(header + 4), h = getU32(header + 8);
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass. With both sides
  // nonzero, the limit also makes each fit an int.
  if (w == 0 || h == 0 || uint64_t(w) * h > kMaxLabelPixels)
    fail(path + ": label map " + std::to_string(w) + "x" + std::to_string(h) + " out of range");
  width_ = int(w);
  height_ = int(h);
}

// Defaulted here rather than in the header because unique_ptr needs the complete File to delete
// it.
LabelReader::~LabelReader() = default;

bool LabelReader::next(uint32_t* frameId, std::vector<uint16_t>* labels) {
  unsigned char id[4];
  const size_t got = readFully(file_->gz, id, 4, path_);
  // No bytes at all means the stream ended on a frame boundary; 1 to 3 bytes mean it was cut
  // inside an id.
  if (got == 0) return false;
  if (got != 4) fail(path_ + ": truncated frame header");
  *frameId = getU32(id);
  const size_t pixels = size_t(width_) * size_t(height_);
  std::vector<unsigned char> raw(pixels * 2);
  if (readFully(file_->gz, raw.data(), raw.size(), path_) != raw.size())
    fail(path_ + ": frame " + std::to_string(*frameId) + " truncated");
  // Resized only after the whole frame has arrived, so a truncated one leaves the caller's labels
  // as they were, though *frameId is already set.
  labels->resize(pixels);
  for (size_t i = 0; i < pixels; ++i) (*labels)[i] = uint16_t(raw[2 * i] | raw[2 * i + 1] << 8);
  return true;
}

struct LabelWriter::File {
  gzFile gz = nullptr;
  // A destructor cannot report a failed final flush, so the result is dropped; call close() to
  // learn of it.
  ~File() {
    if (gz) gzclose(gz);
  }
};

LabelWriter::LabelWriter(const std::string& path, int width, int height)
    : file_(std::make_unique<File>()), path_(path), pixels_(size_t(width) * size_t(height)) {
  // Level 6 with run-length friendly data: label maps are mostly zero.
  file_->gz = gzopen(path.c_str(), "wb6");
  if (!file_->gz) fail("gzopen " + path + ": " + std::strerror(errno));
  unsigned char header[12];
  std::memcpy(header, kLabelsMagic, 4);
  putU32(header + 4, uint32_t(width));
  putU32(header + 8, uint32_t(height));
  if (gzwrite(file_->gz, header, sizeof header) != int(sizeof header)) fail("gzwrite " + path + ": header");
  // One frame's record, id plus two bytes per pixel: 4 + 307200 * 2 = 614404 bytes at 640x480.
  // write() reuses it for each frame.
  buffer_.resize(4 + pixels_ * 2);
}

LabelWriter::~LabelWriter() = default;

// Expects pixels_ values in labels and must come before close(), which gives up the stream. Frames
// are stored in call order; ids are not checked.
void LabelWriter::write(uint32_t frameId, const uint16_t* labels) {
  putU32(buffer_.data(), frameId);
  for (size_t i = 0; i < pixels_; ++i) {
    buffer_[4 + 2 * i] = static_cast<unsigned char>(labels[i]);
    buffer_[4 + 2 * i + 1] = static_cast<unsigned char>(labels[i] >> 8);
  }
  if (gzwrite(file_->gz, buffer_.data(), unsigned(buffer_.size())) != int(buffer_.size()))
    fail("gzwrite " + path_ + ": frame " + std::to_string(frameId));
}

void LabelWriter::close() {
  // Makes a second call harmless.
  if (!file_->gz) return;
  const int rc = gzclose(file_->gz);
  // Cleared before the result is checked: gzclose releases the stream even when it reports an
  // error, and ~File would otherwise close it again.
  file_->gz = nullptr;
  if (rc != Z_OK) fail("gzclose " + path_ + ": error " + std::to_string(rc));
}

}  // namespace dataset
}  // namespace simsensor
