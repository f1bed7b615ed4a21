// Stand-in for the host's numeric attribute function set: single numbers and
// numeric compounds built from two or three numeric children.
#pragma once

#include <cstddef>
#include <maya/MFnAttribute.h>
#include <maya/MFnNumericData.h>

class MFnNumericAttribute : public MFnAttribute {
 public:
  MFnNumericAttribute();
  MFnNumericAttribute(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnNumericAttribute() override;
  MFn::Type type() const override;

  MObject create(const MString& fullName, const MString& briefName,
                 MFnNumericData::Type unitType, double defaultValue = 0,
                 MStatus* ReturnStatus = NULL);
  // A numeric compound of the children's type (e.g. three floats give k3Float).
  MObject create(const MString& fullName, const MString& briefName,
                 const MObject& child1, const MObject& child2,
                 const MObject& child3 = MObject::kNullObj,
                 MStatus* ReturnStatus = NULL);

  MFnNumericData::Type unitType(MStatus* ReturnStatus = NULL) const;
  unsigned int numChildren(MStatus* ReturnStatus = NULL) const;
  MObject child(unsigned int index, MStatus* ReturnStatus = NULL) const;

  MStatus setDefault(bool);
  MStatus setDefault(short);
  MStatus setDefault(int);
  MStatus setDefault(float);
  MStatus setDefault(double);
  MStatus setDefault(float, float, float);
  MStatus setDefault(double, double, double);
  MStatus getDefault(bool&);
  MStatus getDefault(short&);
  MStatus getDefault(int&);
  MStatus getDefault(float&);
  MStatus getDefault(double&);
  MStatus getDefault(float&, float&, float&);
  MStatus getDefault(double&, double&, double&);
};
