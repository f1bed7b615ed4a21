// Stand-in for the host's generic object handle. Copies share the object; the
// host keeps it alive while any handle exists.
#pragma once

#include <maya/MFn.h>
#include <memory>

namespace skelcast {
namespace hostapi {
struct Object;
}
}  // namespace skelcast

class MObject {
 public:
  MObject();
  MObject(const MObject&);
  MObject& operator=(const MObject&);
  ~MObject();

  bool isNull() const;
  MFn::Type apiType() const;
  bool hasFn(MFn::Type) const;
  bool operator==(const MObject&) const;
  bool operator!=(const MObject&) const;

  static const MObject kNullObj;

  // Stand-in internals, used by the stand-in's own sources only.
  explicit MObject(std::shared_ptr<skelcast::hostapi::Object> object);
  const std::shared_ptr<skelcast::hostapi::Object>& standinObject() const { return object_; }

 private:
  std::shared_ptr<skelcast::hostapi::Object> object_;
};
