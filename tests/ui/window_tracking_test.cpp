// The real skelcastServer window on the simulated sensor once the tracker is
// ready: the status lines (and the client status following a connected
// client), the depth image with users tinted by label, each user slot's
// skeleton in its colour where the scene's ground truth projects, and the
// smoothing slider saved after Escape.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scene.h"
#include "tests/support/process.h"
#include "tests/ui/x_screen.h"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;
using namespace UiTest;

namespace {

// Status lines: baselines at 12, 24 and 48 px from the view's top, 12-point text.
constexpr int kTextLeft = 8;
struct Band {
  int top, bottom;  // view rows [top, bottom)
};
constexpr Band kAddressLine{2, 15}, kPortLine{14, 27}, kClientLine{38, 51};

// Scene "four": four people standing still in the Psi pose, entering one after
// the other, so slots 0..2 hold users 1..3 and the fourth is only in the image.
constexpr const char* kScene = "four";

bool isTextWhite(const UiTest::Rgb& c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// The demo configuration with another scene (real-time pacing, pose needed)
// and exact depth.
std::string configFor(const std::string& scene) {
  std::ifstream in(TestSupport::sourceDir() + "/demo/skelcastServer.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const std::string from = "name=\"Scene\" value=\"demo\"";
  const size_t at = xml.find(from);
  if (at != std::string::npos)
    xml.replace(at, from.size(),
                "name=\"Scene\" value=\"" + scene + "\"/><Property type=\"string\" name=\"Noise\" value=\"none\"");
  return xml;
}

class TrackingWindow : public testing::Test {
 protected:
  void SetUp() override {
    port = TestSupport::freeTcpPort();
    dir.write("skelcastServer.ini", "[Setting]\nPort=" + std::to_string(port) + "\nSmoothing=0.1\n");
    dir.write("skelcastServer.xml", configFor(kScene));
    server = TestSupport::startServer(dir);
    window = TestSupport::waitForWindow("Skelcast server", 20s);
    ASSERT_FALSE(window.empty()) << "no main window; stderr: " << server->err();
    ASSERT_TRUE(screen.origin(std::stoul(window), x, y));
  }

  UiTest::Shot grabView() { return screen.grab(x + kViewX, y + kViewY, kViewWidth, kViewHeight); }

  // Rightmost white text column of a status line, -1 when the line is empty.
  static int lineEnd(const UiTest::Shot& shot, Band band) {
    int end = -1;
    for (int vy = band.top; vy < band.bottom; ++vy)
      for (int vx = kTextLeft - 2; vx < 320; ++vx)
        if (isTextWhite(shot.at(vx, vy))) end = std::max(end, vx);
    return end;
  }

  // Waits until the view shows the status lines (the tracker is ready).
  UiTest::Shot waitForTracking() {
    UiTest::Shot shot = grabView();
    for (int i = 0; i < 300 && lineEnd(shot, kPortLine) < 0; ++i) {
      std::this_thread::sleep_for(100ms);
      shot = grabView();
    }
    return shot;
  }

  ScratchDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> server;
  UiTest::XScreen screen;
  std::string window;
  int x = 0, y = 0;  // screen position of the main window's client area
};

TEST_F(TrackingWindow, StatusLinesFollowTheClient) {
  UiTest::Shot shot = waitForTracking();
  // The very first frame may show "client status: " alone: the status is
  // computed after each frame is drawn.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    shot = grabView();
  }
  const int addressEnd = lineEnd(shot, kAddressLine), portEnd = lineEnd(shot, kPortLine);
  const int disconnectedEnd = lineEnd(shot, kClientLine);
  EXPECT_GT(addressEnd, 60) << "no \"server address: ...\" line";
  EXPECT_GT(portEnd, 60) << "no \"server port: ...\" line";
  ASSERT_GT(disconnectedEnd, 120) << "no \"client status: disconnected\" line";

  // The real capture client, polling at 10 Hz for a while.
  ChildProcess probe({TestSupport::binaryDir() + "/skelcastProbe", "-q", "-r", "10", "-d", "20", "-c", "/dev/null",
                      "localhost:" + std::to_string(port)},
                     dir.path());
  int connectedEnd = disconnectedEnd;
  for (int i = 0; i < 50 && connectedEnd == disconnectedEnd; ++i) {
    std::this_thread::sleep_for(100ms);
    connectedEnd = lineEnd(grabView(), kClientLine);
  }
  // "connected" is "disconnected" without its first three letters.
  EXPECT_LT(connectedEnd, disconnectedEnd - 10)
      << "the client status did not change to \"connected\"; probe: " << probe.err();
  EXPECT_GT(connectedEnd, 60);
}

// Waits until every slot's skeleton is drawn where the ground truth projects.
TEST_F(TrackingWindow, DepthImageAndEachSlotsSkeletonInItsColour) {
  waitForTracking();
  // Ground truth: the scripted joints, still once everyone stands.
  simsensor::WorldConfig config;
  config.scene = kScene;
  config.render = false;
  simsensor::World world(config);
  for (int f = 0; f < 60; ++f) world.advance();
  ASSERT_GE(world.users().size(), 3u);

  // Joint point colours by slot, 0..255.
  const UiTest::Rgb kJointColour[3] = {{191, 191, 255}, {191, 255, 191}, {255, 255, 191}};
  const int kJoints[] = {1, 3, 17, 21};  // Head, Torso, HipLf, HipRt
  auto near = [](const UiTest::Rgb& a, const UiTest::Rgb& b) {
    return std::abs(a.r - b.r) <= 16 && std::abs(a.g - b.g) <= 16 && std::abs(a.b - b.b) <= 16;
  };
  auto foundAt = [&](const UiTest::Shot& shot, int px, int py, const UiTest::Rgb& colour) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int vx = px + dx, vy = py + dy;
        if (vx >= 0 && vy >= 0 && vx < kViewWidth && vy < kViewHeight && near(shot.at(vx, vy), colour)) return true;
      }
    return false;
  };

  UiTest::Shot shot = grabView();
  std::string missing = "?";
  for (int attempt = 0; attempt < 200 && !missing.empty(); ++attempt) {
    std::this_thread::sleep_for(100ms);
    shot = grabView();
    missing.clear();
    for (int s = 0; s < 3; ++s) {
      for (int j : kJoints) {
        const float* p = world.users()[s].truth[j - 1].position;
        const simsensor::Point3 q = simsensor::worldToProjective({p[0], p[1], p[2]});
        if (!foundAt(shot, static_cast<int>(q.x), static_cast<int>(q.y), kJointColour[s])) {
          missing += " slot " + std::to_string(s) + " joint " + std::to_string(j) + " at (" +
                     std::to_string(static_cast<int>(q.x)) + "," + std::to_string(static_cast<int>(q.y)) + ")";
        }
      }
    }
  }
  if (!missing.empty()) shot.savePpm(dir.file("view.ppm"));
  EXPECT_TRUE(missing.empty()) << "skeleton points not drawn:" << missing;

  // The depth image: grey room, and the four users in their label colours
  // (1 blue, 2 green, 3 yellow, 4 red) at three quarters of their brightness.
  int grey = 0, blue = 0, green = 0, yellow = 0, red = 0;
  for (int vy = 60; vy < kViewHeight; ++vy) {
    for (int vx = 0; vx < kViewWidth; ++vx) {
      const UiTest::Rgb c = shot.at(vx, vy);
      if (c.r > 8 && c.r == c.g && c.g == c.b) ++grey;
      if (c.r == 0 && c.g == 0 && c.b > 8) ++blue;
      if (c.r == 0 && c.g > 8 && c.b == 0) ++green;
      if (c.r > 8 && c.r == c.g && c.b == 0) ++yellow;
      if (c.r > 8 && c.g == 0 && c.b == 0) ++red;
    }
  }
  EXPECT_GT(grey, 50000);
  EXPECT_GT(blue, 500);
  EXPECT_GT(green, 500);
  EXPECT_GT(yellow, 500);
  EXPECT_GT(red, 500);
}

TEST_F(TrackingWindow, SliderSetsTheSavedSmoothingOnceReady) {
  waitForTracking();
  dragSliderToRightEnd(x, y);
  TestSupport::runCommand("xdotool windowfocus --sync " + window + " key Escape 2>/dev/null");
  auto status = server->wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << server->err();
  EXPECT_EQ(*status, 0) << server->err();
  EXPECT_NE(dir.read("skelcastServer.ini").find("Smoothing=0.99\n"), std::string::npos) << dir.read("skelcastServer.ini");
}

}  // namespace
