// The real skelcastServer with settings files it cannot use: whatever
// "./skelcastServer.ini" is or holds, the server starts (with the defaults when
// it cannot read it), says so in one line, ends normally, and leaves a file it
// cannot write as it was, with one line at exit naming it and the reason.
// The tracker start-up is held by a FIFO as skelcastServer.xml, so no error box
// covers the window and Escape ends the server with status 0.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

const std::string kReadLine = "skelcastServer: could not read settings from ./skelcastServer.ini: ";
const std::string kSaveLine = "skelcastServer: could not save settings to ./skelcastServer.ini: ";
const std::string kDefaults = "[Setting]\nHost=localhost\nPort=9999\nSmoothing=0.1\n";

bool isRoot() { return geteuid() == 0; }

std::vector<std::string> linesAbout(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(word) != std::string::npos) lines.push_back(line);
  return lines;
}

// Starts the server in `dir` and waits for its window and its address line.
// `argv` replaces the plain server command (for a wrapper around it).
std::unique_ptr<ChildProcess> startWaitingServer(const ScratchDir& dir, const std::string& address,
                                                 std::vector<std::string> argv = {}) {
  if (argv.empty()) argv = {TestSupport::binaryDir() + "/skelcastServer"};
  auto server = std::make_unique<ChildProcess>(argv, dir.path(),
                                               std::vector<std::string>{"OPEN_NI_INSTALL_PATH=" + TestSupport::openNiRoot()});
  EXPECT_FALSE(TestSupport::waitForWindow("Skelcast server", 20s).empty()) << "no window; stderr: " << server->err();
  EXPECT_TRUE(server->waitForOutput(address + "\n", 20s)) << "stdout: " << server->out();
  return server;
}

// Escape in the main window; the server must end with status 0.
void endWithEscape(ChildProcess& server) {
  std::string window = TestSupport::waitForWindow("Skelcast server", 5s);
  TestSupport::runCommand("xdotool windowfocus --sync " + window + " key Escape 2>/dev/null");
  auto status = server.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running or killed (signal " << server.signal() << "); stderr: " << server.err();
  EXPECT_EQ(*status, 0) << server.err();
}

struct Unusable {
  const char* name;
  std::function<void(const ScratchDir&)> make;  // makes ./skelcastServer.ini what it is
  std::string reason;                           // on reading and on saving
  std::string saveReason;                       // when saving says something else ("" = same)
  std::function<void(const ScratchDir&)> expectAfter;
  bool rootReadsIt = false;  // permission bits do not stop root: skipped there
};
void PrintTo(const Unusable& u, std::ostream* os) { *os << u.name; }

class UnusableSettingsFile : public testing::TestWithParam<Unusable> {};

TEST_P(UnusableSettingsFile, ServerStartsWithDefaultsAndSaysWhyOnceAtStartAndOnceAtExit) {
  const Unusable& u = GetParam();
  if (u.rootReadsIt && isRoot()) GTEST_SKIP() << "root reads a file of mode 000";
  ScratchDir dir;
  u.make(dir);
  ASSERT_EQ(mkfifo(dir.file("skelcastServer.xml").c_str(), 0600), 0);
  auto server = startWaitingServer(dir, "localhost:9999");  // the default port
  auto lines = linesAbout(server->err(), "settings");
  ASSERT_EQ(lines.size(), 1u) << server->err();
  EXPECT_EQ(lines[0], kReadLine + u.reason + "; using the defaults");
  EXPECT_TRUE(server->running());

  endWithEscape(*server);
  lines = linesAbout(server->err(), "settings");
  if (u.saveReason == "-") {
    EXPECT_EQ(lines.size(), 1u) << server->err();
  } else {
    ASSERT_EQ(lines.size(), 2u) << server->err();
    EXPECT_EQ(lines[1], kSaveLine + (u.saveReason.empty() ? u.reason : u.saveReason));
  }
  u.expectAfter(dir);
}

const char kJunk[] = "\x7f" "ELF\x02\x01\x01\0\0[Setting]\nPort=1\n";
const std::string kJunkText(kJunk, sizeof kJunk - 1);

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableSettingsFile,
    testing::Values(
        Unusable{"directory", [](const ScratchDir& d) { mkdir(d.file("skelcastServer.ini").c_str(), 0755); },
                 "not a regular file but a directory", "",
                 [](const ScratchDir& d) {
                   struct stat st {};
                   EXPECT_TRUE(stat(d.file("skelcastServer.ini").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
                 }},
        Unusable{"device", [](const ScratchDir& d) { symlink("/dev/zero", d.file("skelcastServer.ini").c_str()); },
                 "it links to /dev/zero: not a regular file but a character device", "",
                 [](const ScratchDir&) {}},
        Unusable{"fifo", [](const ScratchDir& d) { mkfifo(d.file("skelcastServer.ini").c_str(), 0600); },
                 "not a regular file but a FIFO", "", [](const ScratchDir&) {}},
        Unusable{"unreadable",
                 [](const ScratchDir& d) {
                   d.write("skelcastServer.ini", "[Setting]\nPort=1\n");
                   chmod(d.file("skelcastServer.ini").c_str(), 0);
                 },
                 "Permission denied", "", [](const ScratchDir&) {}, true},
        Unusable{"link_through_a_file",
                 [](const ScratchDir& d) {
                   d.write("plain", "a file, not a folder");
                   symlink("plain/settings.ini", d.file("skelcastServer.ini").c_str());
                 },
                 "it links to ./plain/settings.ini: Not a directory", "",
                 [](const ScratchDir& d) { EXPECT_EQ(d.read("plain"), "a file, not a folder"); }},
        Unusable{"binary_junk", [](const ScratchDir& d) { d.write("skelcastServer.ini", kJunkText); },
                 "binary data, not a settings file", "it holds binary data; left as it is",
                 [](const ScratchDir& d) { EXPECT_EQ(d.read("skelcastServer.ini"), kJunkText); }},
        // Followed and created at exit, as for a live link; a leftover of an
        // interrupted save next to the target is removed at start.
        Unusable{"dangling_link",
                 [](const ScratchDir& d) {
                   mkdir(d.file("shared").c_str(), 0755);
                   d.write("shared/.skelcastServer.ini.Ab12Cd", "[Setting]\n");
                   symlink("shared/settings.ini", d.file("skelcastServer.ini").c_str());
                 },
                 "it links to ./shared/settings.ini: No such file or directory (created at exit)", "-",
                 [](const ScratchDir& d) {
                   EXPECT_EQ(d.read("shared/settings.ini"), kDefaults);
                   EXPECT_FALSE(d.exists("shared/.skelcastServer.ini.Ab12Cd"));
                   struct stat st {};
                   EXPECT_TRUE(lstat(d.file("skelcastServer.ini").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
                 }}),
    [](const testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

// Files the server reads but cannot write back. As root (CI) permission bits
// bind nothing, so a read-only mount (in a mount namespace of the server's
// own) and the immutable attribute stand in for them.
class UnsavableSettings : public testing::Test {
 protected:
  void SetUp() override {
    port = TestSupport::freeTcpPort();
    content = "[Setting]\nPort=" + std::to_string(port) + "\nSmoothing=0.5\n";
    dir.write("skelcastServer.ini", content);
    ASSERT_EQ(mkfifo(dir.file("skelcastServer.xml").c_str(), 0600), 0);
  }

  void expectOneSaveLine(ChildProcess& server, const std::string& reason) {
    endWithEscape(server);
    auto lines = linesAbout(server.err(), "settings");
    ASSERT_EQ(lines.size(), 1u) << server.err();
    EXPECT_EQ(lines[0], kSaveLine + reason);
    EXPECT_EQ(dir.read("skelcastServer.ini"), content);
  }

  std::string address() const { return "localhost:" + std::to_string(port); }

  ScratchDir dir;
  int port = 0;
  std::string content;
};

TEST_F(UnsavableSettings, ReadOnlyFolder) {
  if (!isRoot()) {
    auto server = startWaitingServer(dir, address());
    chmod(dir.path().c_str(), 0555);
    expectOneSaveLine(*server, "Permission denied");
    return;
  }
  const std::string mountRo = "mount --bind -o ro \"$PWD\" \"$PWD\" && cd \"$PWD\"";
  if (std::system(("cd " + dir.path() + " && unshare --mount --propagation private sh -c '" + mountRo +
                   "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no read-only bind mount in a new mount namespace here (needs CAP_SYS_ADMIN)";
  auto server = startWaitingServer(
      dir, address(),
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", mountRo + " && exec \"$0\"",
       TestSupport::binaryDir() + "/skelcastServer"});
  expectOneSaveLine(*server, "Read-only file system");
}

TEST_F(UnsavableSettings, ReadOnlyFile) {
  const std::string file = dir.file("skelcastServer.ini");
  if (!isRoot()) {
    chmod(file.c_str(), 0444);
    auto server = startWaitingServer(dir, address());
    expectOneSaveLine(*server, "Permission denied");
    return;
  }
  if (std::system(("chattr +i " + file + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i does not work on " << dir.path() << " (filesystem or CAP_LINUX_IMMUTABLE)";
  struct Mutable {
    std::string file;
    ~Mutable() { std::system(("chattr -i " + file).c_str()); }
  } undo{file};
  auto server = startWaitingServer(dir, address());
  expectOneSaveLine(*server, "Operation not permitted");
}

TEST_F(UnsavableSettings, FileARewriteWouldCutShort) {
  content = "notes written by hand\n" + content;
  dir.write("skelcastServer.ini", content);
  auto server = startWaitingServer(dir, address());
  expectOneSaveLine(*server,
                    "it holds lines a rewrite would lose (text outside key=value lines, or a key given twice); "
                    "left as it is");
}

}  // namespace
