// The stand-in host: does with a plug-in module what the real host does (load it,
// read MApiVersion, initializePlugin, keep its node types, create nodes, set and
// read plugs, compute on demand, draw in a view, save and reopen a scene, unload).
// Called by the plug-in's tests and benchmarks; one TestHost at a time, on one
// thread. Built on the stand-in API (include/maya) whose state it manages.
#pragma once

#include <cstddef>
#include <maya/M3dView.h>
#include <maya/MObject.h>
#include <maya/MPlug.h>
#include <maya/MPxNode.h>
#include <maya/MStatus.h>
#include <maya/MTypeId.h>
#include <string>
#include <utility>
#include <vector>

namespace skelcast {
namespace hostapi {

// A scene saved in memory: for each node its type, name and the values of its
// stored attributes (an attribute is saved when it and all its parents are
// storable). Data values are deep copies taken at save time.
struct SavedScene {
  struct Value {
    std::string attribute;  // long name
    double number = 0;      // numeric and enumeration attributes
    MObject data;           // typed attributes
  };
  struct Node {
    std::string typeName;
    std::string name;
    std::vector<Value> values;
  };
  std::vector<Node> nodes;
};

struct PluginInfo {
  std::string path;
  std::string apiVersion;          // the module's MApiVersion text
  std::string vendor;              // as last set through MFnPlugin
  std::string version;
  std::string requiredApiVersion;
};

class TestHost {
 public:
  TestHost();
  // Deletes every node, then unloads the plug-ins still loaded (newest first).
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // dlopen (RTLD_NOW), read MApiVersion, call initializePlugin. On failure the
  // module is closed again and *error says what failed, e.g.
  // "dlsym initializePlugin in /x.so: ...". A failed initializePlugin returns its status.
  MStatus loadPlugin(const std::string& path, std::string* error = nullptr);
  // Calls uninitializePlugin; only when it succeeds is the module closed.
  MStatus unloadPlugin(const std::string& path, std::string* error = nullptr);
  bool pluginInfo(const std::string& path, PluginInfo& info) const;

  // A plain dependency node type registered by the host itself (no plug-in), so
  // that a plug-in's registration can be made to fail on a taken name or id.
  MStatus registerHostNodeType(const std::string& name, MTypeId id);

  // Names of the node types the module at path registered, in registration order.
  std::vector<std::string> nodeTypesOf(const std::string& path) const;
  bool hasNodeType(const std::string& typeName) const;
  MTypeId nodeTypeId(const std::string& typeName) const;
  MPxNode::Type nodeTypeKind(const std::string& typeName) const;
  std::string nodeTypeClassification(const std::string& typeName) const;
  // The type's top-level attributes in the order the plug-in added them
  // (built-in attributes such as nodeState are not listed).
  std::vector<MObject> attributes(const std::string& typeName) const;
  // The affects relations as declared: (whenChanges, isAffected) long names.
  std::vector<std::pair<std::string, std::string>> affects(const std::string& typeName) const;

  MObject createNode(const std::string& typeName, MStatus* status = nullptr);
  MStatus deleteNode(const MObject& node);
  std::size_t nodeCount() const;
  // The scene's nodes in creation order.
  std::vector<MObject> nodes() const;
  void newScene();

  // The plug of the attribute with this long or short name; a null plug if none.
  MPlug plug(const MObject& node, const std::string& attributeName) const;
  // Runs the node's compute for the plug, as when the host evaluates it.
  MStatus compute(const MPlug& plug);
  bool isDirty(const MPlug& plug) const;
  // Long names of the node's dirty attributes, sorted.
  std::vector<std::string> dirtyAttributes(const MObject& node) const;
  MPxNode* implementation(const MObject& node) const;
  // How many plug writes succeeded so far (by anyone: tests, host or plug-in).
  std::size_t valueWrites() const;

  // Calls the locator's draw in the view (fails for non-locator nodes).
  MStatus draw(const MObject& node, M3dView& view,
               M3dView::DisplayStyle style = M3dView::kWireFrame,
               M3dView::DisplayStatus status = M3dView::kDormant);

  SavedScene saveScene() const;
  // Replaces the scene: deletes every node, recreates the saved ones with their
  // types' creators and sets their saved values.
  MStatus openScene(const SavedScene& scene);
};

}  // namespace hostapi
}  // namespace skelcast
