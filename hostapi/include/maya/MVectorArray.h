// Stand-in for the host's growable array of MVector. Copies are deep.
#pragma once

#include <maya/MStatus.h>
#include <maya/MVector.h>
#include <vector>

class MVectorArray {
 public:
  MVectorArray();
  MVectorArray(const MVectorArray&);
  MVectorArray& operator=(const MVectorArray&);
  MVectorArray(unsigned int initialSize, const MVector& initialValue = MVector());
  ~MVectorArray();

  unsigned int length() const;
  // New elements are (0, 0, 0).
  MStatus setLength(unsigned int length);
  MStatus set(const MVector& element, unsigned int index);
  MStatus append(const MVector& element);
  MStatus clear();
  // No range check, as in the host: callers keep index < length().
  MVector& operator[](unsigned int index);
  const MVector& operator[](unsigned int index) const;

 private:
  std::vector<MVector> elements_;
};
