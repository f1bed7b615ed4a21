// Proxy node bases and the plug-in function set of the stand-in API: node type
// registration, attribute addition and affects relations, and a node's view of
// itself (thisMObject).
#include <cstdio>

// The library is no plug-in: it must not define MApiVersion itself.
#define MNoVersionString
#include <maya/MFnPlugin.h>
#include <maya/MPlug.h>
#include <maya/MPxLocatorNode.h>
#include <maya/MPxNode.h>

#include "model.h"

using skelcast::hostapi::Attribute;
using skelcast::hostapi::NodeType;
using skelcast::hostapi::Registry;
using skelcast::hostapi::attributeOf;
using skelcast::hostapi::pluginOf;
using skelcast::hostapi::registry;

namespace skelcast {
namespace hostapi {

// Built on the first call, because MPxNode::state below is a static that is initialised from it.
// All node types share this one instance, and its address is the key for the value in each node.
const std::shared_ptr<Attribute>& stateAttribute() {
  static const std::shared_ptr<Attribute> attribute = [] {
    auto a = std::make_shared<Attribute>();
    a->kind = Attribute::Kind::Enum;
    a->name = "nodeState";
    a->shortName = "st";
    a->fields = {{"normal", 0}, {"hasNoEffect", 1}, {"blocking", 2}};
    a->added = true;  // belongs to every node type; never added by a plug-in
    return a;
  }();
  return attribute;
}

// self_ is a weak reference: the Node owns the MPxNode through impl, so a strong one back would be
// a cycle that frees neither.
void NodeAccess::attach(MPxNode& impl, const std::shared_ptr<Node>& node) { impl.self_ = node; }
// Gives null before attach has run, thus also inside a node's constructor, and once the Node is
// gone. The lock ends on return, so the pointer is only borrowed.
Node* NodeAccess::node(const MPxNode& impl) {
  return dynamic_cast<Node*>(impl.self_.lock().get());
}

}  // namespace hostapi
}  // namespace skelcast

namespace {
void setStatus(MStatus* status, MStatus value) {
  if (status) *status = value;
}

// Lists the attribute and everything below it, parent first, so that addAttribute can check and
// take over a compound as one unit.
void collect(const std::shared_ptr<Attribute>& a, std::vector<const Attribute*>& out) {
  out.push_back(a.get());
  for (const auto& c : a->children) collect(c, out);
}
}  // namespace

// ---- MPxNode ----
MObject MPxNode::state(skelcast::hostapi::stateAttribute());

MPxNode::MPxNode() = default;
MPxNode::~MPxNode() = default;
void MPxNode::postConstructor() {}
MStatus MPxNode::compute(const MPlug&, MDataBlock&) { return MS::kUnknownParameter; }
MPxNode::Type MPxNode::type() const { return kDependNode; }
bool MPxNode::isAbstractClass() const { return false; }
// Yields a handle without an object while the node is not attached yet; a node that needs itself
// during setup has to wait for postConstructor.
MObject MPxNode::thisMObject() const { return MObject(self_.lock()); }
MTypeId MPxNode::typeId() const {
  const auto* n = skelcast::hostapi::NodeAccess::node(*this);
  return n ? n->type->id : MTypeId();
}
MString MPxNode::typeName() const {
  const auto* n = skelcast::hostapi::NodeAccess::node(*this);
  return n ? MString(n->type->name.c_str()) : MString();
}
MString MPxNode::name() const {
  const auto* n = skelcast::hostapi::NodeAccess::node(*this);
  return n ? MString(n->name.c_str()) : MString();
}

// Works only while registerNode runs the type's initialize function, since this static method
// learns its type from registry().initializing. The whole tree is checked before anything is
// changed, so a refused attribute leaves the type as it was.
MStatus MPxNode::addAttribute(const MObject& attr) {
  NodeType* type = registry().initializing;
  Attribute* a = attributeOf(attr);
  if (!type) {
    std::fprintf(stderr, "hostapi: addAttribute outside a node type's initialize\n");
    return MS::kFailure;
  }
  // A child enters together with its compound and is refused on its own. The added flag stops a
  // second add, also to another type, and keeps out nodeState.
  if (!a || a->parent || a->added) return MS::kInvalidParameter;
  std::vector<const Attribute*> incoming;
  collect(std::static_pointer_cast<Attribute>(attr.standinObject()), incoming);
  for (const Attribute* in : incoming) {
    for (const Attribute* have : type->owned) {
      // Long and short names share one name space. For example, a new attribute with the short
      // name "st" is refused on every type, because owned already holds nodeState.
      if (in->name == have->name || in->name == have->shortName || in->shortName == have->name ||
          in->shortName == have->shortName) {
        std::fprintf(stderr, "hostapi: addAttribute %s on %s: name taken by %s\n", in->name.c_str(),
                     type->name.c_str(), have->name.c_str());
        return MS::kInvalidParameter;
      }
    }
  }
  // Children go into owned as well, which is what reads, writes and attributeAffects test. Only
  // the top attribute goes into attributes; that list keeps the tree alive for the raw pointers in
  // owned.
  for (const Attribute* in : incoming) {
    const_cast<Attribute*>(in)->added = true;
    type->owned.insert(in);
  }
  type->attributes.push_back(std::static_pointer_cast<Attribute>(attr.standinObject()));
  return MS::kSuccess;
}

// Both ends must already be in owned, so these calls have to follow the addAttribute calls. Only
// the direct pair is stored; propagateDirty follows chains of pairs.
MStatus MPxNode::attributeAffects(const MObject& whenChanges, const MObject& isAffected) {
  NodeType* type = registry().initializing;
  const Attribute* from = attributeOf(whenChanges);
  const Attribute* to = attributeOf(isAffected);
  if (!type) return MS::kFailure;
  if (!from || !to || !type->owned.count(from) || !type->owned.count(to)) return MS::kInvalidParameter;
  type->affects.emplace_back(from, to);
  return MS::kSuccess;
}

// ---- MPxLocatorNode ----
MPxLocatorNode::MPxLocatorNode() = default;
MPxLocatorNode::~MPxLocatorNode() = default;
// createNode compares this with the kind passed to registerNode and rejects the node if they
// differ.
MPxNode::Type MPxLocatorNode::type() const { return kLocatorNode; }
void MPxLocatorNode::draw(M3dView&, const MDagPath&, M3dView::DisplayStyle, M3dView::DisplayStatus) {}
bool MPxLocatorNode::isBounded() const { return false; }
bool MPxLocatorNode::drawLast() const { return false; }
bool MPxLocatorNode::excludeAsLocator() const { return true; }
bool MPxLocatorNode::isTransparent() const { return false; }

// ---- MFnPlugin ----
MFnPlugin::MFnPlugin() = default;
MFnPlugin::MFnPlugin(MObject& object, const char* vendor, const char* version,
                     const char* requiredApiVersion, MStatus* status) {
  object_ = object;
  auto* p = pluginOf(object);
  if (!p) {
    setStatus(status, MS::kInvalidParameter);
    return;
  }
  // A std::string must not be built from a null pointer, so absent texts become empty ones.
  p->vendor = vendor ? vendor : "";
  p->version = version ? version : "";
  p->requiredApiVersion = requiredApiVersion ? requiredApiVersion : "";
  setStatus(status, MS::kSuccess);
}
MFnPlugin::~MFnPlugin() = default;
MFn::Type MFnPlugin::type() const { return MFn::kPlugin; }

// Each getter looks the record up again and returns an empty string with kInvalidParameter if
// object_ is no plug-in. Both name and loadPath return the path.
#define PLUGIN_TEXT(Method, field)                                   \
  MString MFnPlugin::Method(MStatus* status) const {                 \
    auto* p = pluginOf(object_);                                     \
    setStatus(status, p ? MS::kSuccess : MS::kInvalidParameter);     \
    return p ? MString(p->field.c_str()) : MString();                \
  }
PLUGIN_TEXT(vendor, vendor)
PLUGIN_TEXT(version, version)
PLUGIN_TEXT(apiVersion, apiVersion)
PLUGIN_TEXT(loadPath, path)
PLUGIN_TEXT(name, path)
#undef PLUGIN_TEXT

MStatus MFnPlugin::registerNode(const MString& typeName, const MTypeId& typeId,
                                MCreatorFunction creatorFunction, MInitializeFunction initFunction,
                                MPxNode::Type type, const MString* classification) {
  Registry& r = registry();
  auto* plugin = pluginOf(object_);
  if (!plugin || !creatorFunction || !initFunction || typeName.length() == 0) return MS::kInvalidParameter;
  // A registerNode call from within an initialize function would replace the type being set up, so
  // it is refused.
  if (r.initializing) return MS::kFailure;
  for (const auto& t : r.types) {
    if (t->name == typeName.asChar() || t->id == typeId) {
      std::fprintf(stderr, "hostapi: registerNode %s (id %u): taken by node type %s (id %u)\n",
                   typeName.asChar(), typeId.id(), t->name.c_str(), t->id.id());
      return MS::kFailure;
    }
  }
  auto t = std::make_shared<NodeType>();
  t->name = typeName.asChar();
  t->id = typeId;
  t->creator = creatorFunction;
  t->initialize = initFunction;
  t->kind = type;
  t->classification = classification ? classification->asChar() : "";
  t->plugin = plugin;
  // Must be in place before initFunction runs, so that name checks see nodeState and affects
  // relations may use it.
  t->owned.insert(skelcast::hostapi::stateAttribute().get());
  // Set only for the length of the call and cleared before the status is looked at, so a failed
  // initialize does not block later registrations. The type joins r.types only on success;
  // otherwise it is dropped with t.
  r.initializing = t.get();
  MStatus status = initFunction();
  r.initializing = nullptr;
  if (!status) {
    std::fprintf(stderr, "hostapi: registerNode %s: initialize failed %s\n", typeName.asChar(),
                 status.errorString().asChar());
    return MS::kFailure;
  }
  r.types.push_back(std::move(t));
  return MS::kSuccess;
}

MStatus MFnPlugin::deregisterNode(const MTypeId& typeId) {
  Registry& r = registry();
  auto* plugin = pluginOf(object_);
  for (auto it = r.types.begin(); it != r.types.end(); ++it) {
    if ((*it)->id != typeId) continue;
    if ((*it)->plugin != plugin) return MS::kFailure;
    for (const auto& n : r.nodes) {
      // A node in the scene still runs code of its plug-in, so its type has to stay. Deleted nodes
      // that are merely held by a handle are not in r.nodes and do not count.
      if (n->type == *it) {
        std::fprintf(stderr, "hostapi: deregisterNode %s: node %s still exists\n", (*it)->name.c_str(),
                     n->name.c_str());
        return MS::kFailure;
      }
    }
    r.types.erase(it);
    return MS::kSuccess;
  }
  return MS::kFailure;
}
