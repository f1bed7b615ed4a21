// The server's settings and their file "./skelcastServer.ini" (Windows
// private-profile format, section "Setting"). Read once on the main thread
// before any other thread starts, written once during normal exit processing.
#pragma once

#include <cstdint>
#include <string>

namespace Rigstream {

constexpr const char* kSettingsPath = "./skelcastServer.ini";  // relative to the working directory
constexpr const char* kSettingsSection = "Setting";

// Peers the capture server accepts unless "AllowedClients" says otherwise:
// this machine only, so opening the server to a network is an explicit choice.
constexpr const char* kDefaultAllowedClients = "127.0.0.0/8,::1";

struct ServerSettings {
  int32_t port = 9999;              // TCP port of the capture server
  std::string host = "localhost";   // host name or address the capture server listens on
  float smoothing = 0.1f;           // OpenNI skeleton smoothing factor; written by the slider (UI thread)
  int32_t depthWidth = 640;         // pixels; never changes
  int32_t depthHeight = 480;        // pixels; never changes
  // Comma-separated host names, addresses and CIDR ranges allowed to connect.
  // Read from "AllowedClients"; not written back, so the file keeps its three keys.
  std::string allowedClients = kDefaultAllowedClients;
  // Live joints over OSC: "host:port" to send to, empty = off; at most
  // oscRate bundles per slot and second (0 = every sensor frame). Read from
  // "OscTarget" / "OscRate"; not written back, like "AllowedClients".
  std::string oscTarget;
  float oscRate = 30.0f;  // Hz; the sensor's frame rate
};

// Reads "Host", "Port", "Smoothing" (and "AllowedClients", "OscTarget",
// "OscRate") from `path`; a key that is missing or empty leaves the field as
// it is. Never fails.
void loadSettings(const std::string& path, ServerSettings& settings);

// Writes "Host", "Port", "Smoothing" into section "Setting" of `path`, keeping
// everything else in the file. Returns false when the file could not be
// written (the caller ignores it: the values are then lost).
bool saveSettings(const std::string& path, const ServerSettings& settings);

// Leading-number conversions as the C library does them: "8000x" -> 8000,
// "abc" -> 0; out-of-range values saturate instead of overflowing.
int32_t leadingInt(const std::string& text);
float leadingFloat(const std::string& text);

// Smoothing as decimal text with 7 significant digits (0.1f -> "0.1").
std::string formatSmoothing(float smoothing);

}  // namespace Rigstream
