#include "server/core/settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Debian builds SimpleIni with its ICU converter; match it.
#define SI_CONVERT_ICU
#include <SimpleIni.h>

namespace Rigstream {
namespace {

// The Windows reader hands values over in a 2000-character buffer.
constexpr std::size_t kMaxValueLength = 1999;

// Links followed from the settings path before giving up, as the kernel's
// own limit on nested links.
constexpr int kMaxLinkHops = 40;

using Ini = CSimpleIniA;  // section and key names compared without regard to case

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { if (fd_ >= 0) ::close(fd_); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own failure (a late write error on some filesystems).
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

SettingsResult failure(const std::string& path, const std::string& target, const std::string& reason) {
  if (target == path) return {false, reason};
  return {false, "it links to " + target + ": " + reason};
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file `path` names once symbolic links are followed, whether or not that
// file exists yet. A relative link target counts from the link's folder.
bool followLinks(const std::string& path, std::string& target, int& error) {
  target = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;  // not there yet: a save creates it
      error = errno;
      return false;
    }
    if (!S_ISLNK(st.st_mode)) return true;
    std::vector<char> link(PATH_MAX + 1);
    ssize_t n = readlink(target.c_str(), link.data(), link.size() - 1);
    if (n < 0) {
      error = errno;
      return false;
    }
    std::string next(link.data(), static_cast<std::size_t>(n));
    target = next.front() == '/' ? next : folderOf(target) + "/" + next;
  }
  error = ELOOP;
  target = path;  // a loop has no one target worth naming
  return false;
}

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown kind";
}

// Reads the settings file `file` (links already followed). A missing file is
// no failure (exists = false). Anything but a regular file of a sensible size
// is never opened or read, so a FIFO or a device cannot hang or flood us.
bool readSettingsFile(const std::string& file, std::string& out, bool& exists, struct stat& st,
                      std::string& reason) {
  exists = false;
  if (stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    reason = std::strerror(errno);
    return false;
  }
  exists = true;
  if (!S_ISREG(st.st_mode)) {
    reason = std::string("not a regular file but ") + kindOf(st.st_mode);
    return false;
  }
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    reason = std::strerror(errno);
    return false;
  }
  out.clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxSettingsFileBytes) {
      reason = "too large for a settings file (over " + std::to_string(kMaxSettingsFileBytes) + " bytes)";
      return false;
    }
  }
  return true;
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

// Replaces `file` in one step so a crash or a full disk never leaves half a
// file: a temporary file in the same folder, written, flushed, renamed over it.
// The temporary file stays locked until the rename, so a server starting
// meanwhile never takes it for a leftover.
bool replaceFile(const std::string& file, const std::string& data, mode_t mode, std::string& reason) {
  std::string tmpl = folderOf(file) + "/" + kSettingsTempPrefix + std::string(kSettingsTempSuffixLength, 'X');
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(mkstemp(name.data()));
  if (fd.get() < 0) {
    reason = std::strerror(errno);
    return false;
  }
  int error = 0;
  if (flock(fd.get(), LOCK_EX) != 0 || fchmod(fd.get(), mode) != 0) error = errno;
  for (std::size_t done = 0; error == 0 && done < data.size();) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (error == 0 && fsync(fd.get()) != 0) error = errno;
  if (error == 0 && std::rename(name.data(), file.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(name.data());
    reason = std::strerror(error);
    return false;
  }
  fd.close();  // the data is on disk and in place; only the lock goes
  return true;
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

SettingsResult loadSettings(const std::string& path, ServerSettings& settings) {
  std::string target;
  int error = 0;
  if (!followLinks(path, target, error)) return failure(path, target, std::strerror(error));
  std::string data, reason;
  bool exists = false;
  struct stat st {};
  if (!readSettingsFile(target, data, exists, st, reason)) return failure(path, target, reason);
  if (!exists) {
    // A first run is silent; a link to nothing is worth a word (the save at
    // exit creates its target).
    if (target != path) return failure(path, target, "No such file or directory (created at exit)");
    return {};
  }
  if (data.find('\0') != std::string::npos) return failure(path, target, "binary data, not a settings file");
  Ini ini;
  if (ini.LoadData(data) < 0) return failure(path, target, "not a settings file (unreadable text)");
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
  return {};
}

SettingsResult saveSettings(const std::string& path, const ServerSettings& settings) {
  // Write through a symbolic link to its target, as an in-place edit would,
  // also when the target does not exist yet: the link is the user's choice of
  // where the settings live.
  std::string target;
  int error = 0;
  if (!followLinks(path, target, error)) return failure(path, target, std::strerror(error));
  std::string original, reason;
  bool exists = false;
  struct stat st {};
  if (!readSettingsFile(target, original, exists, st, reason)) return failure(path, target, reason);
  mode_t mode = 0644;
  Ini ini;
  ini.SetSpaces(false);
  if (exists) {
    if (access(target.c_str(), W_OK) != 0) return failure(path, target, std::strerror(errno));
    mode = st.st_mode & 07777;
    if (original.find('\0') != std::string::npos)
      return failure(path, target, "it holds binary data; left as it is");
    if (ini.LoadData(original) < 0 || !roundTripKeepsEverything(original, ini))
      return failure(path, target,
                     "it holds lines a rewrite would lose (text outside key=value lines, or a key given twice); "
                     "left as it is");
  }

  std::string port = std::to_string(settings.port);
  std::string smoothing = formatSmoothing(settings.smoothing);
  ini.SetValue(kSettingsSection, "Host", settings.host.c_str());
  ini.SetValue(kSettingsSection, "Port", port.c_str());
  ini.SetValue(kSettingsSection, "Smoothing", smoothing.c_str());
  std::string data;
  if (ini.Save(data) < 0) return failure(path, target, "SimpleIni could not format the settings");
  if (!replaceFile(target, data, mode, reason)) return failure(path, target, reason);
  return {};
}

int removeStaleSaveFiles(const std::string& path) {
  std::string target;
  int error = 0;
  if (!followLinks(path, target, error)) return 0;
  const std::string folder = folderOf(target);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::size_t prefixLength = std::strlen(kSettingsTempPrefix);
  int removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefixLength + kSettingsTempSuffixLength || name.compare(0, prefixLength, kSettingsTempPrefix) != 0)
      continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefixLength), name.end(),
                     [](unsigned char c) { return c < 0x80 && std::isalnum(c); }))
      continue;
    const std::string file = folder + "/" + name;
    // Never through a link, never anything but a regular file.
    UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat opened {}, named {};
    if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    // A save in progress holds the lock; a leftover of a killed one does not.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (lstat(file.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) continue;
    if (unlink(file.c_str()) == 0) ++removed;
  }
  closedir(dir);
  return removed;
}

}  // namespace Rigstream
