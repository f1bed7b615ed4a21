#include "server/ui/track_window.h"

#include <FL/Fl.H>
#include <FL/gl.h>

#include <cstdio>
#include <cstring>

#include "server/core/manager.h"

// Xlib's macros (Status, Bool, None) clash with OpenNI's headers: X comes last.
#include <FL/x.H>
#include <GL/glx.h>

namespace UI {

char addressText[kAddressTextSize] = {};
char portText[kPortTextSize] = {};
char clientStatusText[kClientStatusTextSize] = {};

namespace {

// Double-buffered 24-bit RGB with a depth buffer (82 in FLTK's mode bits).
constexpr int kDisplayMode = FL_DOUBLE | FL_DEPTH | FL_RGB8;
constexpr size_t kLineSize = 64;  // "server address: " (16) + 31-character host + terminator fits

// Text anchors in normalised device coordinates (left end of the baseline).
constexpr float kTextLeft = -0.975f;
constexpr float kAddressLineY = 0.95f;
constexpr float kPortLineY = 0.9f;
constexpr float kClientLineY = 0.8f;
constexpr float kWaitingX = -0.2f;
constexpr float kWaitingY = 0.0f;

// GLUT's 12-point Helvetica, as FLTK's GLUT emulation names it.
constexpr Fl_Font kTextFont = FL_HELVETICA;
constexpr Fl_Fontsize kTextSizePt = 12;

void drawText(float x, float y, const char* text) {
  glRasterPos2f(x, y);
  gl_font(kTextFont, kTextSizePt);
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ' ') {
      // The X core font's space glyph, as glXUseXFont builds it, does not
      // advance the raster position: move on by the space's width instead.
      glBitmap(0, 0, 0, 0, static_cast<GLfloat>(gl_width(' ')), 0, nullptr);
    } else {
      glutBitmapCharacter(GLUT_BITMAP_HELVETICA_12, *c);
    }
  }
}

void drawLine(float x, float y, const char* caption, const char* value) {
  char line[kLineSize];
  std::snprintf(line, sizeof line, "%s%s", caption, value);
  drawText(x, y, line);
}

}  // namespace

void setServerAddressTexts(const std::string& host, int32_t port) {
  std::snprintf(addressText, sizeof addressText, "%s", host.c_str());
  std::snprintf(portText, sizeof portText, "%d", static_cast<int>(port));
}

C_TrackWindow::C_TrackWindow(int x, int y, int w, int h) : Fl_Glut_Window(x, y, w, h, nullptr) {}

C_TrackWindow::~C_TrackWindow() { Fl::remove_timeout(onWaitingTick, this); }

void C_TrackWindow::initGl() {
  // Records the view as GLUT's current window; its context does not exist yet,
  // so the GL state below only takes effect if some context is current. draw()
  // sets everything it relies on itself.
  make_current();
  mode(kDisplayMode);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_TEXTURE_2D);
  // No idle hook yet: with one, FLTK's loop never sleeps, and until the tracker
  // is ready there is nothing to do between events.
  Fl::add_timeout(kWaitingCheckSeconds, onWaitingTick, this);
  glEnableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_COLOR_ARRAY);
}

void C_TrackWindow::onWaitingTick(void* view) {
  auto* self = static_cast<C_TrackWindow*>(view);
  // The waiting view shows nothing that changes, so it is drawn only when
  // FLTK needs it (shown, uncovered); the client status is kept current for
  // the first tracking frame.
  self->updateClientStatus();
  if (!Rigstream::C_RigstreamManager::instance().tracker.ready.load()) {
    Fl::repeat_timeout(kWaitingCheckSeconds, onWaitingTick, view);
    return;
  }
  // From here on each turn of the loop is one sensor frame.
  glutIdleFunc(onIdle);
  self->redraw();
}

void C_TrackWindow::onIdle() {
  Rigstream::C_RigstreamManager::instance().updateFrame();
  glutPostRedisplay();
}

void C_TrackWindow::requestSwapInterval() {
  swapIntervalRequested = true;
  const char* extensions = glXQueryExtensionsString(fl_display, fl_screen);
  if (extensions == nullptr) return;
  auto lookup = [](const char* name) {
    return glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name));
  };
  if (std::strstr(extensions, "GLX_EXT_swap_control") != nullptr) {
    if (auto f = reinterpret_cast<PFNGLXSWAPINTERVALEXTPROC>(lookup("glXSwapIntervalEXT"))) {
      f(fl_display, fl_xid(this), 1);
      return;
    }
  }
  if (std::strstr(extensions, "GLX_MESA_swap_control") != nullptr) {
    if (auto f = reinterpret_cast<PFNGLXSWAPINTERVALMESAPROC>(lookup("glXSwapIntervalMESA"))) {
      f(1);
      return;
    }
  }
  if (std::strstr(extensions, "GLX_SGI_swap_control") != nullptr) {
    if (auto f = reinterpret_cast<PFNGLXSWAPINTERVALSGIPROC>(lookup("glXSwapIntervalSGI"))) f(1);
  }
  // None available: swaps are simply not tied to the display refresh.
}

void C_TrackWindow::draw() {
  if (!swapIntervalRequested) requestSwapInterval();
  if (!valid()) glViewport(0, 0, pixel_w(), pixel_h());

  if (Rigstream::C_RigstreamManager::instance().tracker.ready.load()) {
    glDrawBuffer(GL_BACK);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_COLOR_ARRAY);
    display.drawFrame();
    drawStatusText();
  } else {
    drawWaiting();
  }
  // Computed after drawing: the next frame shows it.
  updateClientStatus();
}

void C_TrackWindow::drawWaiting() {
  glDrawBuffer(GL_BACK);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glColor4f(1, 1, 1, 1);
  drawText(kWaitingX, kWaitingY, "waiting for tracker ...");
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
}

void C_TrackWindow::drawStatusText() {
  glDrawBuffer(GL_BACK);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glColor4f(1, 1, 1, 1);
  drawLine(kTextLeft, kClientLineY, "client status: ", clientStatusText);
  drawLine(kTextLeft, kAddressLineY, "server address: ", addressText);
  drawLine(kTextLeft, kPortLineY, "server port: ", portText);
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
}

void C_TrackWindow::updateClientStatus() {
  const bool connected = Rigstream::C_RigstreamManager::instance().clientConnected.load();
  std::snprintf(clientStatusText, sizeof clientStatusText, "%s", connected ? "connected" : "disconnected");
}

}  // namespace UI
