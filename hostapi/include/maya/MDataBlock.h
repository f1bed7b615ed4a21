// Stand-in for the host's data block: the attribute values of one node, handed
// to compute. Valid only during that compute call.
#pragma once

#include <cstddef>
#include <maya/MDataHandle.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>

class MPlug;

class MDataBlock {
 public:
  MDataBlock(const MDataBlock&);
  ~MDataBlock();

  MDataHandle inputValue(const MObject& attribute, MStatus* ReturnStatus = NULL);
  MDataHandle inputValue(const MPlug& plug, MStatus* ReturnStatus = NULL);
  MDataHandle outputValue(const MObject& attribute, MStatus* ReturnStatus = NULL);
  MStatus setClean(const MPlug& plug);

  // Stand-in internals: the host builds a block on a node object.
  explicit MDataBlock(const MObject& node);

 private:
  MObject node_;
};
