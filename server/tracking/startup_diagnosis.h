// Why the tracker could not start, in lines a user can act on: the
// configuration file's full path, what is wrong with it, OpenNI's own reason
// (its status text and name) and each node OpenNI tried and why (its
// enumeration errors), with a hint where the usual cause is known. Called by
// C_SkeletonTracker::init on the main thread, only once a step has failed;
// the lines follow the start-up error's first line.
#pragma once

#include <string>

#include <XnOpenNI.h>

namespace Rigstream {

// Hints after a depth node that could not be created or found, and after a
// user node (skeleton middleware) that could not be created. Short lines: the
// error box is as wide as its longest line.
constexpr const char* kDepthCameraHint =
    "Hint: no depth node could be created or found. Is the depth camera plugged in?\n"
    "Is its OpenNI driver installed? On Debian: libopenni-sensor-pointclouds0 (Kinect)\n"
    "or libopenni-sensor-primesense0.";
constexpr const char* kSkeletonMiddlewareHint =
    "Hint: no user node could be created. Is a skeleton middleware registered with OpenNI:\n"
    "Skelcast's SkelcastTracker (libnimSkelcastTracker.so; the skelcast package registers it)\n"
    "or another OpenNI 1.x middleware (niReg, and its licence in the configuration)?";

// An OpenNI enumeration error list for one call; freed with the object.
class EnumerationErrors {
 public:
  EnumerationErrors();  // an empty list, or none at all when OpenNI cannot allocate one
  ~EnumerationErrors();
  EnumerationErrors(const EnumerationErrors&) = delete;
  EnumerationErrors& operator=(const EnumerationErrors&) = delete;
  XnEnumerationErrors* get() const { return errors_; }

 private:
  XnEnumerationErrors* errors_ = nullptr;
};

// `path` as an absolute path (relative paths count from the working directory).
std::string fullPath(const std::string& path);

// "OpenNI: File not found! (XN_STATUS_OS_FILE_NOT_FOUND)"
std::string openNiReason(XnStatus status);

// After xnInitFromXmlFile failed with `status` ("Load XML file").
std::string explainConfigFailure(const std::string& configPath, XnStatus status, const XnEnumerationErrors* errors);

// After the configuration was loaded but holds no depth node ("Depth Generator").
std::string explainMissingDepthNode(const std::string& configPath, XnStatus status);

// After xnCreateUserGenerator failed ("create handGenerator").
std::string explainUserGeneratorFailure(const std::string& configPath, XnStatus status,
                                        const XnEnumerationErrors* errors);

// After the user node turned out to lack a capability: which node it is.
std::string explainUserNode(const std::string& configPath, XnNodeHandle userNode);

// After a later OpenNI call failed with `status` (for example starting generation).
std::string explainOpenNiFailure(const std::string& configPath, XnStatus status);

}  // namespace Rigstream
