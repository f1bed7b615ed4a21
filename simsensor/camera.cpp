// The Kinect-class camera stage: ideal depth in, delivered depth out.
// Model and sources: README.md, "The camera".
#include "camera.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "scene.h"

namespace simsensor {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Disparity codes: 11 bits, as the sensor reports them.
constexpr int kDisparityCodes = 2048;
// Gaussian samples come from a fixed table indexed by 12 random bits: a
// frame needs 300 000 of them and the tails beyond 3.4 sigma do not matter here.
constexpr int kGaussianBits = 12;
constexpr int kGaussianCount = 1 << kGaussianBits;

// splitmix64: a small, fast generator whose streams for nearby seeds are
// unrelated, so (seed, frame) can seed it directly.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)
  // 12-bit indices into the Gaussian table, five per 64-bit draw.
  uint64_t bits = 0;
  int left = 0;
  unsigned gaussianIndex() {
    if (left == 0) {
      bits = next();
      left = 5;
    }
    --left;
    const unsigned i = unsigned(bits & (kGaussianCount - 1));
    bits >>= kGaussianBits;
    return i;
  }
};

// Standard normal samples with mean exactly 0 and std exactly 1.
const std::array<float, kGaussianCount>& gaussianTable() {
  static const std::array<float, kGaussianCount> table = [] {
    std::array<double, kGaussianCount> g{};
    std::mt19937_64 gen(20121);
    std::normal_distribution<double> normal;
    double mean = 0;
    for (double& v : g) mean += (v = normal(gen));
    mean /= kGaussianCount;
    double var = 0;
    for (double& v : g) {
      v -= mean;
      var += v * v;
    }
    const double scale = 1.0 / std::sqrt(var / kGaussianCount);
    std::array<float, kGaussianCount> out{};
    for (int i = 0; i < kGaussianCount; ++i) out[i] = float(g[i] * scale);
    return out;
  }();
  return table;
}

double focalTimesBaseline() { return focalLengthPx() * kinect::kBaselineMm; }

// Disparity code (1/8 pixel units) -> delivered depth, mm, like the sensor's own table.
const std::array<uint16_t, kDisparityCodes>& depthOfCode() {
  static const std::array<uint16_t, kDisparityCodes> table = [] {
    std::array<uint16_t, kDisparityCodes> t{};
    const double fb = focalTimesBaseline();
    for (int k = 1; k < kDisparityCodes; ++k)
      t[k] = uint16_t(std::min(65535.0, std::round(fb / (k * kinect::kDisparityStepPx))));
    t[0] = 0;
    return t;
  }();
  return table;
}

// Depth (mm) -> disparity in codes (1/8 pixel), f*b/z, for every 16-bit depth.
const std::vector<float>& codesOfDepth() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536, 0.0f);
    const double fb = focalTimesBaseline();
    for (size_t z = 1; z < t.size(); ++z) t[z] = float(fb / double(z) / kinect::kDisparityStepPx);
    return t;
  }();
  return table;
}

// Chance to lose a pixel whose surface has this tangent of the angle of
// incidence: linear in the angle from kGrazingStartDeg (0) to kGrazingAllDeg
// (1). Tabled in steps of 1/16 of the tangent, as atan per pixel is costly.
double grazingChance(double slope) {
  constexpr int kPerUnit = 16, kEntries = 64 * kPerUnit;
  static const std::array<float, kEntries> table = [] {
    std::array<float, kEntries> t{};
    for (int i = 0; i < kEntries; ++i) {
      const double deg = std::atan(double(i) / kPerUnit) * 180 / kPi;
      t[size_t(i)] = float(std::clamp((deg - kinect::kGrazingStartDeg) / (kinect::kGrazingAllDeg - kinect::kGrazingStartDeg), 0.0, 1.0));
    }
    return t;
  }();
  const double index = slope * kPerUnit;
  return index >= kEntries - 1 ? 1.0 : table[size_t(index + 0.5)];
}

}  // namespace

bool parseNoise(const char* name, Noise* out) {
  if (std::strcmp(name, "kinect") == 0) *out = Noise::Kinect;
  else if (std::strcmp(name, "none") == 0) *out = Noise::None;
  else return false;
  return true;
}

const char* noiseName(Noise noise) { return noise == Noise::None ? "none" : "kinect"; }

double focalLengthPx() { return kDepthWidth / (std::tan(kHorizontalFov / 2) * 2); }
double disparityPx(double depthMm) { return focalTimesBaseline() / depthMm; }
double quantisationStepMm(double depthMm) {
  return depthMm * depthMm * kinect::kDisparityStepPx / focalTimesBaseline();
}
double noiseSigmaMm(double depthMm) { return kinect::kNoiseAt1mMm * (depthMm / 1000.0) * (depthMm / 1000.0); }
double shadowWidthPx(double nearMm, double farMm) { return focalTimesBaseline() * (1.0 / nearMm - 1.0 / farMm); }

Camera::Camera(const CameraConfig& config) : config_(config) {}

void Camera::apply(int64_t frame, uint16_t* depth, uint16_t* labels, int width, int height) {
  if (config_.noise == Noise::None) return;
  const size_t pixels = size_t(width) * height;
  ideal_.assign(depth, depth + pixels);
  if (labels) labelsIn_.assign(labels, labels + pixels);
  else labelsIn_.assign(pixels, 0);
  shadow_.assign(pixels, 0);
  const auto& codes = codesOfDepth();

  // The projector's shadow. A surface point at column u and depth z appears in
  // the projector's view at column u -/+ f*b/z (the projector sits b to the
  // camera's right, which is the image's right when unmirrored). It is unlit
  // when a point nearer the projector along the row reaches the same or a
  // further projector column: scan from the projector's side keeping the
  // extreme projector column seen so far. (codes = f*b/z in 1/8 pixels.)
  const float step = float(kinect::kDisparityStepPx);
  for (int v = 0; v < height; ++v) {
    const uint16_t* row = ideal_.data() + size_t(v) * width;
    uint8_t* shade = shadow_.data() + size_t(v) * width;
    if (config_.mirrored) {  // projector on the image's left: u_p = u + fb/z
      float reach = -1e30f;
      for (int u = 0; u < width; ++u) {
        if (row[u] == 0) continue;
        const float up = float(u) + codes[row[u]] * step;
        if (up < reach) shade[u] = 1;
        else reach = up;
      }
    } else {  // projector on the image's right: u_p = u - fb/z
      float reach = 1e30f;
      for (int u = width - 1; u >= 0; --u) {
        if (row[u] == 0) continue;
        const float up = float(u) - codes[row[u]] * step;
        if (up > reach) shade[u] = 1;
        else reach = up;
      }
    }
  }

  Random rng{0x5eed0000c0ffeeull ^ (config_.seed * 0x9e3779b97f4a7c15ull)};
  rng.state = Random{rng.state ^ uint64_t(frame) * 0xd1b54a32d192ed03ull}.next();
  const auto& gauss = gaussianTable();
  const auto& depthOf = depthOfCode();
  // The random error is Gaussian in disparity with a constant std, so in depth
  // it grows with the square of the distance.
  const float sigmaCodes = float(kinect::kNoiseAt1mMm * 1e-6 * focalTimesBaseline() / kinect::kDisparityStepPx);
  // Grazing test without a division: slope^2 = |grad|^2 * f^2 / z^2 (grad in mm
  // per pixel, here doubled by central differences) against tan^2(start).
  const double f = focalLengthPx();
  const double tanStart = std::tan(kinect::kGrazingStartDeg * kPi / 180);
  const float grazeK = float(4 * tanStart * tanStart / (f * f));
  constexpr int kJumpPer1024 = int(kinect::kEdgeJumpRatio * 1024 + 0.5);

  for (int v = 0; v < height; ++v) {
    const size_t rowStart = size_t(v) * width;
    const uint16_t* row = ideal_.data() + rowStart;
    const uint16_t* above = v > 0 ? row - width : nullptr;
    const uint16_t* below = v + 1 < height ? row + width : nullptr;
    for (int u = 0; u < width; ++u) {
      const size_t p = rowStart + size_t(u);
      int z = row[u];
      uint16_t label = labelsIn_[p];
      if (z == 0 || shadow_[p]) {
        depth[p] = 0;
        if (labels) labels[p] = 0;
        continue;
      }
      // Neighbours with data: the farthest and the nearest (0 = no data).
      const int l = u > 0 ? row[u - 1] : 0, r = u + 1 < width ? row[u + 1] : 0;
      const int a = above ? above[u] : 0, b = below ? below[u] : 0;
      const int farZ = std::max(std::max(l, r), std::max(a, b));
      auto orFar = [](int q) { return q ? q : 0x10000; };
      const int nearZ = std::min(std::min(orFar(l), orFar(r)), std::min(orFar(a), orFar(b)));
      const int jump = (z * kJumpPer1024) >> 10;
      // The neighbour holding depth q, for its label.
      auto labelOf = [&](int q) {
        if (q == l) return labelsIn_[p - 1];
        if (q == r) return labelsIn_[p + 1];
        if (q == a) return labelsIn_[p - size_t(width)];
        return labelsIn_[p + size_t(width)];
      };
      bool dropped = false;
      if (farZ - z > jump) {  // silhouette, near side
        const double chance = rng.uniform();
        if (chance < kinect::kEdgeDropChance) {
          dropped = true;
        } else if (chance < kinect::kEdgeDropChance + kinect::kEdgeToFarChance) {
          label = labelOf(farZ);
          z = farZ;
        }
      } else if (nearZ <= 0xffff && z - nearZ > jump) {  // silhouette, far side
        if (rng.uniform() < kinect::kEdgeToNearChance) {
          label = labelOf(nearZ);
          z = nearZ;
        }
      } else if ((l != 0) & (r != 0) & (a != 0) & (b != 0)) {
        // Grazing angle: the depth gradient per unit of lateral distance
        // (a pixel spans z/f mm) is the tangent of the angle of incidence.
        const float gx = float(r - l), gy = float(b - a);
        const float g2 = gx * gx + gy * gy;
        if (g2 > grazeK * float(z) * float(z)) {
          const double slope = std::sqrt(double(g2)) * 0.5 * f / z;
          dropped = rng.uniform() < grazingChance(slope);
        }
      }
      if (dropped || z < kinect::kMinRangeMm || z > kinect::kMaxRangeMm) {
        depth[p] = 0;
        if (labels) labels[p] = 0;
        continue;
      }
      const float c = codes[z] + sigmaCodes * gauss[rng.gaussianIndex()];
      const int code = std::clamp(int(c + 0.5f), 1, kDisparityCodes - 1);
      depth[p] = depthOf[size_t(code)];
      if (labels) labels[p] = label;
    }
  }
}

}  // namespace simsensor
