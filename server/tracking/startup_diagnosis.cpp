#include "server/tracking/startup_diagnosis.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

// The XML parser OpenNI itself reads its configuration with (Debian's
// libtinyxml, built with std::string: TIXML_USE_STL is set for this file), so
// a parse error names the line and column where OpenNI stopped.
#include <tinyxml.h>

namespace Rigstream {
namespace {

std::string statusName(XnStatus status) { return xnGetStatusName(status); }

std::string version(const XnVersion& v) {
  return std::to_string(v.nMajor) + "." + std::to_string(v.nMinor) + "." + std::to_string(v.nMaintenance) + "." +
         std::to_string(v.nBuild);
}

// "User node Skelcast/SimulatedUsers 1.0.0.0"
std::string describe(const XnProductionNodeDescription& d) {
  return std::string(xnProductionNodeTypeToString(d.Type)) + " node " + d.strVendor + "/" + d.strName + " " +
         version(d.Version);
}

struct ErrorList {
  std::vector<std::string> lines;
  bool depthOrDevice = false;  // a depth node or the device under one failed
  bool user = false;
};

ErrorList readErrors(const XnEnumerationErrors* errors) {
  ErrorList list;
  if (errors == nullptr) return list;
  for (XnEnumerationErrorsIterator it = xnEnumerationErrorsGetFirst(errors); xnEnumerationErrorsIteratorIsValid(it);
       it = xnEnumerationErrorsGetNext(it)) {
    const XnProductionNodeDescription* d = xnEnumerationErrorsGetCurrentDescription(it);
    const XnStatus status = xnEnumerationErrorsGetCurrentError(it);
    list.lines.push_back("OpenNI tried " + describe(*d) + ": " + xnGetStatusString(status) + " (" +
                         statusName(status) + ")");
    list.depthOrDevice |= d->Type == XN_NODE_TYPE_DEPTH || d->Type == XN_NODE_TYPE_DEVICE;
    list.user |= d->Type == XN_NODE_TYPE_USER;
  }
  return list;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A context of our own for asking OpenNI what it can create; released with the object.
class ScratchContext {
 public:
  ScratchContext() {
    if (xnInit(&context_) != XN_STATUS_OK) context_ = nullptr;
  }
  ~ScratchContext() {
    if (context_ != nullptr) xnContextRelease(context_);
  }
  ScratchContext(const ScratchContext&) = delete;
  ScratchContext& operator=(const ScratchContext&) = delete;
  XnContext* get() const { return context_; }

 private:
  XnContext* context_ = nullptr;
};

const char* childText(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* child = parent != nullptr ? parent->FirstChildElement(name) : nullptr;
  return child != nullptr && child->GetText() != nullptr ? child->GetText() : nullptr;
}

// The first <Node> of the configuration that OpenNI cannot enumerate, asked
// again in a context of our own with the node's type, vendor and name (the
// parts of a query that say which module is meant). OpenNI's failed start-up
// does not say which of the configuration's nodes it was at.
struct FailedNode {
  std::string line;  // "its Depth node (vendor PrimeSense) could not be created"
  XnProductionNodeType type = XN_NODE_TYPE_INVALID;
  ErrorList errors;
};

bool findFailedNode(const TiXmlElement* productionNodes, FailedNode& failed) {
  ScratchContext context;
  if (context.get() == nullptr) return false;
  for (const TiXmlElement* node = productionNodes->FirstChildElement("Node"); node != nullptr;
       node = node->NextSiblingElement("Node")) {
    const char* typeText = node->Attribute("type");
    if (typeText == nullptr) {
      failed.line = "a <Node> without a type attribute";
      return true;
    }
    XnProductionNodeType type = XN_NODE_TYPE_INVALID;
    if (xnProductionNodeTypeFromString(typeText, &type) != XN_STATUS_OK) {
      failed.line = std::string("a <Node> of type \"") + typeText + "\", which OpenNI does not know";
      return true;
    }
    const TiXmlElement* queryElement = node->FirstChildElement("Query");
    const char* vendor = childText(queryElement, "Vendor");
    const char* name = childText(queryElement, "Name");
    XnNodeQuery* query = nullptr;
    if ((vendor != nullptr || name != nullptr) && xnNodeQueryAllocate(&query) == XN_STATUS_OK) {
      if (vendor != nullptr) xnNodeQuerySetVendor(query, vendor);
      if (name != nullptr) xnNodeQuerySetName(query, name);
    }
    EnumerationErrors errors;
    XnNodeInfoList* found = nullptr;
    const XnStatus status = xnEnumerateProductionTrees(context.get(), type, query, &found, errors.get());
    if (query != nullptr) xnNodeQueryFree(query);
    if (status == XN_STATUS_OK) {
      xnNodeInfoListFree(found);
      continue;
    }
    int stopOnError = 1;  // OpenNI goes on past a node marked stopOnError="false"
    if (node->QueryIntAttribute("stopOnError", &stopOnError) == TIXML_SUCCESS && stopOnError == 0) continue;
    std::string what;
    if (vendor != nullptr) what += std::string("vendor ") + vendor;
    if (name != nullptr) what += std::string(what.empty() ? "" : ", ") + "name " + name;
    failed.line = std::string("its ") + typeText + " node" + (what.empty() ? "" : " (" + what + ")") +
                  " could not be created";
    failed.type = type;
    failed.errors = readErrors(errors.get());
    return true;
  }
  return false;
}

// What is wrong with the configuration file itself, or in what it names; empty
// when the file reads as XML and OpenNI's trouble lies elsewhere.
std::string fileProblem(const std::string& path, const std::string& shown, FailedNode& failed, bool& nodeFound) {
  nodeFound = false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return shown + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return shown + ": not a regular file";
  if (st.st_size == 0) return shown + ": the file is empty";
  TiXmlDocument doc;
  if (!doc.LoadFile(path.c_str())) {
    std::string where;
    if (doc.ErrorRow() > 0)
      where = "line " + std::to_string(doc.ErrorRow()) + ", column " + std::to_string(doc.ErrorCol()) + ": ";
    return shown + ": not valid XML (" + where + doc.ErrorDesc() + ")";
  }
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* nodes = root != nullptr ? root->FirstChildElement("ProductionNodes") : nullptr;
  if (nodes == nullptr) return shown + ": no <ProductionNodes> in it";
  if (const TiXmlElement* recording = nodes->FirstChildElement("Recording")) {
    const char* file = recording->Attribute("file");
    if (file == nullptr) return shown + ": its <Recording> has no file attribute";
    // OpenNI opens the recording relative to the working directory.
    const std::string recorded = fullPath(file);
    if (stat(file, &st) != 0) return shown + ": its <Recording> file " + recorded + ": " + std::strerror(errno);
    return shown + ": OpenNI could not play its <Recording> file " + recorded;
  }
  nodeFound = findFailedNode(nodes, failed);
  if (nodeFound) return shown + ": " + failed.line;
  return shown + ": OpenNI could not create the nodes it asks for";
}

}  // namespace

EnumerationErrors::EnumerationErrors() {
  if (xnEnumerationErrorsAllocate(&errors_) != XN_STATUS_OK) errors_ = nullptr;
}

EnumerationErrors::~EnumerationErrors() {
  if (errors_ != nullptr) xnEnumerationErrorsFree(errors_);
}

std::string fullPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> cwd(4096);
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return path;
  std::string relative = path;
  while (relative.rfind("./", 0) == 0) relative.erase(0, 2);
  return std::string(cwd.data()) + "/" + relative;
}

std::string openNiReason(XnStatus status) {
  return std::string("OpenNI: ") + xnGetStatusString(status) + " (" + statusName(status) + ")";
}

std::string explainConfigFailure(const std::string& configPath, XnStatus status, const XnEnumerationErrors* errors) {
  const std::string shown = fullPath(configPath);
  FailedNode failed;
  bool nodeFound = false;
  std::vector<std::string> lines{fileProblem(configPath, shown, failed, nodeFound), openNiReason(status)};
  ErrorList tried = readErrors(errors);
  // OpenNI's own list of what it tried; the list of our second look when it
  // kept none.
  if (tried.lines.empty() && nodeFound) tried = failed.errors;
  lines.insert(lines.end(), tried.lines.begin(), tried.lines.end());
  if ((nodeFound && failed.type == XN_NODE_TYPE_DEPTH) || tried.depthOrDevice) lines.push_back(kDepthCameraHint);
  else if ((nodeFound && failed.type == XN_NODE_TYPE_USER) || tried.user) lines.push_back(kSkeletonMiddlewareHint);
  return joined(lines);
}

std::string explainMissingDepthNode(const std::string& configPath, XnStatus status) {
  return joined({fullPath(configPath) + ": OpenNI made no depth node from it (a <Node type=\"Depth\"> is needed)",
                 openNiReason(status), kDepthCameraHint});
}

std::string explainUserGeneratorFailure(const std::string& configPath, XnStatus status,
                                        const XnEnumerationErrors* errors) {
  std::vector<std::string> lines{fullPath(configPath) + ": OpenNI could not create a user node for its depth node",
                                 openNiReason(status)};
  ErrorList tried = readErrors(errors);
  lines.insert(lines.end(), tried.lines.begin(), tried.lines.end());
  lines.push_back(kSkeletonMiddlewareHint);
  return joined(lines);
}

std::string explainUserNode(const std::string& configPath, XnNodeHandle userNode) {
  std::string node = "the user node";
  if (XnNodeInfo* info = xnGetNodeInfo(userNode)) node = "the " + describe(*xnNodeInfoGetDescription(info));
  return fullPath(configPath) + ": OpenNI chose " + node;
}

std::string explainOpenNiFailure(const std::string& configPath, XnStatus status) {
  return joined({fullPath(configPath) + ": its nodes were created, but could not start generating",
                 openNiReason(status)});
}

}  // namespace Rigstream
