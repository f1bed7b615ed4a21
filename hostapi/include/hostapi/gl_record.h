// The OpenGL calls a plug-in's draw made, in order. In the stand-in host the
// fixed-function gl* entry points a plug-in uses are defined by the stand-in
// library (the plug-in is not linked against libGL there), and each call is
// appended here together with M3dView::beginGL/endGL. Host thread only.
#pragma once

#include <string>
#include <vector>

namespace skelcast {
namespace hostapi {

enum class GlOp { BeginGL, EndGL, PushAttrib, PopAttrib, Color4f, LineWidth, PointSize, Begin, End, Vertex3f };

struct GlCall {
  GlOp op;
  unsigned int code;  // glPushAttrib mask or glBegin mode; 0 otherwise
  float v[4];         // float arguments in order; unused ones 0
};

// Valid until the next recorded call or clearGlCalls().
const std::vector<GlCall>& glCalls();
void clearGlCalls();
const char* glOpName(GlOp op);
// One line per call, e.g. "glColor4f 0.8 0.8 0 1", for failure messages.
std::string describeGlCalls(const std::vector<GlCall>& calls);

}  // namespace hostapi
}  // namespace skelcast
