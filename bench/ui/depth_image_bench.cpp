// Depth-image fill over one 640 x 480 frame (histogram, cumulative, brightness
// and colour passes) next to copying the same bytes in the same run: depth and
// labels in (4 bytes per pixel), RGB out (3 bytes per pixel). Target: the fill
// costs no more than 3x the copy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "server/ui/depth_image.h"

namespace {

constexpr int kWidth = 640;   // pixels
constexpr int kHeight = 480;  // pixels
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

// A room-like frame: a floor-to-wall depth ramp (1500..6000 mm) with sensor
// noise, a few holes without measurement, and two people labelled 1 and 2.
struct Frame {
  std::vector<uint16_t> depth = std::vector<uint16_t>(kPixels);
  std::vector<uint16_t> labels = std::vector<uint16_t>(kPixels);
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kPixels * 3);
  Frame() {
    std::mt19937 random(1);
    std::uniform_int_distribution<int> noiseMm(-8, 8), hole(0, 49);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const size_t p = static_cast<size_t>(y) * kWidth + x;
        int d = 6000 - (4500 * y) / kHeight + noiseMm(random);
        uint16_t user = 0;
        if (x > 150 && x < 250 && y > 100) { d = 2200 + noiseMm(random); user = 1; }
        if (x > 400 && x < 480 && y > 140) { d = 3100 + noiseMm(random); user = 2; }
        depth[p] = hole(random) == 0 ? 0 : static_cast<uint16_t>(d);
        labels[p] = user;
      }
    }
  }
};

void BM_FillDepthImage(benchmark::State& state) {
  Frame frame;
  auto work = std::make_unique<UI::DepthImageWorkspace>();
  for (auto _ : state) {
    UI::fillDepthImage(frame.depth.data(), frame.labels.data(), kPixels, frame.rgb.data(), *work);
    benchmark::DoNotOptimize(frame.rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPixels * 7);
}
BENCHMARK(BM_FillDepthImage);

// The same bytes moved with no work: each pixel's two depth bytes and low
// label byte become its three output bytes.
void BM_CopySameBytes(benchmark::State& state) {
  Frame frame;
  for (auto _ : state) {
    const uint16_t* depth = frame.depth.data();
    const uint16_t* labels = frame.labels.data();
    uint8_t* rgb = frame.rgb.data();
    for (size_t p = 0; p < kPixels; ++p) {
      rgb[3 * p] = static_cast<uint8_t>(depth[p]);
      rgb[3 * p + 1] = static_cast<uint8_t>(depth[p] >> 8);
      rgb[3 * p + 2] = static_cast<uint8_t>(labels[p]);
    }
    benchmark::DoNotOptimize(frame.rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPixels * 7);
}
BENCHMARK(BM_CopySameBytes);

// The plainest copy of the same amount: memcpy of the 4 input bytes per pixel
// and of 3 bytes per pixel into the output.
void BM_MemcpySameBytes(benchmark::State& state) {
  Frame frame;
  std::vector<uint8_t> in(kPixels * 4);
  for (auto _ : state) {
    std::memcpy(in.data(), frame.depth.data(), kPixels * 2);
    std::memcpy(in.data() + kPixels * 2, frame.labels.data(), kPixels * 2);
    std::memcpy(frame.rgb.data(), in.data(), kPixels * 3);
    benchmark::DoNotOptimize(frame.rgb.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPixels * 7);
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace

BENCHMARK_MAIN();
