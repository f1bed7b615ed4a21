// Plugs and data blocks of the stand-in API: reading and writing node values,
// compute on demand for dirty attributes, and dirty propagation along the
// node type's affects relations.
#include <cfloat>
#include <climits>
#include <cmath>
#include <maya/MDataBlock.h>
#include <maya/MDataHandle.h>
#include <maya/MPlug.h>

#include "model.h"

namespace skelcast {
namespace hostapi {

// Applied on every numeric write, so the stored number is one that the attribute's type can hold.
// Writing 300 to a kByte attribute, for example, stores 255, and -5 stores 0.
double coerce(const Attribute& a, double n) {
  // Enum values are limited to the range of short, not to the listed fields: 7 can be stored in
  // nodeState although its fields end at 2.
  if (a.kind == Attribute::Kind::Enum) return static_cast<double>(toInteger(n, SHRT_MIN, SHRT_MAX));
  switch (a.numericType) {
    // NaN compares unequal to 0 and would count as true without the separate test.
    case MFnNumericData::kBoolean: return (std::isnan(n) || n == 0) ? 0 : 1;
    case MFnNumericData::kByte: return static_cast<double>(toInteger(n, 0, UCHAR_MAX));
    case MFnNumericData::kChar: return static_cast<double>(toInteger(n, SCHAR_MIN, SCHAR_MAX));
    case MFnNumericData::kShort: return static_cast<double>(toInteger(n, SHRT_MIN, SHRT_MAX));
    case MFnNumericData::kLong: return static_cast<double>(toInteger(n, INT_MIN, INT_MAX));
    case MFnNumericData::kFloat:
      // Converting a double beyond the float range is undefined in C++, so the overflow is made an
      // infinity by hand: 1e39 gives +infinity and -1e39 gives -infinity.
      if (std::isfinite(n) && std::fabs(n) > FLT_MAX) return std::copysign(HUGE_VAL, n);
      // The round trip through float drops the extra digits, so a later read as double shows what
      // a float holds: 0.1 comes back as about 0.100000001.
      return static_cast<double>(static_cast<float>(n));
    default: return n;
  }
}

namespace {

// Only attributes that were clean until now are reported, which is what ends propagateDirty when
// relations form a loop. The children are visited even if the compound was dirty already, because
// one of them may have been read, and so cleaned, since.
void markDirty(Node& node, const Attribute& attribute, std::vector<const Attribute*>& newlyDirty) {
  if (node.dirty.insert(&attribute).second) newlyDirty.push_back(&attribute);
  for (const auto& child : attribute.children) markDirty(node, *child, newlyDirty);
}

// Everything the changed attribute affects becomes dirty, transitively; a child
// changes its parents too, so relations declared on a compound cover its children.
void propagateDirty(Node& node, const Attribute& changed) {
  // The changed attribute starts the work list but is not itself marked. With A affecting B and B
  // affecting A, a write to A marks B, then A through B, and then finds nothing new and stops.
  std::vector<const Attribute*> work{&changed};
  while (!work.empty()) {
    const Attribute* a = work.back();
    work.pop_back();
    for (const Attribute* x = a; x; x = x->parent) {
      for (const auto& rel : node.type->affects) {
        if (rel.first == x) markDirty(node, *rel.second, work);
      }
    }
  }
}

MStatus checkLeaf(const Node& node, const Attribute& attribute) {
  // deleteNode resets impl but handles can keep the Node itself alive, so this is where their
  // reads and writes fail.
  if (!node.impl || !node.type) return MS::kFailure;  // deleted node
  // Keeps attributes of other types from becoming keys in this node's values.
  if (!node.type->owned.count(&attribute)) return MS::kInvalidParameter;
  if (!attribute.isLeaf()) return MS::kInvalidParameter;
  return MS::kSuccess;
}

}  // namespace

MStatus readValue(Node& node, const Attribute& attribute, Value& out) {
  MStatus status = checkLeaf(node, attribute);
  if (!status) return status;
  // The flag is cleared before compute, not after it. If compute asks the data block for the very
  // attribute it is computing, the nested readValue finds it clean and returns the stored value;
  // otherwise the two would call each other without end.
  if (node.dirty.erase(&attribute)) {
    // The host asks the node first; kUnknownParameter leaves the stored value.
    MPlug plug(MObject(node.shared_from_this()),
               MObject(std::const_pointer_cast<Attribute>(attribute.shared_from_this())));
    MDataBlock block(MObject(node.shared_from_this()));
    // The returned status is not used: the caller gets whatever is stored afterwards, so a compute
    // that fails without writing leaves the previous value in effect.
    node.impl->compute(plug, block);
  }
  // Looked up only after compute, which may write to the node and so change the map. A missing
  // entry reads as 0 with no data.
  auto it = node.values.find(&attribute);
  out = it == node.values.end() ? Value{} : it->second;
  return MS::kSuccess;
}

// The new value is checked and built in full before the node is touched, so a refused write
// changes neither the value, the dirty flags nor the write count.
MStatus writeValue(Node& node, const Attribute& attribute, const Value& value) {
  MStatus status = checkLeaf(node, attribute);
  if (!status) return status;
  Value stored;
  if (attribute.kind == Attribute::Kind::Typed) {
    const Data* d = dataOf(value.data);
    // A null handle passes and empties the attribute; a data object must be of exactly the
    // declared type.
    if (!value.data.isNull() && (!d || d->dataType() != attribute.dataType)) return MS::kInvalidParameter;
    // No clone is made here. Callers that need data of their own, such as openScene, clone it
    // first.
    stored.data = value.data;
  } else {
    if (!value.data.isNull()) return MS::kInvalidParameter;
    stored.number = coerce(attribute, value.number);
  }
  node.values[&attribute] = stored;
  ++registry().valueWrites;
  // A written value counts as current, so its own flag goes first. Propagation comes after that,
  // so that a loop of relations can still mark this attribute again.
  node.dirty.erase(&attribute);
  propagateDirty(node, attribute);
  return MS::kSuccess;
}

}  // namespace hostapi
}  // namespace skelcast

using skelcast::hostapi::Attribute;
using skelcast::hostapi::Node;
using skelcast::hostapi::Value;
using skelcast::hostapi::attributeOf;
using skelcast::hostapi::nodeOf;
using skelcast::hostapi::toInteger;

namespace {
void setStatus(MStatus* status, MStatus value) {
  if (status) *status = value;
}

// Resolves the handles, then leaves dirty handling and leaf checks to readValue. out is set only
// on success, which getValue relies on to leave the caller's variable alone.
MStatus readNumber(const MObject& nodeObj, const MObject& attrObj, double& out) {
  Node* node = nodeOf(nodeObj);
  Attribute* attribute = attributeOf(attrObj);
  if (!node || !attribute) return MS::kInvalidParameter;
  Value v;
  MStatus status = skelcast::hostapi::readValue(*node, *attribute, v);
  if (!status) return status;
  if (attribute->kind == Attribute::Kind::Typed) return MS::kInvalidParameter;
  out = v.number;
  return MS::kSuccess;
}

// The counterpart of readNumber for Typed attributes; each of the two refuses the kinds that the
// other one serves.
MStatus readData(const MObject& nodeObj, const MObject& attrObj, MObject& out) {
  Node* node = nodeOf(nodeObj);
  Attribute* attribute = attributeOf(attrObj);
  if (!node || !attribute) return MS::kInvalidParameter;
  Value v;
  MStatus status = skelcast::hostapi::readValue(*node, *attribute, v);
  if (!status) return status;
  if (attribute->kind != Attribute::Kind::Typed) return MS::kInvalidParameter;
  out = v.data;
  return MS::kSuccess;
}

MStatus write(const MObject& nodeObj, const MObject& attrObj, const Value& v) {
  Node* node = nodeOf(nodeObj);
  Attribute* attribute = attributeOf(attrObj);
  if (!node || !attribute) return MS::kInvalidParameter;
  return skelcast::hostapi::writeValue(*node, *attribute, v);
}

// Shared path of the as... getters: a failed read gives T(), that is 0 or false, so a caller can
// tell it from a real zero only through status.
template <class T>
T readAs(const MObject& node, const MObject& attr, MStatus* status, T (*convert)(double)) {
  double n = 0;
  MStatus s = readNumber(node, attr, n);
  setStatus(status, s);
  return s ? convert(n) : T();
}

bool toBool(double n) { return !std::isnan(n) && n != 0; }
// Needed because the attribute may hold more than the type asked for: 70000 in a kLong attribute
// reads as 32767 here.
short toShort(double n) { return static_cast<short>(toInteger(n, SHRT_MIN, SHRT_MAX)); }
int toInt(double n) { return static_cast<int>(toInteger(n, INT_MIN, INT_MAX)); }
// Follows the overflow rule of coerce. A kDouble attribute can hold 1e300, which reads as
// +infinity in float.
float toFloat(double n) {
  if (std::isfinite(n) && std::fabs(n) > FLT_MAX) return std::copysign(HUGE_VALF, static_cast<float>(n > 0 ? 1 : -1));
  return static_cast<float>(n);
}
double toDouble(double n) { return n; }

// A Typed attribute without data gives an empty string, so an unset string needs no special
// handling by callers.
MString stringOfData(const MObject& data) {
  auto* s = dynamic_cast<skelcast::hostapi::StringData*>(data.standinObject().get());
  return s ? MString(s->text.c_str()) : MString();
}
}  // namespace

// ---- MPlug ----
MPlug::MPlug() = default;
// Accepts any pair of handles unchecked; the methods resolve them on each call and report a bad
// pair through their status.
MPlug::MPlug(const MObject& node, const MObject& attribute) : node_(node), attribute_(attribute) {}
MPlug::MPlug(const MPlug&) = default;
MPlug& MPlug::operator=(const MPlug&) = default;
MPlug::~MPlug() = default;

MObject MPlug::node(MStatus* status) const {
  setStatus(status, nodeOf(node_) ? MS::kSuccess : MS::kInvalidParameter);
  return node_;
}
MObject MPlug::attribute(MStatus* status) const {
  setStatus(status, attributeOf(attribute_) ? MS::kSuccess : MS::kInvalidParameter);
  return attribute_;
}
// Also true when the attribute belongs to another node type. A deleted node keeps its type, so its
// plugs are not null by this test, yet reading them fails.
bool MPlug::isNull(MStatus* status) const {
  setStatus(status, MS::kSuccess);
  const Node* n = nodeOf(node_);
  const Attribute* a = attributeOf(attribute_);
  return !n || !a || !n->type || !n->type->owned.count(a);
}
// Joins the node name and the attribute's own long name, as in "pick1.nodeState"; parent compounds
// do not appear.
MString MPlug::name(MStatus* status) const {
  const Node* n = nodeOf(node_);
  const Attribute* a = attributeOf(attribute_);
  setStatus(status, n && a ? MS::kSuccess : MS::kInvalidParameter);
  if (!n || !a) return MString();
  return MString((n->name + "." + a->name).c_str());
}
MString MPlug::partialName(MStatus* status) const {
  const Attribute* a = attributeOf(attribute_);
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? MString(a->shortName.c_str()) : MString();
}
// Goes by the children and not by the kind, so a compound with no children reports false.
bool MPlug::isCompound(MStatus* status) const {
  const Attribute* a = attributeOf(attribute_);
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a && !a->children.empty();
}
unsigned int MPlug::numChildren(MStatus* status) const {
  const Attribute* a = attributeOf(attribute_);
  setStatus(status, a ? MS::kSuccess : MS::kInvalidParameter);
  return a ? static_cast<unsigned int>(a->children.size()) : 0;
}
// Valid indices run from 0 to numChildren() - 1; beyond that the result is a null plug and
// kInvalidParameter.
MPlug MPlug::child(unsigned int index, MStatus* status) const {
  const Attribute* a = attributeOf(attribute_);
  if (!a || index >= a->children.size()) {
    setStatus(status, MS::kInvalidParameter);
    return MPlug();
  }
  setStatus(status, MS::kSuccess);
  return MPlug(node_, MObject(a->children[index]));
}

// In these overloads v keeps its old value when the read fails, so a default set beforehand
// stands. The context argument is ignored: the node's present value is what gets read.
MStatus MPlug::getValue(bool& v, MDGContext&) const {
  double n = 0;
  MStatus s = readNumber(node_, attribute_, n);
  if (s) v = toBool(n);
  return s;
}
MStatus MPlug::getValue(short& v, MDGContext&) const {
  double n = 0;
  MStatus s = readNumber(node_, attribute_, n);
  if (s) v = toShort(n);
  return s;
}
MStatus MPlug::getValue(int& v, MDGContext&) const {
  double n = 0;
  MStatus s = readNumber(node_, attribute_, n);
  if (s) v = toInt(n);
  return s;
}
MStatus MPlug::getValue(float& v, MDGContext&) const {
  double n = 0;
  MStatus s = readNumber(node_, attribute_, n);
  if (s) v = toFloat(n);
  return s;
}
MStatus MPlug::getValue(double& v, MDGContext&) const {
  double n = 0;
  MStatus s = readNumber(node_, attribute_, n);
  if (s) v = n;
  return s;
}
MStatus MPlug::getValue(MString& v, MDGContext&) const {
  MObject data;
  MStatus s = readData(node_, attribute_, data);
  if (s) v = stringOfData(data);
  return s;
}
MStatus MPlug::getValue(MObject& v, MDGContext&) const { return readData(node_, attribute_, v); }

bool MPlug::asBool(MDGContext&, MStatus* status) const { return readAs<bool>(node_, attribute_, status, toBool); }
short MPlug::asShort(MDGContext&, MStatus* status) const { return readAs<short>(node_, attribute_, status, toShort); }
int MPlug::asInt(MDGContext&, MStatus* status) const { return readAs<int>(node_, attribute_, status, toInt); }
float MPlug::asFloat(MDGContext&, MStatus* status) const { return readAs<float>(node_, attribute_, status, toFloat); }
double MPlug::asDouble(MDGContext&, MStatus* status) const {
  return readAs<double>(node_, attribute_, status, toDouble);
}
MString MPlug::asString(MDGContext&, MStatus* status) const {
  MObject data;
  MStatus s = readData(node_, attribute_, data);
  setStatus(status, s);
  return stringOfData(data);
}
MObject MPlug::asMObject(MDGContext&, MStatus* status) const {
  MObject data;
  MStatus s = readData(node_, attribute_, data);
  setStatus(status, s);
  return data;
}

// Every bool, short, int and float fits exactly in a double, so narrowing happens in one place,
// coerce, by the attribute's type: the int 40000 written to a kShort attribute is stored as 32767.
MStatus MPlug::setValue(bool v) { return write(node_, attribute_, Value{v ? 1.0 : 0.0, MObject()}); }
MStatus MPlug::setValue(short v) { return write(node_, attribute_, Value{static_cast<double>(v), MObject()}); }
MStatus MPlug::setValue(int v) { return write(node_, attribute_, Value{static_cast<double>(v), MObject()}); }
MStatus MPlug::setValue(float v) { return write(node_, attribute_, Value{static_cast<double>(v), MObject()}); }
MStatus MPlug::setValue(double v) { return write(node_, attribute_, Value{v, MObject()}); }
MStatus MPlug::setValue(const MString& v) {
  const Attribute* a = attributeOf(attribute_);
  if (!a || a->kind != Attribute::Kind::Typed || a->dataType != MFnData::kString) return MS::kInvalidParameter;
  // Each write makes a new data object, so a handle taken from an earlier read keeps the old text.
  auto data = std::make_shared<skelcast::hostapi::StringData>();
  data->text = v.asChar();
  return write(node_, attribute_, Value{0, MObject(std::move(data))});
}
MStatus MPlug::setValue(const char* v) { return setValue(MString(v)); }
MStatus MPlug::setValue(const MObject& data) { return write(node_, attribute_, Value{0, data}); }

bool MPlug::operator==(const MPlug& o) const { return node_ == o.node_ && attribute_ == o.attribute_; }
// Compares the attribute only and ignores the node, which lets a compute method test which output
// it was asked for.
bool MPlug::operator==(const MObject& attribute) const { return attribute_ == attribute; }
bool MPlug::operator!=(const MPlug& o) const { return !(*this == o); }
bool MPlug::operator!=(const MObject& attribute) const { return !(*this == attribute); }

// ---- MDataHandle ----
MDataHandle::MDataHandle() : number_(0) {}
// Holds the number as it was at the time of the read; later writes to the node do not change it.
MDataHandle::MDataHandle(double number, const MObject& data) : number_(number), data_(data) {}
MDataHandle::MDataHandle(const MDataHandle&) = default;
MDataHandle& MDataHandle::operator=(const MDataHandle&) = default;
MDataHandle::~MDataHandle() = default;
bool MDataHandle::asBool() const { return toBool(number_); }
short MDataHandle::asShort() const { return toShort(number_); }
int MDataHandle::asInt() const { return toInt(number_); }
float MDataHandle::asFloat() const { return toFloat(number_); }
double MDataHandle::asDouble() const { return number_; }
MString MDataHandle::asString() const { return stringOfData(data_); }
MObject MDataHandle::data() const { return data_; }

// ---- MDataBlock ----
MDataBlock::MDataBlock(const MObject& node) : node_(node) {}
MDataBlock::MDataBlock(const MDataBlock&) = default;
MDataBlock::~MDataBlock() = default;
// Goes through readValue, so a dirty input is computed first, and chains of dirty attributes
// resolve by recursion. On failure the handle holds 0 and no data.
MDataHandle MDataBlock::inputValue(const MObject& attribute, MStatus* status) {
  Node* node = nodeOf(node_);
  Attribute* a = attributeOf(attribute);
  Value v;
  MStatus s = node && a ? skelcast::hostapi::readValue(*node, *a, v) : MStatus(MS::kInvalidParameter);
  setStatus(status, s);
  return MDataHandle(v.number, v.data);
}
MDataHandle MDataBlock::inputValue(const MPlug& plug, MStatus* status) {
  return inputValue(plug.attribute(), status);
}
// Same read as inputValue. Within a compute started by readValue the requested output is already
// marked clean, so this returns its stored value without computing again.
MDataHandle MDataBlock::outputValue(const MObject& attribute, MStatus* status) {
  return inputValue(attribute, status);
}
// Drops the flag of this one attribute and leaves its value and its children's flags alone.
MStatus MDataBlock::setClean(const MPlug& plug) {
  Node* node = nodeOf(node_);
  Attribute* a = attributeOf(plug.attribute());
  if (!node || !a) return MS::kInvalidParameter;
  node->dirty.erase(a);
  return MS::kSuccess;
}
