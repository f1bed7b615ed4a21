// The stand-in host's plug-in loader, scene and node operations (hostapi/test_host.h).
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <hostapi/test_host.h>
#include <maya/MDagPath.h>
#include <maya/MDataBlock.h>
#include <maya/MPxLocatorNode.h>

#include "model.h"

namespace skelcast {
namespace hostapi {
namespace {

// The host calls the entry points by their C++ names, as a plug-in declares them
// (MStatus initializePlugin(MObject)); a module exporting them with C linkage is
// accepted too.
using EntryPoint = MStatus (*)(MObject);
// Tried in order, the C++ name first. In the mangled form 16 is the length of "initializePlugin"
// and 7 that of "MObject", so a change to the signature needs a new string here.
constexpr const char* kInitializeSymbols[] = {"_Z16initializePlugin7MObject", "initializePlugin"};
constexpr const char* kUninitializeSymbols[] = {"_Z18uninitializePlugin7MObject", "uninitializePlugin"};
constexpr const char* kApiVersionSymbol = "MApiVersion";

template <std::size_t N>
EntryPoint findEntryPoint(void* handle, const char* const (&names)[N]) {
  for (const char* name : names) {
    if (void* sym = dlsym(handle, name)) return reinterpret_cast<EntryPoint>(sym);
  }
  return nullptr;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// Paths are compared as text, so two spellings of the same file count as two plug-ins.
std::shared_ptr<PluginRecord> findPlugin(const std::string& path) {
  for (const auto& p : registry().plugins) {
    if (p->path == path) return p;
  }
  return nullptr;
}

std::shared_ptr<NodeType> findType(const std::string& name) {
  for (const auto& t : registry().types) {
    if (t->name == name) return t;
  }
  return nullptr;
}

// Has to run before the plug-in's dlclose, because creator and initialize point into its code. A
// null plugin selects the host's own types.
void dropTypesOf(const PluginRecord* plugin) {
  auto& types = registry().types;
  types.erase(std::remove_if(types.begin(), types.end(),
                             [&](const std::shared_ptr<NodeType>& t) { return t->plugin == plugin; }),
              types.end());
}

// Depth-first over the type's attributes, the built-in nodeState first.
void forEachAttribute(const NodeType& type, const std::function<void(const Attribute&)>& visit) {
  std::function<void(const Attribute&)> walk = [&](const Attribute& a) {
    visit(a);
    for (const auto& c : a.children) walk(*c);
  };
  walk(*stateAttribute());
  for (const auto& a : type.attributes) walk(*a);
}

// An attribute is saved only if every compound above it is storable too.
bool storedWithScene(const Attribute& a) {
  for (const Attribute* x = &a; x; x = x->parent) {
    if (!x->storable) return false;
  }
  return true;
}

// Gives nodes and saved scenes data of their own, so that editing one string or array does not
// change a default or another copy. No data in gives no data out.
MObject cloneData(const MObject& data) {
  const Data* d = dataOf(data);
  return d ? MObject(d->clone()) : MObject();
}

MObject handleOf(const Attribute& a) {
  return MObject(std::const_pointer_cast<Attribute>(a.shared_from_this()));
}

void* hostNodeCreator() { return new MPxNode(); }
MStatus hostNodeInitialize() { return MS::kSuccess; }

}  // namespace

TestHost::TestHost() = default;

TestHost::~TestHost() {
  // Nodes go first, while the plug-in code that their destructors run is still mapped.
  newScene();
  Registry& r = registry();
  while (!r.plugins.empty()) {
    std::string error;
    const std::string path = r.plugins.back()->path;
    // Either branch removes the plug-in from the list, so the loop ends even if every
    // uninitializePlugin fails.
    if (!unloadPlugin(path, &error)) {
      // Never leave types whose code is about to be unmapped.
      std::fprintf(stderr, "hostapi: %s; closing it anyway\n", error.c_str());
      auto record = r.plugins.back();
      dropTypesOf(record.get());
      r.plugins.pop_back();
      dlclose(record->handle);
    }
  }
  // Last come the host's own types, which have no plug-in record.
  dropTypesOf(nullptr);
}

MStatus TestHost::loadPlugin(const std::string& path, std::string* error) {
  if (findPlugin(path)) {
    setError(error, "loadPlugin " + path + ": already loaded");
    return MS::kFailure;
  }
  // RTLD_NOW makes unresolved symbols fail here instead of at some later call. RTLD_LOCAL keeps
  // the symbols of one plug-in from serving others, which matters because they all export the same
  // entry point names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    setError(error, "dlopen " + path + ": " + (why ? why : "unknown error"));
    return MS::kFailure;
  }
  // The symbol's address is used directly as text, so MApiVersion must be a char array, not a
  // pointer to one.
  const auto* version = static_cast<const char*>(dlsym(handle, kApiVersionSymbol));
  EntryPoint init = findEntryPoint(handle, kInitializeSymbols);
  EntryPoint uninit = findEntryPoint(handle, kUninitializeSymbols);
  // All three are required before any record exists, so closing the handle is the only undoing
  // needed. unloadPlugin relies on this when it calls the exit function without a null test.
  if (!version || !init || !uninit) {
    setError(error, std::string("dlsym ") + (!version ? kApiVersionSymbol : !init ? "initializePlugin" : "uninitializePlugin") +
                        " in " + path + ": not exported");
    dlclose(handle);
    return MS::kFailure;
  }
  auto record = std::make_shared<PluginRecord>();
  record->path = path;
  record->apiVersion = version;
  record->handle = handle;
  // Entered before init runs, since the types registered there keep a plain pointer to this
  // record.
  registry().plugins.push_back(record);
  MStatus status = init(MObject(record));
  if (!status) {
    setError(error, "initializePlugin in " + path + ": " + status.errorString().asChar());
    // Types registered before the failure are removed while the module is still mapped; only then
    // is it closed.
    dropTypesOf(record.get());
    registry().plugins.pop_back();
    dlclose(handle);
  }
  return status;
}

MStatus TestHost::unloadPlugin(const std::string& path, std::string* error) {
  auto record = findPlugin(path);
  if (!record) {
    setError(error, "unloadPlugin " + path + ": not loaded");
    return MS::kNotFound;
  }
  EntryPoint uninit = findEntryPoint(record->handle, kUninitializeSymbols);
  MStatus status = uninit(MObject(record));
  // On failure the plug-in stays loaded and listed, so the caller can delete nodes, for instance,
  // and try again.
  if (!status) {
    setError(error, "uninitializePlugin in " + path + ": " + status.errorString().asChar());
    return status;
  }
  dropTypesOf(record.get());  // types the plug-in forgot to remove
  auto& plugins = registry().plugins;
  plugins.erase(std::find(plugins.begin(), plugins.end(), record));
  // The local record keeps the object alive after the erase, so the handle can still be read. It
  // is then nulled for anyone else who holds the record.
  dlclose(record->handle);
  record->handle = nullptr;
  return MS::kSuccess;
}

bool TestHost::pluginInfo(const std::string& path, PluginInfo& info) const {
  auto record = findPlugin(path);
  if (!record) return false;
  info = PluginInfo{record->path, record->apiVersion, record->vendor, record->version, record->requiredApiVersion};
  return true;
}

// Follows the same rule as registerNode: neither name nor id may be taken. The type gets nodeState
// as its only attribute, and its plugin stays null.
MStatus TestHost::registerHostNodeType(const std::string& name, MTypeId id) {
  for (const auto& t : registry().types) {
    if (t->name == name || t->id == id) return MS::kFailure;
  }
  auto t = std::make_shared<NodeType>();
  t->name = name;
  t->id = id;
  t->creator = hostNodeCreator;
  t->initialize = hostNodeInitialize;
  t->owned.insert(stateAttribute().get());
  registry().types.push_back(std::move(t));
  return MS::kSuccess;
}

std::vector<std::string> TestHost::nodeTypesOf(const std::string& path) const {
  std::vector<std::string> out;
  auto record = findPlugin(path);
  for (const auto& t : registry().types) {
    // Without the record test an unknown path would compare null with the null plugin of host
    // types and list those.
    if (record && t->plugin == record.get()) out.push_back(t->name);
  }
  return out;
}

bool TestHost::hasNodeType(const std::string& typeName) const { return findType(typeName) != nullptr; }
MTypeId TestHost::nodeTypeId(const std::string& typeName) const {
  auto t = findType(typeName);
  return t ? t->id : MTypeId();
}
MPxNode::Type TestHost::nodeTypeKind(const std::string& typeName) const {
  auto t = findType(typeName);
  // kLast stands for "no such type".
  return t ? t->kind : MPxNode::kLast;
}
std::string TestHost::nodeTypeClassification(const std::string& typeName) const {
  auto t = findType(typeName);
  return t ? t->classification : std::string();
}
std::vector<MObject> TestHost::attributes(const std::string& typeName) const {
  std::vector<MObject> out;
  if (auto t = findType(typeName)) {
    for (const auto& a : t->attributes) out.emplace_back(a);
  }
  return out;
}
std::vector<std::pair<std::string, std::string>> TestHost::affects(const std::string& typeName) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (auto t = findType(typeName)) {
    for (const auto& rel : t->affects) out.emplace_back(rel.first->name, rel.second->name);
  }
  return out;
}

MObject TestHost::createNode(const std::string& typeName, MStatus* status) {
  auto type = findType(typeName);
  if (!type) {
    if (status) *status = MS::kNotFound;
    return MObject();
  }
  // The creator returns void*, so the address must be that of the MPxNode part of the object; no
  // adjustment happens in this cast.
  auto* impl = static_cast<MPxNode*>(type->creator());
  if (!impl || impl->type() != type->kind) {
    std::fprintf(stderr, "hostapi: createNode %s: creator returned %s\n", typeName.c_str(),
                 impl ? "a node of another kind" : "null");
    delete impl;
    if (status) *status = MS::kFailure;
    return MObject();
  }
  auto node = std::make_shared<Node>();
  node->type = type;
  // One counter serves all types and newScene does not reset it: a first node of type "a" becomes
  // "a1", and a following one of type "b" becomes "b2".
  node->name = typeName + std::to_string(++registry().nodeCounter);
  node->impl.reset(impl);
  NodeAccess::attach(*impl, node);
  // Leaves get their defaults but are not marked dirty, so an output reads as its default until a
  // write to something that affects it.
  forEachAttribute(*type, [&](const Attribute& a) {
    if (a.isLeaf()) node->values[&a] = Value{a.defaultNumber, cloneData(a.defaultData)};
  });
  registry().nodes.push_back(node);
  // Runs last, when the node is attached, has its values and is in the scene, so the plug-in may
  // use its own plugs here.
  impl->postConstructor();
  if (status) *status = MS::kSuccess;
  return MObject(node);
}

MStatus TestHost::deleteNode(const MObject& nodeObj) {
  auto& nodes = registry().nodes;
  Node* node = nodeOf(nodeObj);
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const std::shared_ptr<Node>& n) { return n.get() == node; });
  if (!node || it == nodes.end()) return MS::kInvalidParameter;
  // A null impl marks the node as deleted. Handles may keep the Node object alive, and their later
  // reads and writes then fail in checkLeaf.
  node->impl.reset();
  node->values.clear();
  node->dirty.clear();
  nodes.erase(it);
  return MS::kSuccess;
}

std::size_t TestHost::nodeCount() const { return registry().nodes.size(); }

std::vector<MObject> TestHost::nodes() const {
  std::vector<MObject> out;
  for (const auto& n : registry().nodes) out.emplace_back(n);
  return out;
}

// Deletes from the newest node to the oldest; types, plug-ins and the registry's counters stay.
void TestHost::newScene() {
  auto& nodes = registry().nodes;
  while (!nodes.empty()) deleteNode(MObject(nodes.back()));
}

MPlug TestHost::plug(const MObject& nodeObj, const std::string& attributeName) const {
  const Node* node = nodeOf(nodeObj);
  if (!node || !node->type) return MPlug();
  const Attribute* a = node->type->find(attributeName);
  return a ? MPlug(nodeObj, handleOf(*a)) : MPlug();
}

// Calls the node directly, whether or not the plug is dirty, and leaves the flag alone. Unlike
// readValue it hands back the status that compute returned.
MStatus TestHost::compute(const MPlug& plug) {
  Node* node = nodeOf(plug.node());
  if (!node || !node->impl || plug.isNull()) return MS::kInvalidParameter;
  MDataBlock block(plug.node());
  return node->impl->compute(plug, block);
}

bool TestHost::isDirty(const MPlug& plug) const {
  const Node* node = nodeOf(plug.node());
  return node && node->dirty.count(attributeOf(plug.attribute())) > 0;
}

std::vector<std::string> TestHost::dirtyAttributes(const MObject& nodeObj) const {
  std::vector<std::string> out;
  if (const Node* node = nodeOf(nodeObj)) {
    for (const Attribute* a : node->dirty) out.push_back(a->name);
  }
  // The dirty set has no fixed order, so the names are sorted to give repeatable results.
  std::sort(out.begin(), out.end());
  return out;
}

// The node keeps ownership; the pointer ends with deleteNode, after which this returns null.
MPxNode* TestHost::implementation(const MObject& nodeObj) const {
  const Node* node = nodeOf(nodeObj);
  return node ? node->impl.get() : nullptr;
}

std::size_t TestHost::valueWrites() const { return registry().valueWrites; }

MStatus TestHost::draw(const MObject& nodeObj, M3dView& view, M3dView::DisplayStyle style,
                       M3dView::DisplayStatus status) {
  auto* locator = dynamic_cast<MPxLocatorNode*>(implementation(nodeObj));
  if (!locator) return MS::kInvalidParameter;
  locator->draw(view, MDagPath(), style, status);
  return MS::kSuccess;
}

// Saves leaves only, by long name; a compound is covered by its children. Non-storable attributes
// are left out and come back with their defaults.
SavedScene TestHost::saveScene() const {
  SavedScene scene;
  for (const auto& node : registry().nodes) {
    SavedScene::Node saved{node->type->name, node->name, {}};
    forEachAttribute(*node->type, [&](const Attribute& a) {
      if (!a.isLeaf() || !storedWithScene(a)) return;
      // Takes the stored value without running compute, so a dirty output is saved as it was last
      // stored.
      const Value& v = node->values[&a];
      saved.values.push_back(SavedScene::Value{a.name, v.number, cloneData(v.data)});
    });
    scene.nodes.push_back(std::move(saved));
  }
  return scene;
}

MStatus TestHost::openScene(const SavedScene& scene) {
  // The current scene is gone before the new one is tried; if a later step fails, the nodes made
  // so far remain.
  newScene();
  for (const auto& saved : scene.nodes) {
    MStatus status;
    MObject nodeObj = createNode(saved.typeName, &status);
    if (!status) {
      std::fprintf(stderr, "hostapi: openScene: createNode %s: %s\n", saved.typeName.c_str(),
                   status.errorString().asChar());
      return status;
    }
    Node* node = nodeOf(nodeObj);
    node->name = saved.name;
    for (const auto& v : saved.values) {
      const Attribute* a = node->type->find(v.attribute);
      if (!a) {
        std::fprintf(stderr, "hostapi: openScene: %s has no attribute %s\n", saved.typeName.c_str(),
                     v.attribute.c_str());
        return MS::kInvalidParameter;
      }
      // Goes through writeValue, so saved values meet the same type checks and limits as plug
      // writes. The clone lets the same SavedScene be opened again unchanged.
      status = writeValue(*node, *a, Value{v.number, cloneData(v.data)});
      if (!status) return status;
    }
    // Must follow the last write, because each write marks the affected outputs dirty. Left set,
    // those flags would make the first read run compute over the saved values.
    node->dirty.clear();  // a freshly opened scene starts clean
  }
  return MS::kSuccess;
}

}  // namespace hostapi
}  // namespace skelcast
