// skelcastSimSnapshot: writes frames of a scene as pictures (binary PPM), the
// depth shaded grey (near is bright) and each user tinted in its own colour.
// Used to make the pictures in README.md and to look at new scenes and bodies.
//
//   skelcastSimSnapshot SCENE FRAME[,FRAME...] OUT_PREFIX   -> OUT_PREFIX-FRAME.ppm
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "scene.h"

namespace {

// Depths drawn from bright (near) to dark (far), mm.
constexpr float kNearShadeMm = 500, kFarShadeMm = 6000;

int usage() {
  std::fprintf(stderr, "usage: skelcastSimSnapshot SCENE FRAME[,FRAME...] OUT_PREFIX\n");
  return 1;
}

bool writePpm(const std::string& path, const simsensor::World& w) {
  static const unsigned char tint[6][3] = {{80, 140, 255}, {90, 230, 90}, {250, 220, 60},
                                           {255, 90, 80},  {70, 220, 230}, {230, 120, 230}};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(("fopen " + path).c_str());
    return false;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", simsensor::kDepthWidth, simsensor::kDepthHeight);
  std::vector<unsigned char> row(size_t(simsensor::kDepthWidth) * 3);
  for (int v = 0; v < simsensor::kDepthHeight; ++v) {
    for (int u = 0; u < simsensor::kDepthWidth; ++u) {
      const size_t p = size_t(v) * simsensor::kDepthWidth + u;
      const uint16_t d = w.depthMap()[p];
      float shade = d == 0 ? 0 : 1 - (d - kNearShadeMm) / (kFarShadeMm - kNearShadeMm);
      shade = shade < 0.1f ? (d == 0 ? 0 : 0.1f) : shade > 1 ? 1 : shade;
      const uint16_t label = w.labelMap()[p];
      for (int c = 0; c < 3; ++c) {
        const float base = label ? tint[(label - 1) % 6][c] : 255;
        row[size_t(u) * 3 + c] = (unsigned char)(base * shade);
      }
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  const bool ok = std::fclose(f) == 0;
  if (!ok) std::perror(("fclose " + path).c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  simsensor::WorldConfig config;
  config.scene = argv[1];
  config.needPose = true;
  if (!simsensor::isSceneName(config.scene)) {
    std::fprintf(stderr, "skelcastSimSnapshot: unknown scene \"%s\"\n", argv[1]);
    return 1;
  }
  std::vector<long> frames;
  std::stringstream list(argv[2]);
  for (std::string item; std::getline(list, item, ',');) {
    char* end = nullptr;
    const long f = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end || f < 0) {
      std::fprintf(stderr, "skelcastSimSnapshot: bad frame \"%s\"\n", item.c_str());
      return 1;
    }
    frames.push_back(f);
  }
  try {
    simsensor::GroundTruth truth(config, /*render=*/true);
    for (long f : frames) {
      const std::string path = std::string(argv[3]) + "-" + std::to_string(f) + ".ppm";
      if (!writePpm(path, truth.at(f))) return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "skelcastSimSnapshot: %s\n", e.what());
    return 2;
  }
  return 0;
}
