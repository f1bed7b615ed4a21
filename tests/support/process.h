// Test support: runs a program (usually the real skelcastServer) as a child
// process in a scratch working directory, with its output in files, and
// waits for it with a deadline. Used by the process-level tests of every area.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace TestSupport {

// A fresh directory under the system temp dir, removed with its contents
// when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;  // empty when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

class ChildProcess {
 public:
  // Starts `argv` in `workDir`; `env` entries (NAME=value) are added to the
  // inherited environment. Standard output and error go to files in workDir.
  ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Exit status (0..255) once the process ended; nullopt if it is still
  // running after `timeout`, or if it died from a signal (see signal()).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  int signal() const { return signal_; }
  void kill(int sig);
  std::string out() const;  // everything written to standard output so far
  std::string err() const;  // everything written to standard error so far
  // Waits until standard output (or error) contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool onStderr = false);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int signal_ = 0;
  std::string outPath_, errPath_;
};

// The real skelcastServer started in `dir` with the project-local OpenNI
// module list; `env` entries (NAME=value) are added.
std::unique_ptr<ChildProcess> startServer(const ScratchDir& dir, std::vector<std::string> env = {});

// Waits until a top-level X window with exactly this title exists; returns
// its id (as xdotool prints it) or an empty string on timeout.
std::string waitForWindow(const std::string& title, std::chrono::milliseconds timeout);

// Runs a shell command and returns its standard output.
std::string runCommand(const std::string& command);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeTcpPort();

// Where the build put the programs and OpenNI's project-local module list.
std::string binaryDir();       // ${CMAKE_BINARY_DIR}/bin
std::string openNiRoot();      // value for OPEN_NI_INSTALL_PATH
std::string sourceDir();       // the repository root

}  // namespace TestSupport
