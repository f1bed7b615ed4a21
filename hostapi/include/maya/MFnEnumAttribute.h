// Stand-in for the host's enumeration attribute function set: a short integer
// with named fields.
#pragma once

#include <cstddef>
#include <maya/MFnAttribute.h>

// A field pairs a name with a short index, and fieldName and fieldIndex look it up in opposite
// directions. Defaults are given as the index, not the name. getMin, getMax and getDefault deliver
// through their reference argument and return a status.
class MFnEnumAttribute : public MFnAttribute {
 public:
  MFnEnumAttribute();
  MFnEnumAttribute(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnEnumAttribute() override;
  MFn::Type type() const override;

  MObject create(const MString& fullName, const MString& briefName, short defaultValue = 0,
                 MStatus* ReturnStatus = NULL);
  MStatus addField(const MString& fieldName, short index);
  MString fieldName(short index, MStatus* ReturnStatus = NULL) const;
  short fieldIndex(const MString& fieldName, MStatus* ReturnStatus = NULL) const;
  MStatus getMin(short& minValue) const;
  MStatus getMax(short& maxValue) const;
  MStatus setDefault(short index);
  MStatus getDefault(short& index) const;
};
