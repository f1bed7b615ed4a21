#include "server/ui/depth_image.h"

#include <algorithm>
#include <cstring>

namespace UI {

const RgbF kUserColours[kLabelColourCount] = {
    {0, 1, 1},  // labels 10, 20, ...: cyan
    {0, 0, 1},  // 1, 11, ...: blue
    {0, 1, 0},  // 2: green
    {1, 1, 0},  // 3: yellow
    {1, 0, 0},  // 4: red
    {0, 1, 1},  // 5: cyan
    {0, 0, 1},  // 6: blue
    {0, 1, 0},  // 7: green
    {1, 1, 0},  // 8: yellow
    {1, 1, 1},  // 9: grey like the background
    {1, 1, 1},  // label 0, no user: grey
};

DepthImageWorkspace::DepthImageWorkspace() {
  histogram.fill(0);
  grey.fill(0);
  for (int c = 0; c < kLabelColourCount; ++c) {
    for (int v = 0; v < 256; ++v) {
      const float value = static_cast<float>(v);
      const uint8_t bytes[4] = {static_cast<uint8_t>(kUserColours[c].r * value),
                                static_cast<uint8_t>(kUserColours[c].g * value),
                                static_cast<uint8_t>(kUserColours[c].b * value), 0};
      std::memcpy(&shade[c][v], bytes, sizeof bytes);
    }
  }
}

void fillDepthImage(const uint16_t* depth, const uint16_t* labels, size_t pixelCount,
                    uint8_t* rgb, DepthImageWorkspace& work) {
  if (pixelCount == 0) return;
  int32_t* histogram = work.histogram.data();
  uint32_t* grey = work.grey.data();
  std::fill(histogram, histogram + kHistogramDepthsMm, 0);

  // Counting pass. Depth 0 (no measurement) lands in entry 0, which is
  // dropped below; depths beyond the table are not counted.
  for (size_t p = 0; p < pixelCount; ++p) {
    const uint16_t d = depth[p];
    if (d < kHistogramDepthsMm) ++histogram[d];
  }
  histogram[0] = 0;
  int32_t total = 0;
  for (int i = 1; i < kHistogramDepthsMm; ++i) total += histogram[i];

  // Cumulative pass: entry i counts the measured pixels at most i mm away.
  for (int i = 1; i < kHistogramDepthsMm; ++i) histogram[i] += histogram[i - 1];

  // Brightness: 256 * (1 - share of pixels at most this far), truncated; the
  // nearest depth is brightest, the farthest 0. A depth that occurs has at
  // least one pixel counted, so its value is at most 255.
  if (total != 0) {
    const double totalPixels = static_cast<double>(static_cast<float>(total));
    for (int i = 1; i < kHistogramDepthsMm; ++i) {
      const int v = static_cast<int>(256.0 * (1.0 - histogram[i] / totalPixels));
      histogram[i] = v;
      grey[i] = work.shade[kNoUserColour][std::min(v, 255)];
    }
  } else {
    std::fill(grey + 1, grey + kHistogramDepthsMm, 0u);
  }

  // Colour pass. Brightness 0 shades to black in every colour, which covers
  // unmeasured and too-deep pixels. Each pixel is stored as 4 bytes whose
  // last byte the next pixel overwrites; the final pixel gets exactly 3.
  const size_t last = pixelCount - 1;
  auto pixel = [&](size_t p) -> uint32_t {
    const uint32_t g = grey[depth[p]];
    const uint16_t u = labels == nullptr ? 0 : labels[p];
    if (u == 0) return g;
    uint8_t v;
    std::memcpy(&v, &g, 1);  // the R byte of a grey pixel is its brightness
    return work.shade[u % 10][v];
  };
  for (size_t p = 0; p < last; ++p) {
    const uint32_t s = pixel(p);
    std::memcpy(rgb + 3 * p, &s, 4);
  }
  const uint32_t s = pixel(last);
  std::memcpy(rgb + 3 * last, &s, 3);
}

}  // namespace UI
