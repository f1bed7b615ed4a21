// The stand-in viewport and the OpenGL the stand-in host process provides: the
// fixed-function entry points a locator's draw uses, defined here so that a
// plug-in module (not linked against libGL in the stand-in build) resolves to
// them, each call being recorded for the tests.
#include <GL/gl.h>

#include <cstdio>
#include <hostapi/gl_record.h>
#include <maya/M3dView.h>
#include <sstream>

namespace skelcast {
namespace hostapi {
namespace {

// Built on first use, so a call recorded during another file's static initialisation still finds a
// constructed list. Appending takes no lock, so recording has to stay on one thread.
std::vector<GlCall>& calls() {
  static std::vector<GlCall> recorded;
  return recorded;
}

// Arguments an operation lacks stay zero: glEnd stores code 0 and four zeros, glLineWidth(2)
// stores v = {2, 0, 0, 0}.
void record(GlOp op, unsigned int code = 0, float a = 0, float b = 0, float c = 0, float d = 0) {
  calls().push_back(GlCall{op, code, {a, b, c, d}});
}

}  // namespace

// Returns the live list, not a snapshot: later calls show up in it, and growth invalidates
// references to its elements.
const std::vector<GlCall>& glCalls() { return calls(); }
void clearGlCalls() { calls().clear(); }

// Without a default case, compilers that check enum switches can report an operation added without
// a name; a value outside the enum falls through to "?".
const char* glOpName(GlOp op) {
  switch (op) {
    case GlOp::BeginGL: return "M3dView::beginGL";
    case GlOp::EndGL: return "M3dView::endGL";
    case GlOp::PushAttrib: return "glPushAttrib";
    case GlOp::PopAttrib: return "glPopAttrib";
    case GlOp::Color4f: return "glColor4f";
    case GlOp::LineWidth: return "glLineWidth";
    case GlOp::PointSize: return "glPointSize";
    case GlOp::Begin: return "glBegin";
    case GlOp::End: return "glEnd";
    case GlOp::Vertex3f: return "glVertex3f";
  }
  return "?";
}

// One line per call, in recorded order: glBegin(GL_LINES) gives "glBegin 0x1". Floats print at the
// stream's default six significant digits, so 1234.567 reads 1234.57 and smaller differences
// vanish.
std::string describeGlCalls(const std::vector<GlCall>& list) {
  std::ostringstream out;
  for (const GlCall& c : list) {
    out << glOpName(c.op);
    switch (c.op) {
      case GlOp::PushAttrib:
      // std::hex sticks to the stream, hence the std::dec after it.
      case GlOp::Begin: out << " 0x" << std::hex << c.code << std::dec; break;
      case GlOp::Color4f: out << ' ' << c.v[0] << ' ' << c.v[1] << ' ' << c.v[2] << ' ' << c.v[3]; break;
      case GlOp::Vertex3f: out << ' ' << c.v[0] << ' ' << c.v[1] << ' ' << c.v[2]; break;
      case GlOp::LineWidth:
      case GlOp::PointSize: out << ' ' << c.v[0]; break;
      default: break;
    }
    out << '\n';
  }
  return out.str();
}

}  // namespace hostapi
}  // namespace skelcast

using skelcast::hostapi::GlOp;

M3dView::M3dView() = default;
M3dView::~M3dView() = default;
// Each call returns a new view, but every view records into the same list.
M3dView M3dView::active3dView(MStatus* status) {
  if (status) *status = MS::kSuccess;
  return M3dView();
}
// Shares the list with the gl functions, so a test can check that drawing falls between beginGL
// and endGL.
MStatus M3dView::beginGL() {
  skelcast::hostapi::record(GlOp::BeginGL);
  return MS::kSuccess;
}
MStatus M3dView::endGL() {
  skelcast::hostapi::record(GlOp::EndGL);
  return MS::kSuccess;
}

extern "C" {
GLAPI void GLAPIENTRY glPushAttrib(GLbitfield mask) { skelcast::hostapi::record(GlOp::PushAttrib, mask); }
GLAPI void GLAPIENTRY glPopAttrib(void) { skelcast::hostapi::record(GlOp::PopAttrib); }
GLAPI void GLAPIENTRY glColor4f(GLfloat r, GLfloat g, GLfloat b, GLfloat a) {
  // The 0 fills the code slot so that the colour starts at v[0].
  skelcast::hostapi::record(GlOp::Color4f, 0, r, g, b, a);
}
GLAPI void GLAPIENTRY glLineWidth(GLfloat width) { skelcast::hostapi::record(GlOp::LineWidth, 0, width); }
GLAPI void GLAPIENTRY glPointSize(GLfloat size) { skelcast::hostapi::record(GlOp::PointSize, 0, size); }
GLAPI void GLAPIENTRY glBegin(GLenum mode) { skelcast::hostapi::record(GlOp::Begin, mode); }
GLAPI void GLAPIENTRY glEnd(void) { skelcast::hostapi::record(GlOp::End); }
GLAPI void GLAPIENTRY glVertex3f(GLfloat x, GLfloat y, GLfloat z) {
  skelcast::hostapi::record(GlOp::Vertex3f, 0, x, y, z);
}
}
