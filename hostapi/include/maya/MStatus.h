// Stand-in for the host's status value: a code plus the host's printer for it.
#pragma once

#include <maya/MString.h>

namespace MS {
enum MStatusCode {
  kSuccess = 0,
  kFailure,
  kInsufficientMemory,
  kInvalidParameter,
  kLicenseFailure,
  kUnknownParameter,  // 5: "this node does not compute that plug"
  kNotImplemented,
  kNotFound,
  kEndOfFile
};
}  // namespace MS

class MStatus {
 public:
  MStatus();
  MStatus(MS::MStatusCode code);  // NOLINT: implicit like the host's

  bool operator==(const MStatus&) const;
  bool operator==(MS::MStatusCode) const;
  bool operator!=(const MStatus&) const;
  bool operator!=(MS::MStatusCode) const;
  operator bool() const;  // true on success

  MS::MStatusCode statusCode() const;
  MString errorString() const;
  // Prints "<prefix>: <errorString>" on standard error.
  void perror(const char* prefix) const;
  void perror(const MString& prefix) const;
  void clear();

 private:
  MS::MStatusCode code_;
};
