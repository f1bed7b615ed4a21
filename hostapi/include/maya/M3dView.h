// Stand-in for the host's 3D viewport. beginGL/endGL bracket a node's OpenGL
// drawing; the stand-in records them with the GL calls (hostapi/gl_record.h).
#pragma once

#include <cstddef>
#include <maya/MStatus.h>

class M3dView {
 public:
  enum DisplayStyle { kBoundingBox, kFlatShaded, kGouraudShaded, kWireFrame, kPoints };
  enum DisplayStatus {
    kActive,
    kLive,
    kDormant,
    kInvisible,
    kHilite,
    kTemplate,
    kActiveTemplate,
    kActiveComponent,
    kLead,
    kIntermediateObject,
    kActiveAffected,
    kNoStatus
  };

  M3dView();
  ~M3dView();
  static M3dView active3dView(MStatus* ReturnStatus = NULL);

  MStatus beginGL();
  MStatus endGL();
};
