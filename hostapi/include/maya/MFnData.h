// Stand-in for the host's data function set base and the data kinds.
#pragma once

#include <maya/MFnBase.h>

class MFnData : public MFnBase {
 public:
  enum Type {
    kInvalid = 0,
    kNumeric,          // 1
    kPlugin,           // 2
    kPluginGeometry,   // 3
    kString,           // 4
    kMatrix,           // 5
    kStringArray,      // 6
    kDoubleArray,      // 7
    kIntArray,         // 8
    kPointArray,       // 9
    kVectorArray,      // 10
    kComponentList,
    kMesh,
    kLattice,
    kNurbsCurve,
    kNurbsSurface,
    kSphere,
    kDynArrayAttrs,
    kDynSweptGeometry,
    kSubdSurface,
    kLast
  };

  MFnData();
  ~MFnData() override;
};
