// Stand-in for the host's typed attribute function set: attributes whose value
// is a data object (string, vector array, ...).
#pragma once

#include <cstddef>
#include <maya/MFnAttribute.h>
#include <maya/MFnData.h>

class MFnTypedAttribute : public MFnAttribute {
 public:
  MFnTypedAttribute();
  MFnTypedAttribute(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnTypedAttribute() override;
  MFn::Type type() const override;

  MObject create(const MString& fullName, const MString& briefName, MFnData::Type type,
                 const MObject& defaultData = MObject::kNullObj,
                 MStatus* ReturnStatus = NULL);
  MFnData::Type attrType(MStatus* ReturnStatus = NULL) const;
  MStatus getDefault(MObject& defaultData);
  MStatus setDefault(const MObject& defaultData);
};
