// Stand-in for the host's 3-vector of 64-bit floats.
#pragma once

// Holds three doubles that start at zero; equality is exact per component, without tolerance, and
// an index of 2 or above reaches z.
class MVector {
 public:
  MVector() : x(0.0), y(0.0), z(0.0) {}
  MVector(double xx, double yy, double zz = 0.0) : x(xx), y(yy), z(zz) {}
  bool operator==(const MVector& o) const { return x == o.x && y == o.y && z == o.z; }
  bool operator!=(const MVector& o) const { return !(*this == o); }
  double& operator[](unsigned int i) { return i == 0 ? x : i == 1 ? y : z; }
  double operator[](unsigned int i) const { return i == 0 ? x : i == 1 ? y : z; }

  double x, y, z;
};
