// Stand-in for the host's attribute function set: names and the flags every
// attribute carries. Flags default as in the host: readable, writable,
// connectable and storable on; keyable, hidden, array and used-as-colour off.
#pragma once

#include <cstddef>
#include <maya/MFnBase.h>
#include <maya/MString.h>

class MFnAttribute : public MFnBase {
 public:
  MFnAttribute();
  MFnAttribute(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnAttribute() override;
  MFn::Type type() const override;

  MString name() const;
  MString shortName() const;
  MObject parent(MStatus* ReturnStatus = NULL) const;

  bool isReadable(MStatus* ReturnStatus = NULL) const;
  bool isWritable(MStatus* ReturnStatus = NULL) const;
  bool isConnectable(MStatus* ReturnStatus = NULL) const;
  bool isStorable(MStatus* ReturnStatus = NULL) const;
  bool isKeyable(MStatus* ReturnStatus = NULL) const;
  bool isHidden(MStatus* ReturnStatus = NULL) const;
  bool isArray(MStatus* ReturnStatus = NULL) const;
  bool isUsedAsColor(MStatus* ReturnStatus = NULL) const;

  MStatus setReadable(bool state);
  MStatus setWritable(bool state);
  MStatus setConnectable(bool state);
  MStatus setStorable(bool state);
  MStatus setKeyable(bool state);
  MStatus setHidden(bool state);
  MStatus setArray(bool state);
  MStatus setUsedAsColor(bool state);
};
