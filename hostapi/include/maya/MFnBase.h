// Stand-in for the base of the host's function sets: a function set works on the
// object it is attached to.
#pragma once

#include <maya/MFn.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>

class MFnBase {
 public:
  MFnBase();
  virtual ~MFnBase();
  virtual MFn::Type type() const;
  bool hasObj(MFn::Type) const;
  MObject object(MStatus* ReturnStatus = NULL) const;
  virtual MStatus setObject(const MObject& object);

 protected:
  MObject object_;
};
