// Stand-in for the host's growable array of MVector. Copies are deep; the
// array that MFnVectorArrayData::array returns refers to the data object's own
// storage (as the host's does), so changes through it change the object.
#pragma once

#include <maya/MStatus.h>
#include <maya/MVector.h>
#include <memory>
#include <vector>

class MVectorArray {
 public:
  MVectorArray();
  MVectorArray(const MVectorArray&);
  // Copies the elements into the storage this array refers to.
  MVectorArray& operator=(const MVectorArray&);
  MVectorArray(unsigned int initialSize, const MVector& initialValue = MVector());
  ~MVectorArray();

  unsigned int length() const;
  // New elements are (0, 0, 0). Growing past the allocated room reallocates
  // to exactly the new length.
  MStatus setLength(unsigned int length);
  MStatus set(const MVector& element, unsigned int index);
  // When the allocated room is full, it grows by sizeIncrement() elements.
  MStatus append(const MVector& element);
  MStatus setSizeIncrement(unsigned int newIncrement);
  unsigned int sizeIncrement() const;
  MStatus clear();
  // No range check, as in the host: callers keep index < length().
  MVector& operator[](unsigned int index);
  const MVector& operator[](unsigned int index) const;

  // Stand-in internals: an array that refers to `owner`'s storage (and keeps
  // it alive), for MFnVectorArrayData::array.
  static MVectorArray referringTo(const MVectorArray& owner);
  std::size_t allocated() const;  // elements of room, for tests of the growth

 private:
  struct Storage {
    std::vector<MVector> elements;
    unsigned int sizeIncrement = 16;  // elements; the stand-in assumes a small fixed default
  };
  std::shared_ptr<Storage> storage_;
};
