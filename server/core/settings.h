// The server's settings and their file "./skelcastServer.ini" (Windows
// private-profile format, section "Setting"). Read once on the main thread
// before any other thread starts, written once during normal exit processing.
// No file, whatever it is or holds, stops the server: reading and writing say
// why they could not use it, and the caller prints that.
#pragma once

#include <cstdint>
#include <string>

namespace Rigstream {

constexpr const char* kSettingsPath = "./skelcastServer.ini";  // relative to the working directory
constexpr const char* kSettingsSection = "Setting";

// Name of the temporary file a save writes before renaming it over the
// settings file: this prefix plus six characters chosen by mkstemp, in the
// directory of the file that is replaced.
constexpr const char* kSettingsTempPrefix = ".skelcastServer.ini.";
constexpr std::size_t kSettingsTempSuffixLength = 6;

// A settings file is a few lines; anything bigger is not one of ours (and is
// not read into memory).
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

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

// Outcome of reading or writing the settings file: ok, or the reason in a few
// words ("Is a directory", "Read-only file system", ...), fit to follow
// "could not save settings to <file>: ".
struct SettingsResult {
  bool ok = true;
  std::string reason;
  explicit operator bool() const { return ok; }
};

// Reads "Host", "Port", "Smoothing" (and "AllowedClients", "OscTarget",
// "OscRate") from `path`; a key that is missing or empty leaves the field as
// it is. A missing file is ok.
// A file that cannot be used (a directory, a device, unreadable, binary data,
// a link to nothing, ...) leaves every field as it is and says why.
SettingsResult loadSettings(const std::string& path, ServerSettings& settings);

// Writes "Host", "Port", "Smoothing" into section "Setting" of `path`, keeping
// everything else in the file. A symbolic link is followed, also to a target
// that does not exist yet, which is then created. The file is replaced in one
// step (temporary file, rename) or not at all: when it cannot be written, or
// holds lines that a rewrite would lose, it is left as it was and the result
// says why.
SettingsResult saveSettings(const std::string& path, const ServerSettings& settings);

// Removes temporary files that an interrupted save of `path` left behind:
// regular files named kSettingsTempPrefix + six letters or digits in the
// directory a save writes to, and only those that no running save holds (each
// save keeps its temporary file locked). Returns how many were removed.
int removeStaleSaveFiles(const std::string& path);

// Leading-number conversions as the C library does them: "8000x" -> 8000,
// "abc" -> 0; out-of-range values saturate instead of overflowing.
int32_t leadingInt(const std::string& text);
float leadingFloat(const std::string& text);

// Smoothing as decimal text with 7 significant digits (0.1f -> "0.1").
std::string formatSmoothing(float smoothing);

}  // namespace Rigstream
