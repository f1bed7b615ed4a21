// Internal state of the stand-in host: attribute definitions, data objects, node
// types, nodes and the process-wide registry behind the stand-in API and the
// test host. Everything here runs on the host's one thread.
#pragma once

#include <maya/MFnData.h>
#include <maya/MFnNumericData.h>
#include <maya/MObject.h>
#include <maya/MPxNode.h>
#include <maya/MStatus.h>
#include <maya/MTypeId.h>
#include <maya/MVectorArray.h>
#include <maya/MTypes.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace skelcast {
namespace hostapi {

struct Object {
  virtual ~Object();
  virtual MFn::Type apiType() const = 0;
};

struct Attribute final : Object, std::enable_shared_from_this<Attribute> {
  enum class Kind { Numeric, NumericCompound, Typed, Enum, Compound };

  Kind kind = Kind::Numeric;
  std::string name;
  std::string shortName;
  MFnNumericData::Type numericType = MFnNumericData::kInvalid;  // Numeric, NumericCompound
  MFnData::Type dataType = MFnData::kInvalid;                   // Typed
  double defaultNumber = 0;                                     // Numeric, Enum
  MObject defaultData;                                          // Typed
  std::vector<std::pair<std::string, short>> fields;            // Enum
  std::vector<std::shared_ptr<Attribute>> children;             // compounds
  Attribute* parent = nullptr;  // set when added to a compound; the parent owns the child
  bool added = false;           // added to a node type (directly or through a parent)

  bool readable = true, writable = true, connectable = true, storable = true;
  bool keyable = false, hidden = false, array = false, usedAsColor = false;

  // Children outliving their parent (their handles are held elsewhere) lose the link.
  ~Attribute() override {
    for (auto& child : children) child->parent = nullptr;
  }
  bool isLeaf() const { return kind == Kind::Numeric || kind == Kind::Typed || kind == Kind::Enum; }
  MFn::Type apiType() const override;
};

struct Data : Object {
  virtual MFnData::Type dataType() const = 0;
  virtual std::shared_ptr<Data> clone() const = 0;
};

struct StringData final : Data {
  std::string text;
  MFnData::Type dataType() const override { return MFnData::kString; }
  std::shared_ptr<Data> clone() const override { return std::make_shared<StringData>(*this); }
  MFn::Type apiType() const override { return MFn::kStringData; }
};

struct VectorArrayData final : Data {
  MVectorArray array;
  MFnData::Type dataType() const override { return MFnData::kVectorArray; }
  std::shared_ptr<Data> clone() const override { return std::make_shared<VectorArrayData>(*this); }
  MFn::Type apiType() const override { return MFn::kVectorArrayData; }
};

struct PluginRecord final : Object {
  std::string path;
  std::string apiVersion;
  std::string vendor, version, requiredApiVersion;
  void* handle = nullptr;  // dlopen handle; closed by the test host
  MFn::Type apiType() const override { return MFn::kPlugin; }
};

struct NodeType {
  std::string name;
  MTypeId id;
  MCreatorFunction creator = nullptr;
  MInitializeFunction initialize = nullptr;
  MPxNode::Type kind = MPxNode::kDependNode;
  std::string classification;
  PluginRecord* plugin = nullptr;                     // null for host node types
  std::vector<std::shared_ptr<Attribute>> attributes; // top level, in order added
  std::unordered_set<const Attribute*> owned;         // every attribute of the type, built-ins too
  std::vector<std::pair<const Attribute*, const Attribute*>> affects;

  const Attribute* find(const std::string& name) const;
};

struct Value {
  double number = 0;
  MObject data;
};

struct Node final : Object, std::enable_shared_from_this<Node> {
  std::shared_ptr<NodeType> type;
  std::string name;
  std::unique_ptr<MPxNode> impl;  // null once deleted
  std::unordered_map<const Attribute*, Value> values;
  std::unordered_set<const Attribute*> dirty;

  MFn::Type apiType() const override {
    return type && type->kind == MPxNode::kLocatorNode ? MFn::kPluginLocatorNode : MFn::kDependencyNode;
  }
};

struct Registry {
  std::vector<std::shared_ptr<NodeType>> types;
  std::vector<std::shared_ptr<Node>> nodes;  // the scene, in creation order
  std::vector<std::shared_ptr<PluginRecord>> plugins;
  NodeType* initializing = nullptr;  // the type whose initialize function runs
  unsigned int nodeCounter = 0;
  std::size_t valueWrites = 0;  // successful plug writes, for tests
};

Registry& registry();

// Casts of a handle to the stand-in object it holds (null if it holds another kind).
Attribute* attributeOf(const MObject& object);
Node* nodeOf(const MObject& object);
Data* dataOf(const MObject& object);
PluginRecord* pluginOf(const MObject& object);

// The built-in "nodeState" attribute every node type carries.
const std::shared_ptr<Attribute>& stateAttribute();

// Node value access used by MPlug and MDataBlock. readValue runs compute first
// when the attribute is dirty. Both fail for attributes of another node type and
// for compounds.
MStatus readValue(Node& node, const Attribute& attribute, Value& out);
MStatus writeValue(Node& node, const Attribute& attribute, const Value& value);
// Numeric conversions as the host does them: saturating, NaN gives 0.
double coerce(const Attribute& attribute, double number);
long long toInteger(double number, long long lo, long long hi);

// The host's node bookkeeping, shared by MPxNode and the test host.
struct NodeAccess {
  static void attach(MPxNode& impl, const std::shared_ptr<Node>& node);
  static Node* node(const MPxNode& impl);
};

}  // namespace hostapi
}  // namespace skelcast
