// The real skelcastServer window while the tracker is still starting: only
// "waiting for tracker ..." in the view, the smoothing slider ignored, and
// Escape or the close button ending the process with status 0 and the settings
// saved. The tracker start-up is held by making skelcastServer.xml a FIFO that
// nobody writes, so OpenNI waits in its open() and no error box covers the window.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/ui/x_screen.h"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ScratchDir;
using namespace UiTest;

namespace {

// "waiting for tracker ..." starts at (256, 240) in the view (baseline) and is
// 12-point text: it lies inside this band.
constexpr int kTextLeft = 250, kTextRight = 420, kTextTop = 225, kTextBottom = 246;


bool differ(const UiTest::Shot& a, const UiTest::Shot& b) {
  for (int py = 0; py < a.height(); ++py)
    for (int px = 0; px < a.width(); ++px)
      if (a.at(px, py).r != b.at(px, py).r || a.at(px, py).b != b.at(px, py).b) return true;
  return false;
}

bool isWhite(const UiTest::Rgb& c) { return c.r > 200 && c.g > 200 && c.b > 200; }
bool isBlack(const UiTest::Rgb& c) { return c.r == 0 && c.g == 0 && c.b == 0; }

class WaitingWindow : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("skelcastServer.ini", "[Setting]\nPort=" + std::to_string(TestSupport::freeTcpPort()) +
                                        "\nSmoothing=0.5\n");
    ASSERT_EQ(mkfifo(dir.file("skelcastServer.xml").c_str(), 0600), 0);
    server = TestSupport::startServer(dir);
    window = TestSupport::waitForWindow("Skelcast server", 20s);
    ASSERT_FALSE(window.empty()) << "no main window; stderr: " << server->err();
    ASSERT_TRUE(screen.origin(std::stoul(window), x, y));
  }

  UiTest::Shot grabView() { return screen.grab(x + kViewX, y + kViewY, kViewWidth, kViewHeight); }

  // Waits until the view shows white text (the first frames may not be drawn yet).
  UiTest::Shot waitForText() {
    UiTest::Shot shot = grabView();
    for (int i = 0; i < 100 && !isWhite(shot.at(0, 0)); ++i) {
      for (int vy = kTextTop; vy < kTextBottom; ++vy)
        for (int vx = kTextLeft; vx < kTextRight; ++vx)
          if (isWhite(shot.at(vx, vy))) return shot;
      std::this_thread::sleep_for(100ms);
      shot = grabView();
    }
    return shot;
  }

  void dragSliderToRightEnd() { UiTest::dragSliderToRightEnd(x, y); }

  void expectExitWithSavedSmoothing(const char* smoothing) {
    auto status = server->wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running; stderr: " << server->err();
    EXPECT_EQ(*status, 0) << server->err();
    EXPECT_NE(dir.read("skelcastServer.ini").find(std::string("Smoothing=") + smoothing), std::string::npos)
        << dir.read("skelcastServer.ini");
  }

  ScratchDir dir;
  std::unique_ptr<ChildProcess> server;
  UiTest::XScreen screen;
  std::string window;
  int x = 0, y = 0;  // screen position of the main window's client area
};

TEST_F(WaitingWindow, ViewShowsOnlyTheWaitingText) {
  UiTest::Shot shot = waitForText();
  int textPixels = 0, strayPixels = 0;
  for (int vy = 0; vy < kViewHeight; ++vy) {
    for (int vx = 0; vx < kViewWidth; ++vx) {
      const bool inText = vx >= kTextLeft && vx < kTextRight && vy >= kTextTop && vy < kTextBottom;
      const UiTest::Rgb c = shot.at(vx, vy);
      if (inText && isWhite(c)) ++textPixels;
      if (!inText && !isBlack(c)) ++strayPixels;
    }
  }
  if (textPixels < 50 || strayPixels != 0) shot.savePpm(dir.file("view.ppm"));
  EXPECT_GE(textPixels, 50) << "no waiting text around (256, 240)";
  EXPECT_EQ(strayPixels, 0) << "something besides the waiting text is drawn (no status lines yet)";
}

TEST_F(WaitingWindow, SliderIsIgnoredAndEscapeEndsWithTheOldValueSaved) {
  waitForText();
  // Drag the slider past its right end: 0.99 on screen, but the setting must
  // not change before the tracker is ready.
  const UiTest::Shot before = screen.grab(x + kSliderX, y + kSliderY, kSliderWidth, kSliderHeight);
  dragSliderToRightEnd();
  const UiTest::Shot after = screen.grab(x + kSliderX, y + kSliderY, kSliderWidth, kSliderHeight);
  EXPECT_TRUE(differ(before, after)) << "the slider did not move";
  TestSupport::runCommand("xdotool windowfocus --sync " + window + " key Escape 2>/dev/null");
  expectExitWithSavedSmoothing("0.5\n");
}

TEST_F(WaitingWindow, CloseButtonEndsWithStatusZeroAndSettingsSaved) {
  waitForText();
  screen.requestClose(std::stoul(window));
  expectExitWithSavedSmoothing("0.5\n");
}

}  // namespace
