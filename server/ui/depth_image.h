// Depth image colouring for the tracking view: turns one depth map and its user
// label map into RGB bytes (brightness from a cumulative depth histogram, near is
// bright; users tinted by their label colour). No GL, no OpenNI: C_GlDisplay calls
// it on the UI thread once per frame; the tests and the benchmark call it directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace UI {

// Histogram entries: depths 1..9999 mm are counted. Deeper pixels are outside
// the table and drawn black, like pixels without a measurement (depth 0).
constexpr int kHistogramDepthsMm = 10000;

// Tint by user label: index label % 10 for labels 1.., index 10 for label 0
// (no user). Components are 0..1 multipliers of the pixel's brightness.
constexpr int kLabelColourCount = 11;
constexpr int kNoUserColour = 10;
struct RgbF {
  float r, g, b;
};
extern const RgbF kUserColours[kLabelColourCount];

// Working storage of one fill, kept by the caller so a frame allocates nothing
// (about 300 KB: construct once, on the heap, and reuse).
struct DepthImageWorkspace {
  DepthImageWorkspace();
  // Counts, then cumulative counts, then brightness per depth in mm (0..9999).
  std::array<int32_t, kHistogramDepthsMm> histogram;
  // Grey pixel (v, v, v, 0 as bytes in memory) per 16-bit depth value. Entry 0
  // and entries >= 10000 stay 0, so unmeasured and too-deep pixels come out
  // black without a branch; only entries 1..9999 are rebuilt per frame.
  std::array<uint32_t, 65536> grey;
  // Pixel (R, G, B, 0 as bytes in memory) per colour index and brightness v:
  // each component trunc(colour component * v).
  uint32_t shade[kLabelColourCount][256];
};

// Fills `rgb` (3 bytes per pixel, R G B, in map order) from `pixelCount` depth
// values in mm and as many user labels (OpenNI user ids, 0 = no user). `labels`
// may be null: every pixel is then treated as belonging to no user.
void fillDepthImage(const uint16_t* depth, const uint16_t* labels, size_t pixelCount,
                    uint8_t* rgb, DepthImageWorkspace& work);

}  // namespace UI
