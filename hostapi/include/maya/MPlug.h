// Stand-in for the host's plug: one attribute of one node. Reading a plug whose
// attribute is dirty first runs the node's compute for it; writing a plug marks
// what the attribute affects dirty. Host thread only.
#pragma once

#include <cstddef>
#include <maya/MDGContext.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>
#include <maya/MString.h>

class MPlug {
 public:
  MPlug();
  MPlug(const MObject& node, const MObject& attribute);
  MPlug(const MPlug&);
  MPlug& operator=(const MPlug&);
  ~MPlug();

  MObject node(MStatus* ReturnStatus = NULL) const;
  MObject attribute(MStatus* ReturnStatus = NULL) const;
  bool isNull(MStatus* ReturnStatus = NULL) const;
  MString name(MStatus* ReturnStatus = NULL) const;
  MString partialName(MStatus* ReturnStatus = NULL) const;
  bool isCompound(MStatus* ReturnStatus = NULL) const;
  unsigned int numChildren(MStatus* ReturnStatus = NULL) const;
  MPlug child(unsigned int index, MStatus* ReturnStatus = NULL) const;

  // Reads leave the destination untouched on failure.
  MStatus getValue(bool&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(short&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(int&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(float&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(double&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(MString&, MDGContext& ctx = MDGContext::fsNormal) const;
  MStatus getValue(MObject&, MDGContext& ctx = MDGContext::fsNormal) const;

  bool asBool(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  short asShort(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  // Fractions are truncated toward zero; out-of-range values saturate; NaN gives 0.
  int asInt(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  float asFloat(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  double asDouble(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  MString asString(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;
  // The attribute's data object (null when none is set).
  MObject asMObject(MDGContext& ctx = MDGContext::fsNormal, MStatus* ReturnStatus = NULL) const;

  MStatus setValue(bool);
  MStatus setValue(short);
  MStatus setValue(int);
  MStatus setValue(float);
  MStatus setValue(double);
  MStatus setValue(const MString&);
  MStatus setValue(const char*);
  MStatus setValue(const MObject& data);

  bool operator==(const MPlug&) const;
  bool operator==(const MObject& attribute) const;
  bool operator!=(const MPlug&) const;
  bool operator!=(const MObject& attribute) const;

 private:
  MObject node_;
  MObject attribute_;
};
