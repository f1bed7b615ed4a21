#include "server/core/settings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Debian builds SimpleIni with its ICU converter; match it.
#define SI_CONVERT_ICU
#include <SimpleIni.h>

namespace Rigstream {
namespace {

// The Windows reader hands values over in a 2000-character buffer.
constexpr std::size_t kMaxValueLength = 1999;

using Ini = CSimpleIniA;  // section and key names compared without regard to case

bool readWholeFile(const std::string& path, std::string& out, bool& exists) {
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) return errno == ENOENT;  // missing is fine, unreadable is not
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A line as it would read after SimpleIni rewrote it: trimmed, no blanks
// around the first '='.
std::string normalizedLine(std::string line) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
  line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
  auto eq = line.find('=');
  if (eq != std::string::npos && line[0] != ';' && line[0] != '#') {
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    key.erase(std::find_if(key.rbegin(), key.rend(), notSpace).base(), key.end());
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
    line = key + "=" + value;
  }
  return line;
}

std::vector<std::string> contentLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = normalizedLine(line);
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// SimpleIni drops what it cannot parse (stray text, binary junk, duplicate
// keys). Rewriting such a file would lose it, so it is only rewritten when a
// load-and-save round trip keeps every line.
bool roundTripKeepsEverything(const std::string& original, Ini& ini) {
  if (original.find('\0') != std::string::npos) return false;
  std::string saved;
  if (ini.Save(saved) < 0) return false;
  return contentLines(original) == contentLines(saved);
}

// Replaces `path` in one step so a crash or a full disk never leaves half a file.
bool replaceFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string dir = ".";
  if (auto slash = path.rfind('/'); slash != std::string::npos) dir = path.substr(0, slash + 1);
  std::string tmpl = dir + "/.skelcastServer.ini.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) ok = false; else done += static_cast<std::size_t>(n);
  }
  ok = (fsync(fd) == 0) && ok;
  ok = (close(fd) == 0) && ok;
  if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
  if (!ok) unlink(name.data());
  return ok;
}

}  // namespace

int32_t leadingInt(const std::string& text) {
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

float leadingFloat(const std::string& text) {
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

std::string formatSmoothing(float smoothing) {
  char text[48];
  std::snprintf(text, sizeof text, "%.7g", static_cast<double>(smoothing));
  // Seven digits are the file's format; the rare value that needs more to
  // come back unchanged gets them.
  if (leadingFloat(text) != smoothing && !std::isnan(smoothing))
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(smoothing));
  return text;
}

void loadSettings(const std::string& path, ServerSettings& settings) {
  std::string data;
  bool exists = false;
  if (!readWholeFile(path, data, exists) || !exists) return;
  Ini ini;
  if (ini.LoadData(data) < 0) return;
  auto value = [&](const char* key) {
    std::string text = ini.GetValue(kSettingsSection, key, "");
    if (text.size() > kMaxValueLength) text.resize(kMaxValueLength);
    return text;
  };
  if (auto host = value("Host"); !host.empty()) settings.host = host;
  if (auto port = value("Port"); !port.empty()) settings.port = leadingInt(port);
  if (auto smoothing = value("Smoothing"); !smoothing.empty()) settings.smoothing = leadingFloat(smoothing);
  if (auto allowed = value("AllowedClients"); !allowed.empty()) settings.allowedClients = allowed;
  if (auto target = value("OscTarget"); !target.empty()) settings.oscTarget = target;
  if (auto rate = value("OscRate"); !rate.empty()) settings.oscRate = leadingFloat(rate);
}

bool saveSettings(const std::string& path, const ServerSettings& settings) {
  // Write through a symbolic link to its target, as an in-place edit would.
  std::string target = path;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  std::string original;
  bool exists = false;
  if (!readWholeFile(target, original, exists)) return false;
  mode_t mode = 0644;
  if (exists) {
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || access(target.c_str(), W_OK) != 0) return false;
    mode = st.st_mode & 07777;
  }
  Ini ini;
  ini.SetSpaces(false);
  if (exists && (ini.LoadData(original) < 0 || !roundTripKeepsEverything(original, ini))) return false;

  std::string port = std::to_string(settings.port);
  std::string smoothing = formatSmoothing(settings.smoothing);
  ini.SetValue(kSettingsSection, "Host", settings.host.c_str());
  ini.SetValue(kSettingsSection, "Port", port.c_str());
  ini.SetValue(kSettingsSection, "Smoothing", smoothing.c_str());
  std::string data;
  if (ini.Save(data) < 0) return false;
  return replaceFile(target, data, mode);
}

}  // namespace Rigstream
