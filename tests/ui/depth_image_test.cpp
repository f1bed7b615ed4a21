// Depth image colouring: histogram brightness, label tints, unmeasured and
// too-deep pixels, against a literal per-pixel reference on a random frame.
// Also the status texts' cut-to-fit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/ui/depth_image.h"
#include "server/ui/track_window.h"

namespace {

// Checks how a depth frame becomes RGB bytes and how an address and port are cut to fixed-size
// display texts. The image tests send frames through one helper that calls the fill under test and
// regroups its bytes into comparable pixels. Small frames are compared with hand-worked colours,
// and a large random frame with a slow per-pixel reference. The text tests set the address and
// port, then read back the two shared texts.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct; failed comparisons then print colours as (r,g,b).
void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

// The workspace is static, so calls in one process reuse it and anything left from an earlier
// frame would show in a later one. The output starts as 0xAB, so a pixel the fill skips reads as
// (171,171,171) instead of passing for black.
std::vector<Rgb> fill(const std::vector<uint16_t>& depth, const std::vector<uint16_t>* labels) {
  static UI::DepthImageWorkspace work;
  std::vector<uint8_t> bytes(depth.size() * 3, 0xAB);
  UI::fillDepthImage(depth.data(), labels ? labels->data() : nullptr, depth.size(), bytes.data(), work);
  std::vector<Rgb> out;
  for (size_t p = 0; p < depth.size(); ++p) out.push_back({bytes[3 * p], bytes[3 * p + 1], bytes[3 * p + 2]});
  return out;
}

// The three vectors need equal lengths, because only the depth count is passed to the fill. The
// name becomes part of the test name, so it must be unique and hold only characters GoogleTest
// accepts there.
struct FrameCase {
  std::string name;
  std::vector<uint16_t> depth;   // mm
  std::vector<uint16_t> labels;  // user ids
  std::vector<Rgb> expected;
};

class DepthImageCases : public testing::TestWithParam<FrameCase> {};

TEST_P(DepthImageCases, ColoursEveryPixel) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(fill(c.depth, &c.labels), c.expected);
}

// 1000 mm in one pixel and 2000 mm in three: the near pixel gets
// 256 * (1 - 1/4) = 192, the far ones 0. Label cases tint the near pixel.
FrameCase nearPixelWithLabel(uint16_t label, Rgb expected) {
  return {"Label" + std::to_string(label), {1000, 2000, 2000, 2000}, {label, 0, 0, 0}, {expected, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}};
}

// In the too-deep case five pixels count: 1000 gives 256 * (1 - 1/5) = 204.8, cut to 204, 2000
// gives 256 * (1 - 4/5) = 51.2, cut to 51, and 9999, the last depth counted, gives 0. Tints repeat
// every ten labels: 11 matches 1, and 65535 matches 5.
INSTANTIATE_TEST_SUITE_P(
    Frames, DepthImageCases,
    testing::Values(
        FrameCase{"NoMeasuredDepthIsBlack", {0, 0, 0}, {0, 1, 2}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        FrameCase{"OneDepthOnlyIsBlack", {1500, 0, 1500}, {0, 0, 3}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        FrameCase{"NearIs192FarIs0",
                  {1000, 2000, 2000, 2000}, {0, 0, 0, 0},
                  {{192, 192, 192}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        // Too deep for the histogram: black, and not counted in the total.
        FrameCase{"DepthOf10000OrMoreIsBlack",
                  {10000, 65535, 1000, 2000, 2000, 2000, 9999}, {0, 1, 0, 0, 0, 0, 0},
                  {{0, 0, 0}, {0, 0, 0}, {204, 204, 204}, {51, 51, 51}, {51, 51, 51}, {51, 51, 51}, {0, 0, 0}}},
        nearPixelWithLabel(0, {192, 192, 192}),
        nearPixelWithLabel(1, {0, 0, 192}),
        nearPixelWithLabel(2, {0, 192, 0}),
        nearPixelWithLabel(3, {192, 192, 0}),
        nearPixelWithLabel(4, {192, 0, 0}),
        nearPixelWithLabel(5, {0, 192, 192}),
        nearPixelWithLabel(6, {0, 0, 192}),
        nearPixelWithLabel(7, {0, 192, 0}),
        nearPixelWithLabel(8, {192, 192, 0}),
        nearPixelWithLabel(9, {192, 192, 192}),
        nearPixelWithLabel(10, {0, 192, 192}),
        nearPixelWithLabel(11, {0, 0, 192}),
        nearPixelWithLabel(65535, {0, 192, 192})),
    [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(DepthImage, WithoutLabelMapEveryPixelIsGrey) {
  const std::vector<uint16_t> depth = {1000, 2000, 2000, 2000};
  EXPECT_EQ(fill(depth, nullptr), (std::vector<Rgb>{{192, 192, 192}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}));
}

// The per-pixel rule written out literally, to check the table-driven fill
// on a frame with every kind of pixel.
std::vector<Rgb> reference(const std::vector<uint16_t>& depth, const std::vector<uint16_t>& labels) {
  std::vector<int> histogram(10000, 0);
  int total = 0;
  for (uint16_t d : depth) {
    if (d != 0 && d < 10000) {
      ++histogram[d];
      ++total;
    }
  }
  // Running sum: each entry becomes the number of measured pixels at that depth or nearer, so the
  // farthest depth present reaches the total and ends up black.
  for (int i = 1; i < 10000; ++i) histogram[i] += histogram[i - 1];
  // With nothing measured the division would be by zero; skipping it is harmless, as no pixel then
  // looks up a brightness.
  if (total != 0) {
    for (int i = 1; i < 10000; ++i) {
      histogram[i] = static_cast<int>(256 * (1.0 - histogram[i] / static_cast<double>(static_cast<float>(total))));
    }
  }
  std::vector<Rgb> out;
  for (size_t p = 0; p < depth.size(); ++p) {
    Rgb c{0, 0, 0};
    const uint16_t d = depth[p];
    if (d != 0 && d < 10000) {
      // Index 10 is kept for unlabelled pixels, while label 10 wraps to index 0.
      const int index = labels[p] == 0 ? 10 : labels[p] % 10;
      const float v = static_cast<float>(histogram[d]);
      const UI::RgbF& k = UI::kUserColours[index];
      c = {static_cast<int>(k.r * v), static_cast<int>(k.g * v), static_cast<int>(k.b * v)};
    }
    out.push_back(c);
  }
  return out;
}

TEST(DepthImage, MatchesLiteralRuleOnRandomFrame) {
  std::mt19937 random(5);
  // Depths up to 12000 include too-deep pixels, and labels up to 25 wrap past ten twice.
  std::uniform_int_distribution<int> depthMm(0, 12000), label(0, 25), pick(0, 9);
  std::vector<uint16_t> depth(640 * 480), labels(640 * 480);
  for (size_t p = 0; p < depth.size(); ++p) {
    depth[p] = pick(random) == 0 ? 0 : static_cast<uint16_t>(depthMm(random));
    labels[p] = pick(random) < 7 ? 0 : static_cast<uint16_t>(label(random));
  }
  EXPECT_EQ(fill(depth, &labels), reference(depth, labels));
  // A second frame through the same workspace must not see the first one.
  std::vector<uint16_t> flat(depth.size(), 3000);
  // The single near pixel gets 256 * (1 - 1/307200), cut to 255, and the rest 0; counts left from
  // the random frame would shift these values.
  flat[0] = 700;
  EXPECT_EQ(fill(flat, &labels), reference(flat, labels));
}

struct AddressCase {
  std::string host;
  int32_t port;
  const char* address;
  const char* portText;
};

class StatusTextCases : public testing::TestWithParam<AddressCase> {};

TEST_P(StatusTextCases, CutToFit) {
  const AddressCase& c = GetParam();
  UI::setServerAddressTexts(c.host, c.port);
  EXPECT_STREQ(UI::addressText, c.address);
  EXPECT_STREQ(UI::portText, c.portText);
}

// Texts keep their leading characters, and a minus sign takes up room too: INT32_MIN, -2147483648,
// is cut to the seven characters -214748.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatusTextCases,
    testing::Values(AddressCase{"localhost", 9999, "localhost", "9999"},
                    AddressCase{"", -1, "", "-1"},
                    AddressCase{std::string(40, 'h') + "tail", 12345678, "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", "1234567"},
                    AddressCase{"capture.example.org", INT32_MIN, "capture.example.org", "-214748"}));

}  // namespace
