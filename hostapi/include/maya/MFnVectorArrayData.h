// Stand-in for the host's vector-array data function set.
#pragma once

#include <cstddef>
#include <maya/MFnData.h>
#include <maya/MVectorArray.h>

class MFnVectorArrayData : public MFnData {
 public:
  MFnVectorArrayData();
  MFnVectorArrayData(const MObject& object, MStatus* ReturnStatus = NULL);
  ~MFnVectorArrayData() override;
  MFn::Type type() const override;

  MObject create(MStatus* ReturnStatus = NULL);
  MObject create(const MVectorArray& array, MStatus* ReturnStatus = NULL);
  unsigned int length(MStatus* ReturnStatus = NULL) const;
  // The attached object's array itself: changes through it change the object
  // (empty, with an error status, when no vector-array object is attached).
  MVectorArray array(MStatus* ReturnStatus = NULL);
  MStatus copyTo(MVectorArray& array) const;
  MStatus set(const MVectorArray& array);
};
