// The background stage: a per-pixel (per grid cell) model of the static
// scene. A cell is foreground when something stands in front of what the
// model learnt there, or when nothing has been learnt there yet. The model
// keeps learning while people are present: cells nobody is on absorb what
// stays still there (a chair that was moved becomes background after
// kAbsorbS), cells where the scene opened up take the farther depth, and
// cells labelled as a user are never absorbed. Called by users.cpp on the
// node's update thread: classify() before segmentation, learn() after
// identity tracking has labelled the cells.
#pragma once

#include <cstdint>
#include <vector>

#include "grid.h"
#include "types.h"

namespace skeltrack {

class BackgroundModel {
 public:
  void configure(int cells);  // forgets everything when the size changes
  void reset();

  // foreground[i] = 1 for cells in front of the static scene (or not learnt
  // yet) and above the floor; 0 otherwise.
  void classify(const DepthGrid& grid, const Plane& floor, uint8_t* foreground) const;
  // Learns from this frame; userLabels = the users found per cell (0 = none).
  // Until the floor is known nothing new is learnt: without it people cannot
  // be told from the scene they stand in.
  void learn(const DepthGrid& grid, const uint16_t* userLabels, double dtS, bool floorKnown);

  // Whether depth z (mm) at a pixel of cell i lies in front of the static scene.
  bool inFront(int cell, uint16_t z) const {
    const float b = model_[cell].depth;
    return b == 0 || z < b - foregroundMargin(b);
  }
  float depth(int cell) const { return model_[cell].depth; }  // mm, 0 = not learnt

  static float foregroundMargin(float zMm) { return 40.0f + 2.5f * depthNoiseMm(zMm); }

 private:
  struct Cell {
    float depth = 0;          // mm of the static scene, 0 = not learnt yet
    uint16_t candidate = 0;   // mm of a different surface that may become the scene
    float candidateS = 0;     // seconds the candidate has stayed
  };
  std::vector<Cell> model_;
};

}  // namespace skeltrack
