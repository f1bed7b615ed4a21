// Data function sets of the stand-in API: string and vector-array data objects.
#include <maya/MFnStringData.h>
#include <maya/MFnVectorArrayData.h>

#include "model.h"

using skelcast::hostapi::StringData;
using skelcast::hostapi::VectorArrayData;

namespace {
void setStatus(MStatus* status, MStatus value) {
  if (status) *status = value;
}
// The cast is also the type check: a handle holding another kind of object gives null, which the
// methods below report as kInvalidParameter. The result is a borrowed pointer, good only while
// something still holds the object.
StringData* stringOf(const MObject& o) { return dynamic_cast<StringData*>(o.standinObject().get()); }
VectorArrayData* vectorsOf(const MObject& o) {
  return dynamic_cast<VectorArrayData*>(o.standinObject().get());
}
}  // namespace

// ---- MFnStringData ----
MFnStringData::MFnStringData() = default;
// A wrong object is kept all the same; status alone tells, and string() and set() check object_
// again on each call.
MFnStringData::MFnStringData(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, stringOf(object) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnStringData::~MFnStringData() = default;
MFn::Type MFnStringData::type() const { return MFn::kStringData; }
MObject MFnStringData::create(const MString& text, MStatus* status) {
  auto data = std::make_shared<StringData>();
  data->text = text.asChar();
  // The function set moves on to the new object, so a later set() or string() acts on that one and
  // the object attached before is left as it was.
  object_ = MObject(std::move(data));
  setStatus(status, MS::kSuccess);
  return object_;
}
MObject MFnStringData::create(MStatus* status) { return create(MString(), status); }
MString MFnStringData::string(MStatus* status) const {
  StringData* d = stringOf(object_);
  setStatus(status, d ? MS::kSuccess : MS::kInvalidParameter);
  return d ? MString(d->text.c_str()) : MString();
}
MStatus MFnStringData::set(const MString& text) {
  StringData* d = stringOf(object_);
  if (!d) return MS::kInvalidParameter;
  d->text = text.asChar();
  return MS::kSuccess;
}

// ---- MFnVectorArrayData ----
MFnVectorArrayData::MFnVectorArrayData() = default;
MFnVectorArrayData::MFnVectorArrayData(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, vectorsOf(object) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnVectorArrayData::~MFnVectorArrayData() = default;
MFn::Type MFnVectorArrayData::type() const { return MFn::kVectorArrayData; }
MObject MFnVectorArrayData::create(MStatus* status) { return create(MVectorArray(), status); }
MObject MFnVectorArrayData::create(const MVectorArray& array, MStatus* status) {
  auto data = std::make_shared<VectorArrayData>();
  data->array = array;
  object_ = MObject(std::move(data));
  setStatus(status, MS::kSuccess);
  return object_;
}
// A length of 0 can mean an empty array or a wrong object; only status tells them apart.
unsigned int MFnVectorArrayData::length(MStatus* status) const {
  VectorArrayData* d = vectorsOf(object_);
  setStatus(status, d ? MS::kSuccess : MS::kInvalidParameter);
  return d ? d->array.length() : 0;
}
// The result refers to the object's storage, so it depends on that object staying alive. For a
// wrong object it is a separate empty array, and writes to it reach no data.
MVectorArray MFnVectorArrayData::array(MStatus* status) {
  VectorArrayData* d = vectorsOf(object_);
  setStatus(status, d ? MS::kSuccess : MS::kInvalidParameter);
  // The object's own storage, not a copy, as the host hands it out.
  return d ? MVectorArray::referringTo(d->array) : MVectorArray();
}
MStatus MFnVectorArrayData::copyTo(MVectorArray& array) const {
  VectorArrayData* d = vectorsOf(object_);
  if (!d) return MS::kInvalidParameter;
  array = d->array;
  return MS::kSuccess;
}
// Writes into the existing data object instead of making a new one, so whoever else holds that
// object sees the new contents.
MStatus MFnVectorArrayData::set(const MVectorArray& array) {
  VectorArrayData* d = vectorsOf(object_);
  if (!d) return MS::kInvalidParameter;
  d->array = array;
  return MS::kSuccess;
}
