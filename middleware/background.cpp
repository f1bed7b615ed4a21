// Per-cell background: one learnt depth plus one candidate surface with a
// timer (a two-code-word model). The learnt depth follows small drifts
// slowly; a candidate replaces it once it has stayed long enough.
#include "background.h"

#include <cmath>

namespace skeltrack {
namespace {

constexpr float kFloorMarginMm = 40;   // cells this close to the floor plane are floor
constexpr double kAbsorbS = 4.0;       // an unlabelled object still this long joins the scene
constexpr double kRevealS = 0.25;      // a surface behind the scene (something left) this long replaces it
constexpr float kFollowRate = 0.05f;   // per frame: how fast the learnt depth follows the measured one

}  // namespace

void BackgroundModel::configure(int cells) {
  if (model_.size() != size_t(cells)) model_.assign(size_t(cells), Cell{});
}

void BackgroundModel::reset() {
  for (Cell& c : model_) c = Cell{};
}

void BackgroundModel::classify(const DepthGrid& grid, const Plane& floor, uint8_t* foreground) const {
  const int n = grid.width * grid.height;
  for (int i = 0; i < n; ++i) {
    const uint16_t z = grid.z[i];
    foreground[i] = z != 0 && inFront(i, z) &&
                    (!floor.valid || heightAbove(floor, grid.points[i]) > kFloorMarginMm);
  }
}

void BackgroundModel::learn(const DepthGrid& grid, const uint16_t* userLabels, double dtS, bool floorKnown) {
  const int n = grid.width * grid.height;
  for (int i = 0; i < n; ++i) {
    const uint16_t z = grid.z[i];
    if (z == 0) continue;
    Cell& c = model_[i];
    if (c.depth == 0) {
      // Nothing learnt here yet: what stays there briefly without being a user
      // is scene. Not at once: someone coming out from behind a person onto
      // cells never seen empty needs a few frames to look like a person.
      if (userLabels[i] != 0 || !floorKnown) {
        c.candidateS = 0;
      } else if (c.candidate != 0 && std::fabs(float(z) - c.candidate) <= foregroundMargin(z)) {
        c.candidateS += float(dtS);
        if (c.candidateS >= kRevealS) c.depth = z, c.candidateS = 0;
      } else {
        c.candidate = z;
        c.candidateS = 0;
      }
      continue;
    }
    const float margin = foregroundMargin(c.depth);
    if (std::fabs(z - c.depth) <= margin) {
      c.depth += (z - c.depth) * kFollowRate;
      c.candidateS = 0;
      continue;
    }
    const bool behind = z > c.depth;
    if (!behind && userLabels[i] != 0) {  // a user's pixel: never absorbed
      c.candidateS = 0;
      continue;
    }
    if (c.candidate != 0 && std::fabs(float(z) - c.candidate) <= foregroundMargin(z)) {
      c.candidateS += float(dtS);
    } else {
      c.candidate = z;
      c.candidateS = 0;
    }
    if (c.candidateS >= (behind ? kRevealS : kAbsorbS)) {
      c.depth = z;
      c.candidateS = 0;
    }
  }
}

}  // namespace skeltrack
