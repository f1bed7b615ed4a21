#include "server/core/manager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Rigstream {
namespace {
constexpr const char* kLogName = "skelcastServer";  // prefix of the settings lines on standard error
}

C_RigstreamManager& C_RigstreamManager::instance() {
  // Built on first use (main thread, before the other threads exist) and
  // destroyed by normal exit processing, which writes the settings.
  static C_RigstreamManager manager;
  return manager;
}

C_RigstreamManager::C_RigstreamManager() {
  jointNames.assign(std::begin(kJointNames), std::end(kJointNames));
  // Clients see all-zero joints until the tracker delivers its first frame.
  Capture::encodeFrame(users, served_);
  served_.number = 1;
  servedNumber_ = served_.number;
}

C_RigstreamManager::~C_RigstreamManager() {
  writeSettings();
}

void C_RigstreamManager::readSettings() {
  removeStaleSaveFiles(kSettingsPath);
  if (SettingsResult result = loadSettings(kSettingsPath, settings); !result) {
    std::fprintf(stderr, "%s: could not read settings from %s: %s; using the defaults\n", kLogName, kSettingsPath,
                 result.reason.c_str());
  }
}

void C_RigstreamManager::writeSettings() {
  if (SettingsResult result = saveSettings(kSettingsPath, settings); !result) {
    std::fprintf(stderr, "%s: could not save settings to %s: %s\n", kLogName, kSettingsPath, result.reason.c_str());
  }
}

void C_RigstreamManager::shutdown() {
  tracker.closeContext();
  Platform::exitProcess(0);
}

void C_RigstreamManager::copyUsers(UserSlots& out) const {
  std::lock_guard<std::mutex> guard(usersLock);
  out = users;
}

void C_RigstreamManager::copyUser(int slot, UserSkeleton& out) const {
  std::lock_guard<std::mutex> guard(usersLock);
  out = users[static_cast<std::size_t>(slot)];
}

void C_RigstreamManager::publishUsers(const UserSlots& frame, int count) {
  count = std::clamp(count, 0, kUserSlots);
  std::lock_guard<std::mutex> guard(usersLock);
  std::copy(frame.begin(), frame.begin() + count, users.begin());
  // Converted here, once per frame, rather than in every capture request;
  // under the lock, so the wire form always matches one whole frame.
  Capture::encodeFrame(users, served_);
  ++served_.number;
  servedNumber_.store(served_.number, std::memory_order_release);
}

bool C_RigstreamManager::copyServedFrame(uint64_t known, Capture::ServedFrame& out) const {
  if (servedNumber_.load(std::memory_order_acquire) == known) return false;
  std::lock_guard<std::mutex> guard(usersLock);
  out = served_;
  return true;
}

}  // namespace Rigstream
