// Stand-in for the host's data handle: one attribute's value inside a node's
// data block, as it was when the handle was taken.
#pragma once

#include <maya/MObject.h>
#include <maya/MString.h>

class MDataHandle {
 public:
  MDataHandle();
  MDataHandle(const MDataHandle&);
  MDataHandle& operator=(const MDataHandle&);
  ~MDataHandle();

  bool asBool() const;
  short asShort() const;
  int asInt() const;
  float asFloat() const;
  double asDouble() const;
  MString asString() const;
  MObject data() const;

  // Stand-in internals.
  MDataHandle(double number, const MObject& data);

 private:
  double number_;
  MObject data_;
};
