// skelcastServer as a real process under X: the start-up error path (box,
// the error's text naming the file and OpenNI's reason, status 255, settings
// written) in its own working directory.
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/process.h"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;

namespace {

TEST(StartupError, MissingConfigShowsTheBoxAndExitsWith255) {
  ScratchDir dir;  // no skelcastServer.xml here
  int port = TestSupport::freeTcpPort();
  dir.write("skelcastServer.ini", "[Setting]\nPort=" + std::to_string(port) + "\nSmoothing=0.5\n");
  auto serverProcess = TestSupport::startServer(dir);
  ChildProcess& server = *serverProcess;

  std::string box = TestSupport::waitForWindow("SkelcastServer Error", 20s);
  ASSERT_FALSE(box.empty()) << "no error box; stderr: " << server.err();
  // The summary first, then the file's full path and OpenNI's reason.
  EXPECT_NE(server.err().find("SkelcastServer Error: Load XML file\n" + dir.file("skelcastServer.xml") +
                              ": No such file or directory\nOpenNI: File not found! (XN_STATUS_OS_FILE_NOT_FOUND)\n"),
            std::string::npos)
      << server.err();
  // The main window and the capture server keep working behind the box.
  EXPECT_FALSE(TestSupport::waitForWindow("Skelcast server", 5s).empty());
  EXPECT_TRUE(server.running());

  TestSupport::runCommand("xdotool windowfocus --sync " + box + " key Return 2>/dev/null");
  auto status = server.wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running after the box was dismissed";
  EXPECT_EQ(*status, 255);
  EXPECT_EQ(dir.read("skelcastServer.ini"),
            "[Setting]\nPort=" + std::to_string(port) + "\nSmoothing=0.5\nHost=localhost\n");
}

}  // namespace
