// skelcast-host: loads plug-in modules into the stand-in host and prints what
// the host sees: MApiVersion, the registered node types with their attribute
// trees, and the GL calls of one draw of a new node. For checking a build by hand.
#include <algorithm>
#include <cstdio>
#include <hostapi/gl_record.h>
#include <hostapi/test_host.h>
#include <maya/MFnAttribute.h>
#include <maya/MFnCompoundAttribute.h>
#include <maya/MFnEnumAttribute.h>
#include <maya/MFnNumericAttribute.h>
#include <maya/MFnTypedAttribute.h>
#include <maya/MPxLocatorNode.h>
#include <string>

namespace {

using skelcast::hostapi::GlOp;
using skelcast::hostapi::TestHost;

// Tells a numeric triple from a single number by apiType alone, since both are handled through
// MFnNumericAttribute; a kind not listed here prints as "?".
const char* kindName(const MObject& attribute) {
  switch (attribute.apiType()) {
    case MFn::kNumericAttribute: return "numeric";
    case MFn::kAttribute3Float: return "numeric triple";
    case MFn::kEnumAttribute: return "enum";
    case MFn::kTypedAttribute: return "typed";
    case MFn::kCompoundAttribute: return "compound";
    default: return "?";
  }
}

// Prints one attribute and then its children, depth first. Reading the value goes through the
// plug, so a dirty attribute makes the node run its compute here. Compounds and triples print no
// value of their own; their children's lines carry the values.
void printAttribute(TestHost& host, const MObject& node, const MObject& attribute, int depth) {
  MFnAttribute fn(attribute);
  const MPlug plug = host.plug(node, fn.name().asChar());
  std::string value;
  switch (attribute.apiType()) {
    case MFn::kNumericAttribute:
    case MFn::kEnumAttribute: {
      char text[32];
      std::snprintf(text, sizeof text, "%g", plug.asDouble());
      value = text;
      break;
    }
    case MFn::kTypedAttribute: {
      const MObject data = plug.asMObject();
      // The null test comes first because an attribute may have no data set; only string data is
      // read as text, so a vector array, for example, prints as "(data)".
      value = data.isNull() ? "(no data)" : data.hasFn(MFn::kStringData) ? "\"" + std::string(plug.asString().asChar()) + "\"" : "(data)";
      break;
    }
    default: break;
  }
  // An empty string padded to 2 * depth columns makes the indent: 2 spaces at depth 1, 4 for its
  // children.
  std::printf("%*s%-16s %-15s %s%s %s\n", 2 * depth, "", fn.name().asChar(), kindName(attribute),
              fn.isStorable() ? "stored" : "not stored", fn.isUsedAsColor() ? ", colour" : "", value.c_str());
  if (attribute.apiType() == MFn::kCompoundAttribute) {
    MFnCompoundAttribute compound(attribute);
    for (unsigned int i = 0; i < compound.numChildren(); ++i) printAttribute(host, node, compound.child(i), depth + 1);
  } else if (attribute.apiType() == MFn::kAttribute3Float) {
    MFnNumericAttribute triple(attribute);
    for (unsigned int i = 0; i < triple.numChildren(); ++i) printAttribute(host, node, triple.child(i), depth + 1);
  }
}

// The host is local, so it is destroyed before the next module's host is built, as only one may
// exist at a time. On an early return its destructor deletes the nodes and unloads what is still
// loaded.
int inspect(const std::string& path) {
  TestHost host;
  std::string error;
  if (!host.loadPlugin(path, &error)) {
    std::fprintf(stderr, "skelcast-host: %s\n", error.c_str());
    return 1;
  }
  skelcast::hostapi::PluginInfo info;
  host.pluginInfo(path, info);
  std::printf("module       %s\nMApiVersion  %s\n", path.c_str(), info.apiVersion.c_str());
  for (const std::string& type : host.nodeTypesOf(path)) {
    std::printf("node type    %s, id %u, %s\n", type.c_str(), host.nodeTypeId(type).id(),
                host.nodeTypeKind(type) == MPxNode::kLocatorNode ? "locator" : "dependency node");
    const MObject node = host.createNode(type);
    for (const MObject& attribute : host.attributes(type)) printAttribute(host, node, attribute, 1);
    if (host.nodeTypeKind(type) != MPxNode::kLocatorNode) continue;
    // The record is shared and grows with each call, so it is emptied to keep an earlier locator
    // type's draw out of this count.
    skelcast::hostapi::clearGlCalls();
    M3dView view;
    host.draw(node, view);
    int vertices = 0, depth = 0, maxDepth = 0;
    for (const auto& call : skelcast::hostapi::glCalls()) {
      if (call.op == GlOp::Vertex3f) ++vertices;
      if (call.op == GlOp::PushAttrib) maxDepth = std::max(maxDepth, ++depth);
      // Only the final depth decides the verdict: two pushes and one pop leave 1, printed as
      // UNBALANCED.
      if (call.op == GlOp::PopAttrib) --depth;
    }
    std::printf("draw of a new node: %zu GL calls, %d vertices, attribute stack %s\n",
                skelcast::hostapi::glCalls().size(), vertices, depth == 0 ? "balanced" : "UNBALANCED");
  }
  // The nodes created above must go first: deregisterNode fails while nodes of its type exist, and
  // the module is closed only if uninitializePlugin succeeds.
  host.newScene();
  if (!host.unloadPlugin(path, &error)) {
    std::fprintf(stderr, "skelcast-host: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: skelcast-host <plug-in module>...\n");
    return 2;
  }
  int status = 0;
  // A failure does not stop the loop, and OR keeps it: results 0, 1, 0 give exit status 1. Status
  // 2 is left for a missing argument.
  for (int i = 1; i < argc; ++i) status |= inspect(argv[i]);
  return status;
}
