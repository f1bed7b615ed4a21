// Value types of the stand-in API (MString, MStatus, MObject, MTypeId, MVectorArray,
// contexts and paths) and the registry that holds the host's state.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <maya/MDGContext.h>
#include <maya/MDagPath.h>
#include <maya/MFnBase.h>
#include <maya/MFnData.h>
#include <maya/MFnNumericData.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>
#include <maya/MString.h>
#include <maya/MTypeId.h>
#include <maya/MVectorArray.h>

#include "model.h"

// ---- MString ----
MString::MString() = default;
// A null pointer counts as empty text here and in the assignment, append and compare operators
// that take a C string, because std::string must not be given null.
MString::MString(const char* text) : text_(text ? text : "") {}
MString::MString(const MString&) = default;
MString& MString::operator=(const MString&) = default;
MString& MString::operator=(const char* text) {
  text_ = text ? text : "";
  return *this;
}
MString::~MString() = default;
const char* MString::asChar() const { return text_.c_str(); }
// Counts bytes, not characters of a multi-byte encoding; numChars gives the same figure.
unsigned int MString::length() const { return static_cast<unsigned int>(text_.size()); }
unsigned int MString::numChars() const { return length(); }
MString& MString::operator+=(const MString& o) {
  text_ += o.text_;
  return *this;
}
MString& MString::operator+=(const char* o) {
  text_ += o ? o : "";
  return *this;
}
bool MString::operator==(const MString& o) const { return text_ == o.text_; }
bool MString::operator==(const char* o) const { return text_ == (o ? o : ""); }
bool MString::operator!=(const MString& o) const { return !(*this == o); }
bool MString::operator!=(const char* o) const { return !(*this == o); }
MString operator+(const MString& a, const MString& b) {
  MString r(a);
  r += b;
  return r;
}
MString operator+(const MString& a, const char* b) {
  MString r(a);
  r += b;
  return r;
}
std::ostream& operator<<(std::ostream& os, const MString& s) { return os << s.text_; }

// ---- MStatus ----
MStatus::MStatus() : code_(MS::kSuccess) {}
MStatus::MStatus(MS::MStatusCode code) : code_(code) {}
bool MStatus::operator==(const MStatus& o) const { return code_ == o.code_; }
bool MStatus::operator==(MS::MStatusCode c) const { return code_ == c; }
bool MStatus::operator!=(const MStatus& o) const { return code_ != o.code_; }
bool MStatus::operator!=(MS::MStatusCode c) const { return code_ != c; }
// Success converts to true although its code is 0, the reverse of testing the code as a number.
MStatus::operator bool() const { return code_ == MS::kSuccess; }
MS::MStatusCode MStatus::statusCode() const { return code_; }
MString MStatus::errorString() const {
  switch (code_) {
    case MS::kSuccess: return "(kSuccess): Success";
    case MS::kFailure: return "(kFailure): Unexpected Internal Failure";
    case MS::kInsufficientMemory: return "(kInsufficientMemory): Insufficient Memory";
    case MS::kInvalidParameter: return "(kInvalidParameter): Invalid Parameter";
    case MS::kLicenseFailure: return "(kLicenseFailure): License Failure";
    case MS::kUnknownParameter: return "(kUnknownParameter): Unknown Parameter";
    case MS::kNotImplemented: return "(kNotImplemented): Not Implemented";
    case MS::kNotFound: return "(kNotFound): Not Found";
    case MS::kEndOfFile: return "(kEndOfFile): End of File";
  }
  // Reached only when code_ holds a value outside the enumeration. With no default label in the
  // switch, compilers can warn when a new code lacks its text.
  return "(unknown status code)";
}
void MStatus::perror(const char* prefix) const {
  // The temporary MString lives until the end of the full expression, so its asChar pointer stays
  // valid while fprintf runs.
  std::fprintf(stderr, "%s: %s\n", prefix ? prefix : "", errorString().asChar());
}
void MStatus::perror(const MString& prefix) const { perror(prefix.asChar()); }
void MStatus::clear() { code_ = MS::kSuccess; }

// ---- MObject ----
const MObject MObject::kNullObj;
MObject::MObject() = default;
MObject::MObject(const MObject&) = default;
MObject& MObject::operator=(const MObject&) = default;
MObject::~MObject() = default;
// Takes a share in the object's ownership; copies of this MObject refer to the same object and
// keep it alive.
MObject::MObject(std::shared_ptr<skelcast::hostapi::Object> object) : object_(std::move(object)) {}
bool MObject::isNull() const { return !object_; }
MFn::Type MObject::apiType() const { return object_ ? object_->apiType() : MFn::kInvalid; }
// Tests whether the object can be treated as type t: an exact match first, then the broader types
// that include it. A kAttribute3Float object therefore also answers to kNumericAttribute and
// kAttribute, but a plain kNumericAttribute does not answer to kAttribute3Float. A new concrete
// type must be added to the matching group here.
bool MObject::hasFn(MFn::Type t) const {
  const MFn::Type mine = apiType();
  if (mine == t) return true;
  switch (t) {
    case MFn::kBase: return object_ != nullptr;
    case MFn::kAttribute:
      return mine == MFn::kNumericAttribute || mine == MFn::kAttribute3Float ||
             mine == MFn::kEnumAttribute || mine == MFn::kTypedAttribute || mine == MFn::kCompoundAttribute;
    case MFn::kNumericAttribute: return mine == MFn::kAttribute3Float;
    case MFn::kData: return mine == MFn::kStringData || mine == MFn::kVectorArrayData;
    case MFn::kDependencyNode: return mine == MFn::kPluginLocatorNode;
    default: return false;
  }
}
// Compares identity, not content: two attributes with equal names and values are different, while
// two null objects are equal.
bool MObject::operator==(const MObject& o) const { return object_ == o.object_; }
bool MObject::operator!=(const MObject& o) const { return object_ != o.object_; }

// ---- MTypeId ----
MTypeId::MTypeId() : id_(0) {}
MTypeId::MTypeId(unsigned int id) : id_(id) {}
MTypeId::MTypeId(const MTypeId&) = default;
MTypeId& MTypeId::operator=(const MTypeId&) = default;
MTypeId::~MTypeId() = default;
unsigned int MTypeId::id() const { return id_; }
bool MTypeId::operator==(const MTypeId& o) const { return id_ == o.id_; }
bool MTypeId::operator!=(const MTypeId& o) const { return id_ != o.id_; }

// ---- function set bases ----
MFnBase::MFnBase() = default;
MFnBase::~MFnBase() = default;
MFn::Type MFnBase::type() const { return MFn::kBase; }
bool MFnBase::hasObj(MFn::Type t) const { return object_.hasFn(t); }
MObject MFnBase::object(MStatus* status) const {
  if (status) *status = object_.isNull() ? MS::kInvalidParameter : MS::kSuccess;
  return object_;
}
// Accepts any object, null included, without checking that it suits the function set.
MStatus MFnBase::setObject(const MObject& object) {
  object_ = object;
  return MS::kSuccess;
}
MFnData::MFnData() = default;
MFnData::~MFnData() = default;
MFnNumericData::MFnNumericData() = default;
MFnNumericData::~MFnNumericData() = default;

// ---- contexts and paths ----
MDGContext MDGContext::fsNormal;
MDGContext::MDGContext() = default;
MDGContext::MDGContext(const MDGContext&) = default;
MDGContext::~MDGContext() = default;
bool MDGContext::isNormal() const { return true; }

MDagPath::MDagPath() = default;
MDagPath::MDagPath(const MDagPath&) = default;
MDagPath& MDagPath::operator=(const MDagPath&) = default;
MDagPath::~MDagPath() = default;
MString MDagPath::fullPathName() const { return MString(); }

// ---- MVectorArray ----
MVectorArray::MVectorArray() : storage_(std::make_shared<Storage>()) {}
// Takes the elements but not the size increment, which starts at its default in the copy.
MVectorArray::MVectorArray(const MVectorArray& other) : storage_(std::make_shared<Storage>()) {
  storage_->elements = other.storage_->elements;  // a fresh allocation of exactly the length
}
MVectorArray& MVectorArray::operator=(const MVectorArray& other) {
  // Only the elements change; the storage and its size increment stay, so other arrays that refer
  // to this storage see the new contents. Arrays that already share storage have nothing to copy.
  if (storage_ != other.storage_) storage_->elements = other.storage_->elements;
  return *this;
}
MVectorArray::MVectorArray(unsigned int initialSize, const MVector& initialValue)
    : storage_(std::make_shared<Storage>()) {
  storage_->elements.assign(initialSize, initialValue);
}
MVectorArray::~MVectorArray() = default;
unsigned int MVectorArray::length() const { return static_cast<unsigned int>(storage_->elements.size()); }
MStatus MVectorArray::setLength(unsigned int length) {
  std::vector<MVector>& elements = storage_->elements;
  // Reserving first keeps resize from choosing a larger capacity of its own. Shrinking skips this
  // and keeps the room already allocated.
  if (length > elements.capacity()) elements.reserve(length);
  elements.resize(length);
  return MS::kSuccess;
}
MStatus MVectorArray::set(const MVector& element, unsigned int index) {
  if (index >= storage_->elements.size()) return MS::kInvalidParameter;
  storage_->elements[index] = element;
  return MS::kSuccess;
}
MStatus MVectorArray::append(const MVector& element) {
  std::vector<MVector>& elements = storage_->elements;
  // Growth is linear instead of the vector's own policy. With the default increment of 16, an
  // empty array gets room for 16 elements on the first append and for 32 on the 17th. Any such
  // growth moves the elements and invalidates references obtained from operator[].
  if (elements.size() == elements.capacity()) elements.reserve(elements.capacity() + storage_->sizeIncrement);
  elements.push_back(element);
  return MS::kSuccess;
}
MStatus MVectorArray::setSizeIncrement(unsigned int newIncrement) {
  // An increment of 0 would make the reserve in append ask for no extra room and leave the growth
  // to the vector.
  if (newIncrement == 0) return MS::kInvalidParameter;
  storage_->sizeIncrement = newIncrement;
  return MS::kSuccess;
}
unsigned int MVectorArray::sizeIncrement() const { return storage_->sizeIncrement; }
MStatus MVectorArray::clear() {
  // Drops the elements but keeps the allocated room, so refilling up to the old size does not
  // reallocate.
  storage_->elements.clear();
  return MS::kSuccess;
}
MVector& MVectorArray::operator[](unsigned int index) { return storage_->elements[index]; }
const MVector& MVectorArray::operator[](unsigned int index) const { return storage_->elements[index]; }
MVectorArray MVectorArray::referringTo(const MVectorArray& owner) {
  MVectorArray array;
  // Replaces the storage pointer itself. Assigning the array instead would go through operator=
  // and only copy the elements.
  array.storage_ = owner.storage_;
  return array;
}
std::size_t MVectorArray::allocated() const { return storage_->elements.capacity(); }

// ---- registry and casts ----
namespace skelcast {
namespace hostapi {

Object::~Object() = default;

Registry& registry() {
  // Built on the first call and shared by all later ones, so it is ready even when code that runs
  // during static initialization asks for it.
  static Registry instance;
  return instance;
}

Attribute* attributeOf(const MObject& object) {
  // dynamic_cast gives null for a null pointer as well as for another type, so one null test
  // covers both. The three lookups below work the same way, and none of their results owns the
  // object.
  return dynamic_cast<Attribute*>(object.standinObject().get());
}
Node* nodeOf(const MObject& object) { return dynamic_cast<Node*>(object.standinObject().get()); }
Data* dataOf(const MObject& object) { return dynamic_cast<Data*>(object.standinObject().get()); }
PluginRecord* pluginOf(const MObject& object) {
  return dynamic_cast<PluginRecord*>(object.standinObject().get());
}

const Attribute* NodeType::find(const std::string& wanted) const {
  // Long and short names are tried together on each attribute, so the first attribute in owned
  // that matches either way wins.
  for (const Attribute* a : owned) {
    if (a->name == wanted || a->shortName == wanted) return a;
  }
  return nullptr;
}

// Clamps to lo..hi before converting, because casting a double that long long cannot hold is
// undefined. With the range -128 to 127, 300.0 gives 127 and -2.7 gives -2.
long long toInteger(double number, long long lo, long long hi) {
  // NaN fails every comparison and would slip past both range checks, so it is handled first.
  if (std::isnan(number)) return 0;
  if (number <= static_cast<double>(lo)) return lo;
  // The test includes equality because the largest long long rounds up to 2^63 as a double, a
  // value the cast below could not represent.
  if (number >= static_cast<double>(hi)) return hi;
  return static_cast<long long>(number);  // truncates toward zero
}

}  // namespace hostapi
}  // namespace skelcast
