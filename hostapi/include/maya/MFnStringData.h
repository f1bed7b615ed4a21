// Stand-in for the host's string data function set.
#pragma once

#include <cstddef>
#include <maya/MFnData.h>

// The text lives in a data object, which create returns as an MObject; that handle is what a typed
// attribute takes as its default or a plug as its value.
class MFnStringData : public MFnData {
 public:
  MFnStringData();
  MFnStringData(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnStringData() override;
  MFn::Type type() const override;

  MObject create(const MString& text, MStatus* ReturnStatus = NULL);
  MObject create(MStatus* ReturnStatus = NULL);
  MString string(MStatus* ReturnStatus = NULL) const;
  MStatus set(const MString& text);
};
