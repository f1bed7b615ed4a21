// Entry points of the skelcastClient plug-in module. Including MFnPlugin.h here
// (and only here) defines the exported MApiVersion of the build.
#include <maya/MFnPlugin.h>
#include <maya/MObject.h>
#include <maya/MStatus.h>

#include "client_node.h"

#if defined(_WIN32)
#define SKELCAST_PLUGIN_EXPORT __declspec(dllexport)
#else
#define SKELCAST_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

SKELCAST_PLUGIN_EXPORT MStatus initializePlugin(MObject obj) {
  MFnPlugin plugin(obj, "", "", "");
  MStatus status = plugin.registerNode(ClientNode::kTypeName, ClientNode::id, ClientNode::creator,
                                       ClientNode::initialize, MPxNode::kLocatorNode);
  if (!status) status.perror("registerNode");
  return status;
}

SKELCAST_PLUGIN_EXPORT MStatus uninitializePlugin(MObject obj) {
  MFnPlugin plugin(obj);
  MStatus status = plugin.deregisterNode(ClientNode::id);
  if (!status) status.perror("deregisterNode");
  return status;
}
