// What the project's OpenNI modules (the simulated sensor in simsensor/ and
// the tracking middleware in middleware/) both need to keep an application's
// callback registrations: a list whose handles OpenNI hands back on
// unregistering, and the callback pairs OpenNI registers together. Used on the
// thread that registers; each module guards its own lists.
#pragma once

#include <XnModuleInterface.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace nimodule {

// Callback registrations; the handle OpenNI gets back is the entry's address,
// which stays put while the entry lives.
template <typename Fn>
class Callbacks {
 public:
  struct Entry {
    Fn fn;
    void* cookie;
  };
  XnStatus add(Fn fn, void* cookie, XnCallbackHandle& handle) {
    auto entry = std::make_unique<Entry>(Entry{fn, cookie});
    handle = reinterpret_cast<XnCallbackHandle>(entry.get());
    entries_.push_back(std::move(entry));
    return XN_STATUS_OK;
  }
  void remove(XnCallbackHandle handle) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::unique_ptr<Entry>& e) {
                                    return reinterpret_cast<XnCallbackHandle>(e.get()) == handle;
                                  }),
                   entries_.end());
  }
  // A copy to call with the module's lock released: a callback may unregister itself.
  std::vector<Entry> snapshot() const {
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(*e);
    return out;
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
};

struct CalibrationPair {
  XnModuleCalibrationStart start;
  XnModuleCalibrationEnd end;
};
struct PosePair {
  XnModulePoseDetectionCallback start;
  XnModulePoseDetectionCallback end;
};
struct UserPair {
  XnModuleUserHandler added;
  XnModuleUserHandler lost;
};

}  // namespace nimodule
