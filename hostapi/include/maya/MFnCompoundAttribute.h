// Stand-in for the host's general compound attribute function set.
#pragma once

#include <cstddef>
#include <maya/MFnAttribute.h>

// Attached to an existing compound, it hands out children by index from 0 to numChildren() - 1,
// which is how printAttribute walks an attribute tree; create and addChild serve the building
// side.
class MFnCompoundAttribute : public MFnAttribute {
 public:
  MFnCompoundAttribute();
  MFnCompoundAttribute(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnCompoundAttribute() override;
  MFn::Type type() const override;

  MObject create(const MString& fullName, const MString& briefName,
                 MStatus* ReturnStatus = NULL);
  MStatus addChild(const MObject& child);
  unsigned int numChildren(MStatus* ReturnStatus = NULL) const;
  MObject child(unsigned int index, MStatus* ReturnStatus = NULL) const;
};
