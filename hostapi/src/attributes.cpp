// Attribute function sets of the stand-in API: creation of numeric, typed,
// enumeration and compound attributes, their defaults and their flags.
#include <algorithm>
#include <initializer_list>
#include <maya/MFnAttribute.h>
#include <maya/MFnCompoundAttribute.h>
#include <maya/MFnEnumAttribute.h>
#include <maya/MFnNumericAttribute.h>
#include <maya/MFnTypedAttribute.h>

#include "model.h"

using skelcast::hostapi::Attribute;
using skelcast::hostapi::attributeOf;
using skelcast::hostapi::dataOf;

namespace skelcast {
namespace hostapi {
// Builds attribute objects and gives the MFn attribute classes their access to them. Each create
// function checks its arguments, makes one shared Attribute of a fixed kind and keeps a handle to
// it in object_, which the other methods then work on. Those methods look the object up again on
// each call and test its kind where the kind matters, so a function set holding the wrong object
// reports failure instead of touching it. Children are owned by their parent through shared
// pointers, while a child only points back. Defaults of numbers and enumerations share one double
// field; typed attributes hold a data object.
MFn::Type Attribute::apiType() const {
  switch (kind) {
    case Kind::Numeric: return MFn::kNumericAttribute;
    case Kind::NumericCompound: return MFn::kAttribute3Float;
    case Kind::Typed: return MFn::kTypedAttribute;
    case Kind::Enum: return MFn::kEnumAttribute;
    case Kind::Compound: return MFn::kCompoundAttribute;
  }
  return MFn::kAttribute;
}
}  // namespace hostapi
}  // namespace skelcast

namespace {

// The status pointer is optional throughout, so a caller may pass null and judge by the returned
// value alone.
void setStatus(MStatus* status, MStatus value) {
  if (status) *status = value;
}

// Fills in only the kind and the two names. The caller must set the fields its kind needs, such as
// numericType or dataType, before it hands the object out. The names are copied, so the MString
// arguments need not outlive the call.
MObject makeAttribute(Attribute::Kind kind, const MString& fullName, const MString& briefName) {
  auto attribute = std::make_shared<Attribute>();
  attribute->kind = kind;
  attribute->name = fullName.asChar();
  attribute->shortName = briefName.asChar();
  return MObject(std::move(attribute));
}

// The attribute an attribute function set is attached to, if it is of one of the kinds.
Attribute* attached(const MObject& object, std::initializer_list<Attribute::Kind> kinds) {
  // The result is null for a null object, for an object that is no attribute and for an attribute
  // of another kind, so callers need a single null test. The pointer does not own the attribute;
  // the MObject passed in keeps it alive.
  Attribute* a = attributeOf(object);
  if (!a) return nullptr;
  for (Attribute::Kind k : kinds) {
    if (a->kind == k) return a;
  }
  return nullptr;
}

// Makes `child` a child of `parent`; fails if it is null, not an attribute, or
// already has a parent or a node type.
MStatus adopt(Attribute& parent, const MObject& child) {
  Attribute* c = attributeOf(child);
  // The null test comes first because the later tests read through c. Refusing the parent itself
  // keeps an attribute from owning itself through its own children list.
  if (!c || c->parent || c->added || c == &parent) return MS::kInvalidParameter;
  // The link upwards is a plain pointer. A shared one would form an ownership cycle with the
  // children list, and neither object would ever be freed.
  c->parent = &parent;
  // The static cast is enough because attributeOf has already proved the type. It shares the
  // existing reference count, so MObjects the caller still holds refer to the same child.
  parent.children.push_back(std::static_pointer_cast<Attribute>(child.standinObject()));
  return MS::kSuccess;
}

bool isNumericKind(Attribute::Kind k) {
  return k == Attribute::Kind::Numeric || k == Attribute::Kind::NumericCompound;
}

}  // namespace

// ---- MFnAttribute ----
MFnAttribute::MFnAttribute() = default;
// The object is kept even when the status reports failure, so each later method has to check it
// again.
MFnAttribute::MFnAttribute(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, attributeOf(object) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnAttribute::~MFnAttribute() = default;
MFn::Type MFnAttribute::type() const { return MFn::kAttribute; }

// An empty string means that no attribute is attached; there is no status to tell why.
MString MFnAttribute::name() const {
  Attribute* a = attributeOf(object_);
  return a ? MString(a->name.c_str()) : MString();
}
MString MFnAttribute::shortName() const {
  Attribute* a = attributeOf(object_);
  return a ? MString(a->shortName.c_str()) : MString();
}
// A top-level attribute gives a null object with kSuccess, and a missing attribute gives a null
// object with kInvalidParameter. Only the status tells the two apart.
MObject MFnAttribute::parent(MStatus* status) const {
  Attribute* a = attributeOf(object_);
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  if (!a || !a->parent) return MObject();
  // Joins the parent's existing reference count. Wrapping the plain pointer in a new shared
  // pointer would delete the parent twice.
  return MObject(a->parent->shared_from_this());
}

// Each use defines a getter and a setter for one bool field of Attribute. The getter returns false
// both for a cleared flag and for a missing attribute, so the status is needed to separate them.
// The setters accept every kind of attribute and change only the attached one, not its children.
#define FLAG_ACCESSORS(Getter, Setter, field)                       \
  bool MFnAttribute::Getter(MStatus* status) const {                \
    Attribute* a = attributeOf(object_);                            \
    setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);    \
    return a ? a->field : false;                                    \
  }                                                                 \
  MStatus MFnAttribute::Setter(bool state) {                        \
    Attribute* a = attributeOf(object_);                            \
    if (!a) return MS::kInvalidParameter;                           \
    a->field = state;                                               \
    return MS::kSuccess;                                            \
  }
FLAG_ACCESSORS(isReadable, setReadable, readable)
FLAG_ACCESSORS(isWritable, setWritable, writable)
FLAG_ACCESSORS(isConnectable, setConnectable, connectable)
FLAG_ACCESSORS(isStorable, setStorable, storable)
FLAG_ACCESSORS(isKeyable, setKeyable, keyable)
FLAG_ACCESSORS(isHidden, setHidden, hidden)
FLAG_ACCESSORS(isArray, setArray, array)
FLAG_ACCESSORS(isUsedAsColor, setUsedAsColor, usedAsColor)
#undef FLAG_ACCESSORS

// ---- MFnNumericAttribute ----
MFnNumericAttribute::MFnNumericAttribute() = default;
// Accepts a single number as well as a numeric compound; methods that need one or the other narrow
// it down themselves.
MFnNumericAttribute::MFnNumericAttribute(const MObject& object, MStatus* status) {
  object_ = object;
  const Attribute* a = attributeOf(object);
  setStatus(status, a && isNumericKind(a->kind) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnNumericAttribute::~MFnNumericAttribute() = default;
MFn::Type MFnNumericAttribute::type() const { return MFn::kNumericAttribute; }

// Makes one number with its default. A failed call also empties object_, so that setters called
// afterwards fail instead of changing an attribute made earlier with the same function set.
MObject MFnNumericAttribute::create(const MString& fullName, const MString& briefName,
                                    MFnNumericData::Type unitType, double defaultValue,
                                    MStatus* status) {
  // Single numbers only; numeric compounds are made from their children.
  const bool single = unitType == MFnNumericData::kBoolean || unitType == MFnNumericData::kByte ||
                      unitType == MFnNumericData::kChar || unitType == MFnNumericData::kShort ||
                      unitType == MFnNumericData::kLong || unitType == MFnNumericData::kFloat ||
                      unitType == MFnNumericData::kDouble || unitType == MFnNumericData::kAddr;
  // Only the full name is required; an empty brief name is accepted.
  if (!single || fullName.length() == 0) {
    setStatus(status, MS::kInvalidParameter);
    object_ = MObject();
    return MObject();
  }
  object_ = makeAttribute(Attribute::Kind::Numeric, fullName, briefName);
  Attribute* a = attributeOf(object_);
  // The type is set before the default because coerce is handed the attribute along with the
  // value.
  a->numericType = unitType;
  a->defaultNumber = skelcast::hostapi::coerce(*a, defaultValue);
  setStatus(status, MS::kSuccess);
  return object_;
}

// Groups two or three existing numbers under a new attribute whose type follows from theirs. The
// children are not copied: they become part of the compound and cannot be given to another parent
// afterwards.
MObject MFnNumericAttribute::create(const MString& fullName, const MString& briefName,
                                    const MObject& child1, const MObject& child2,
                                    const MObject& child3, MStatus* status) {
  std::vector<MObject> children{child1, child2};
  // A null third child asks for a pair. A null first or second child stays in the list and is
  // refused by the checks below.
  if (!child3.isNull()) children.push_back(child3);
  // All children must be plain numbers of one type that no other attribute owns.
  const Attribute* first = attributeOf(child1);
  bool ok = first && first->kind == Attribute::Kind::Numeric && fullName.length() > 0;
  for (const MObject& c : children) {
    const Attribute* a = attributeOf(c);
    // The running ok guards the whole expression: when the first child is invalid, ok is already
    // false and first is never dereferenced here.
    ok = ok && a && a->kind == Attribute::Kind::Numeric && a->numericType == first->numericType &&
         !a->parent && !a->added;
  }
  MFnNumericData::Type compoundType = MFnNumericData::kInvalid;
  if (ok) {
    const bool three = children.size() == 3;
    // The compound type combines the children's type with their count: three kFloat children give
    // k3Float, two kShort children give k2Short. Types without a compound form here, such as
    // kBoolean, end in the default branch and fail the call.
    switch (first->numericType) {
      case MFnNumericData::kShort: compoundType = three ? MFnNumericData::k3Short : MFnNumericData::k2Short; break;
      case MFnNumericData::kLong: compoundType = three ? MFnNumericData::k3Long : MFnNumericData::k2Long; break;
      case MFnNumericData::kFloat: compoundType = three ? MFnNumericData::k3Float : MFnNumericData::k2Float; break;
      case MFnNumericData::kDouble: compoundType = three ? MFnNumericData::k3Double : MFnNumericData::k2Double; break;
      default: ok = false;
    }
  }
  // No child has been changed up to this point, so after a refusal they can still be used
  // elsewhere.
  if (!ok) {
    setStatus(status, MS::kInvalidParameter);
    object_ = MObject();
    return MObject();
  }
  object_ = makeAttribute(Attribute::Kind::NumericCompound, fullName, briefName);
  Attribute* a = attributeOf(object_);
  a->numericType = compoundType;
  for (const MObject& c : children) adopt(*a, c);
  setStatus(status, MS::kSuccess);
  return object_;
}

// For a compound this is the combined type, such as k3Float, not the type of one child.
MFnNumericData::Type MFnNumericAttribute::unitType(MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Numeric, Attribute::Kind::NumericCompound});
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? a->numericType : MFnNumericData::kInvalid;
}
// A single number is a valid question with the answer 0 and kSuccess; the same 0 comes with
// kInvalidParameter if the object is not numeric.
unsigned int MFnNumericAttribute::numChildren(MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Numeric, Attribute::Kind::NumericCompound});
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? static_cast<unsigned int>(a->children.size()) : 0;
}
// The returned object refers to the child itself, so changes made through it show in the compound.
MObject MFnNumericAttribute::child(unsigned int index, MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::NumericCompound});
  if (!a || index >= a->children.size()) {
    setStatus(status, MS::kInvalidParameter);
    return MObject();
  }
  setStatus(status, MS::kSuccess);
  return MObject(a->children[index]);
}

namespace {
// Refuses compounds, whose default lives in their children. The value goes through the same coerce
// step as at creation, so both routes store a default in the same way.
MStatus setSingleDefault(const MObject& object, double value) {
  Attribute* a = attached(object, {Attribute::Kind::Numeric});
  if (!a) return MS::kInvalidParameter;
  a->defaultNumber = skelcast::hostapi::coerce(*a, value);
  return MS::kSuccess;
}
// A compound's default is its children's defaults.
MStatus setTripleDefault(const MObject& object, double x, double y, double z) {
  Attribute* a = attached(object, {Attribute::Kind::NumericCompound});
  // A pair is refused as a whole, rather than having two of the three values stored.
  if (!a || a->children.size() != 3) return MS::kInvalidParameter;
  const double v[3] = {x, y, z};
  // Each value is coerced against its own child, and stored there, so reading that child's default
  // directly gives the same number.
  for (int i = 0; i < 3; ++i) a->children[i]->defaultNumber = skelcast::hostapi::coerce(*a->children[i], v[i]);
  return MS::kSuccess;
}
template <class T>
MStatus getSingleDefault(const MObject& object, T& out) {
  // On failure the output argument keeps the caller's value, here and in the triple form below.
  const Attribute* a = attached(object, {Attribute::Kind::Numeric});
  if (!a) return MS::kInvalidParameter;
  // Converting to an integer type drops the fraction: a stored 2.75 is read as 2 through the int
  // overload and as 2.75 through the double one.
  out = static_cast<T>(a->defaultNumber);
  return MS::kSuccess;
}
template <class T>
MStatus getTripleDefault(const MObject& object, T& x, T& y, T& z) {
  const Attribute* a = attached(object, {Attribute::Kind::NumericCompound});
  if (!a || a->children.size() != 3) return MS::kInvalidParameter;
  x = static_cast<T>(a->children[0]->defaultNumber);
  y = static_cast<T>(a->children[1]->defaultNumber);
  z = static_cast<T>(a->children[2]->defaultNumber);
  return MS::kSuccess;
}
}  // namespace

MStatus MFnNumericAttribute::setDefault(bool v) { return setSingleDefault(object_, v ? 1 : 0); }
// Every short, int and float is exactly representable as a double, so passing the value on loses
// nothing before coerce sees it.
MStatus MFnNumericAttribute::setDefault(short v) { return setSingleDefault(object_, v); }
MStatus MFnNumericAttribute::setDefault(int v) { return setSingleDefault(object_, v); }
MStatus MFnNumericAttribute::setDefault(float v) { return setSingleDefault(object_, v); }
MStatus MFnNumericAttribute::setDefault(double v) { return setSingleDefault(object_, v); }
MStatus MFnNumericAttribute::setDefault(float x, float y, float z) { return setTripleDefault(object_, x, y, z); }
MStatus MFnNumericAttribute::setDefault(double x, double y, double z) { return setTripleDefault(object_, x, y, z); }
// Reads the number as a double and compares it with zero, so any nonzero default is true. v is
// left alone on failure.
MStatus MFnNumericAttribute::getDefault(bool& v) {
  double d = 0;
  MStatus s = getSingleDefault(object_, d);
  if (s) v = d != 0;
  return s;
}
MStatus MFnNumericAttribute::getDefault(short& v) { return getSingleDefault(object_, v); }
MStatus MFnNumericAttribute::getDefault(int& v) { return getSingleDefault(object_, v); }
MStatus MFnNumericAttribute::getDefault(float& v) { return getSingleDefault(object_, v); }
MStatus MFnNumericAttribute::getDefault(double& v) { return getSingleDefault(object_, v); }
MStatus MFnNumericAttribute::getDefault(float& x, float& y, float& z) { return getTripleDefault(object_, x, y, z); }
MStatus MFnNumericAttribute::getDefault(double& x, double& y, double& z) { return getTripleDefault(object_, x, y, z); }

// ---- MFnTypedAttribute ----
MFnTypedAttribute::MFnTypedAttribute() = default;
MFnTypedAttribute::MFnTypedAttribute(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, attached(object, {Attribute::Kind::Typed}) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnTypedAttribute::~MFnTypedAttribute() = default;
MFn::Type MFnTypedAttribute::type() const { return MFn::kTypedAttribute; }

// Makes a string or vector array attribute, the two data types supported here. The default is
// optional, but one that is given must be of the same data type.
MObject MFnTypedAttribute::create(const MString& fullName, const MString& briefName,
                                  MFnData::Type dataType, const MObject& defaultData,
                                  MStatus* status) {
  const skelcast::hostapi::Data* d = dataOf(defaultData);
  const bool supported = dataType == MFnData::kString || dataType == MFnData::kVectorArray;
  // d is null both when no default was passed and when the object passed holds no data. Testing
  // isNull separately lets the first case through and refuses the second.
  if (!supported || fullName.length() == 0 || (!defaultData.isNull() && (!d || d->dataType() != dataType))) {
    setStatus(status, MS::kInvalidParameter);
    object_ = MObject();
    return MObject();
  }
  object_ = makeAttribute(Attribute::Kind::Typed, fullName, briefName);
  Attribute* a = attributeOf(object_);
  a->dataType = dataType;
  // The attribute keeps its own clone, so later edits to the caller's data object do not alter the
  // default.
  if (d) a->defaultData = MObject(d->clone());
  setStatus(status, MS::kSuccess);
  return object_;
}
MFnData::Type MFnTypedAttribute::attrType(MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Typed});
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? a->dataType : MFnData::kInvalid;
}
// Hands out the stored object itself, not a clone, and a null object with kSuccess if the
// attribute has no default.
MStatus MFnTypedAttribute::getDefault(MObject& defaultData) {
  const Attribute* a = attached(object_, {Attribute::Kind::Typed});
  if (!a) return MS::kInvalidParameter;
  defaultData = a->defaultData;
  return MS::kSuccess;
}
// A null object removes the default. Anything else must match the data type chosen at creation and
// is cloned, as in create.
MStatus MFnTypedAttribute::setDefault(const MObject& defaultData) {
  Attribute* a = attached(object_, {Attribute::Kind::Typed});
  const skelcast::hostapi::Data* d = dataOf(defaultData);
  if (!a || (!defaultData.isNull() && (!d || d->dataType() != a->dataType))) return MS::kInvalidParameter;
  a->defaultData = d ? MObject(d->clone()) : MObject();
  return MS::kSuccess;
}

// ---- MFnEnumAttribute ----
MFnEnumAttribute::MFnEnumAttribute() = default;
MFnEnumAttribute::MFnEnumAttribute(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, attached(object, {Attribute::Kind::Enum}) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnEnumAttribute::~MFnEnumAttribute() = default;
MFn::Type MFnEnumAttribute::type() const { return MFn::kEnumAttribute; }

// Starts without any fields, so the default cannot be checked against them; addField supplies them
// afterwards.
MObject MFnEnumAttribute::create(const MString& fullName, const MString& briefName,
                                 short defaultValue, MStatus* status) {
  if (fullName.length() == 0) {
    setStatus(status, MS::kInvalidParameter);
    object_ = MObject();
    return MObject();
  }
  object_ = makeAttribute(Attribute::Kind::Enum, fullName, briefName);
  attributeOf(object_)->defaultNumber = defaultValue;
  setStatus(status, MS::kSuccess);
  return object_;
}
MStatus MFnEnumAttribute::addField(const MString& fieldName, short index) {
  Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (!a || fieldName.length() == 0) return MS::kInvalidParameter;
  // Names and indices must both be unique, which lets fieldName and fieldIndex stop at their first
  // match. With a field at index 0 present, a second one at index 0 is refused even under a new
  // name. Names are compared by content and case.
  for (const auto& f : a->fields) {
    if (f.first == fieldName.asChar() || f.second == index) return MS::kInvalidParameter;
  }
  a->fields.emplace_back(fieldName.asChar(), index);
  return MS::kSuccess;
}
MString MFnEnumAttribute::fieldName(short index, MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (a) {
    for (const auto& f : a->fields) {
      if (f.second == index) {
        setStatus(status, MS::kSuccess);
        return MString(f.first.c_str());
      }
    }
  }
  setStatus(status, MS::kInvalidParameter);
  return MString();
}
// The 0 returned on failure may also be the index of a real field, so callers must look at the
// status.
short MFnEnumAttribute::fieldIndex(const MString& name, MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (a) {
    for (const auto& f : a->fields) {
      if (f.first == name.asChar()) {
        setStatus(status, MS::kSuccess);
        return f.second;
      }
    }
  }
  setStatus(status, MS::kInvalidParameter);
  return 0;
}
// Fields may be added in any order and with gaps, so the whole list is scanned: indices 5, -1 and
// 3 give -1. Without fields there is no minimum, and the call returns kFailure with minValue
// unchanged.
MStatus MFnEnumAttribute::getMin(short& minValue) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (!a || a->fields.empty()) return MS::kFailure;
  minValue = a->fields.front().second;
  for (const auto& f : a->fields) minValue = std::min(minValue, f.second);
  return MS::kSuccess;
}
MStatus MFnEnumAttribute::getMax(short& maxValue) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (!a || a->fields.empty()) return MS::kFailure;
  // Starting from the first field instead of 0 matters when all indices are negative: -5 and -2
  // give -2.
  maxValue = a->fields.front().second;
  for (const auto& f : a->fields) maxValue = std::max(maxValue, f.second);
  return MS::kSuccess;
}
// The index is stored without a look at the fields, so a default may be set before its field is
// added.
MStatus MFnEnumAttribute::setDefault(short index) {
  Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (!a) return MS::kInvalidParameter;
  a->defaultNumber = index;
  return MS::kSuccess;
}
MStatus MFnEnumAttribute::getDefault(short& index) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Enum});
  if (!a) return MS::kInvalidParameter;
  // A short that was stored as a double converts back without loss.
  index = static_cast<short>(a->defaultNumber);
  return MS::kSuccess;
}

// ---- MFnCompoundAttribute ----
MFnCompoundAttribute::MFnCompoundAttribute() = default;
MFnCompoundAttribute::MFnCompoundAttribute(const MObject& object, MStatus* status) {
  object_ = object;
  setStatus(status, attached(object, {Attribute::Kind::Compound}) ? MS::kSuccess : MS::kInvalidParameter);
}
MFnCompoundAttribute::~MFnCompoundAttribute() = default;
MFn::Type MFnCompoundAttribute::type() const { return MFn::kCompoundAttribute; }

// Creates the compound empty; addChild fills it, in the order in which child later numbers the
// children.
MObject MFnCompoundAttribute::create(const MString& fullName, const MString& briefName,
                                     MStatus* status) {
  if (fullName.length() == 0) {
    setStatus(status, MS::kInvalidParameter);
    object_ = MObject();
    return MObject();
  }
  object_ = makeAttribute(Attribute::Kind::Compound, fullName, briefName);
  setStatus(status, MS::kSuccess);
  return object_;
}
MStatus MFnCompoundAttribute::addChild(const MObject& child) {
  Attribute* a = attached(object_, {Attribute::Kind::Compound});
  // Children can be added only until the compound itself is marked as added; from then on its
  // layout is fixed.
  if (!a || a->added) return MS::kInvalidParameter;
  return adopt(*a, child);
}
// Counts direct children only; the children of a nested compound are not included.
unsigned int MFnCompoundAttribute::numChildren(MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Compound});
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? static_cast<unsigned int>(a->children.size()) : 0;
}
// Indices run from 0 to numChildren() - 1. The result shares the child rather than copying it.
MObject MFnCompoundAttribute::child(unsigned int index, MStatus* status) const {
  const Attribute* a = attached(object_, {Attribute::Kind::Compound});
  if (!a || index >= a->children.size()) {
    setStatus(status, MS::kInvalidParameter);
    return MObject();
  }
  setStatus(status, MS::kSuccess);
  return MObject(a->children[index]);
}
