/*
 * Starts programs for tests and watches them from outside, through exit status, output files and X
 * windows. A child writes straight to files in its working directory, so its output can be reread
 * at any time, even after it ended. The running() method collects the exit status and sets the
 * flag that wait(), kill() and the destructor rely on. Waiting is done by polling against a
 * steady-clock deadline.
 */
#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

// A file that cannot be opened gives an empty string, so output may be asked for before the child
// has created its files.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "skelcast-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place and therefore needs a writable, null-terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  // Owner rights are restored first so that a directory a test made read-only can still be
  // emptied. The error code keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(file(name), std::ios::binary);
  out << content;
}

std::string ScratchDir::read(const std::string& name) const { return slurp(file(name)); }

bool ScratchDir::exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir,
                           const std::vector<std::string>& env) {
  static int counter = 0;
  // Built before the fork so that parent and child agree on the file names; the counter separates
  // several children sharing one directory.
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  outPath_ = workDir + "/.stdout-" + tag;
  errPath_ = workDir + "/.stderr-" + tag;
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(126);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer instead of copying, which works because the strings stay alive
    // until execv replaces the process.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. The message lands in the child's error file, and _exit skips
    // the exit handlers and buffered output inherited from the parent.
    std::fprintf(stderr, "execv %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // A finished child can be collected only once, so the result is stored and reaped_ stops later
  // calls from asking again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    // Checked after running(), so a child that has already ended yields its status even with a
    // zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Looks like a timeout to the caller; a nonzero signal() tells the two apart.
  if (signal_ != 0) return std::nullopt;
  return status_;
}

void ChildProcess::kill(int sig) {
  // Once the child is collected, the system may give its pid to another process.
  if (!reaped_) ::kill(pid_, sig);
}

std::string ChildProcess::out() const { return slurp(outPath_); }
std::string ChildProcess::err() const { return slurp(errPath_); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout, bool onStderr) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each pass searches the whole file, so earlier output counts too. The child's exit does not end
  // the wait early.
  while (std::chrono::steady_clock::now() < deadline) {
    if ((onStderr ? err() : out()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<ChildProcess> startServer(const ScratchDir& dir, std::vector<std::string> env) {
  // Added last, so it overrides an entry of the same name from the caller.
  env.push_back("OPEN_NI_INSTALL_PATH=" + openNiRoot());
  return std::make_unique<ChildProcess>(std::vector<std::string>{binaryDir() + "/skelcastServer"}, dir.path(), env);
}

std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

std::string waitForWindow(const std::string& title, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string ids = runCommand("xdotool search --name '^" + title + "$' 2>/dev/null");
    // xdotool prints one id per line; the first is taken when several windows match.
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

int freeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closed so that the caller's program can bind the port; nothing reserves it from here on.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string binaryDir() { return SKELCAST_BINARY_DIR "/bin"; }
std::string openNiRoot() { return SKELCAST_BINARY_DIR "/openni"; }
std::string sourceDir() { return SKELCAST_SOURCE_DIR; }

}  // namespace TestSupport
