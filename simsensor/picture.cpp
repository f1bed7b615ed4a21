// skelcastSimPicture: one frame of a scene twice, side by side, as a binary
// PPM: the ideal depth on the left, the same frame as the camera delivers it
// on the right (near is bright, no data is black). For the README's picture:
//   skelcastSimPicture demo 520 frame.ppm && convert frame.ppm frame.png
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scene.h"

namespace {

// Depth to grey: 0.5 m white .. 5.5 m dark grey; no data black.
unsigned char grey(uint16_t mm) {
  if (mm == 0) return 0;
  const double t = (double(mm) - 500.0) / 5000.0;
  const double clamped = t < 0 ? 0 : (t > 1 ? 1 : t);
  return static_cast<unsigned char>(255 - clamped * 200);
}

std::vector<uint16_t> frameOf(const std::string& scene, long frame, simsensor::Noise noise, uint64_t seed) {
  simsensor::WorldConfig config;
  config.scene = scene;
  config.noise = noise;
  config.seed = seed;
  simsensor::World world(config);
  while (world.frame() < frame) world.advance();
  return std::vector<uint16_t>(world.depthMap(), world.depthMap() + size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: skelcastSimPicture SCENE FRAME OUT.ppm [SEED]\n");
    return 1;
  }
  const std::string scene = argv[1];
  char* end = nullptr;
  const long frame = strtol(argv[2], &end, 10);
  if (!simsensor::isSceneName(scene) || *end != '\0' || frame < 0) {
    fprintf(stderr, "skelcastSimPicture: \"%s\" frame \"%s\": unknown scene or bad frame number\n", argv[1], argv[2]);
    return 1;
  }
  const uint64_t seed = argc == 5 ? strtoull(argv[4], nullptr, 10) : 1;
  const auto ideal = frameOf(scene, frame, simsensor::Noise::None, seed);
  const auto seen = frameOf(scene, frame, simsensor::Noise::Kinect, seed);

  constexpr int kGap = 8;  // pixels between the two images
  const int w = simsensor::kDepthWidth, h = simsensor::kDepthHeight, width = 2 * w + kGap;
  std::vector<unsigned char> rgb(size_t(width) * h * 3, 255);
  for (int v = 0; v < h; ++v)
    for (int u = 0; u < w; ++u) {
      const unsigned char a = grey(ideal[size_t(v) * w + u]), b = grey(seen[size_t(v) * w + u]);
      for (int c = 0; c < 3; ++c) {
        rgb[(size_t(v) * width + u) * 3 + c] = a;
        rgb[(size_t(v) * width + u + w + kGap) * 3 + c] = b;
      }
    }
  FILE* out = fopen(argv[3], "wb");
  if (!out) {
    perror(argv[3]);
    return 2;
  }
  fprintf(out, "P6\n%d %d\n255\n", width, h);
  const bool ok = fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
  if (fclose(out) != 0 || !ok) {
    perror(argv[3]);
    return 2;
  }
  return 0;
}
