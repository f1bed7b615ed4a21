// Stand-in for the host's numeric data kinds (the values are the host's).
#pragma once

#include <maya/MFnData.h>

class MFnNumericData : public MFnData {
 public:
  enum Type {
    kInvalid = 0,
    kBoolean,  // 1
    kByte,     // 2
    kChar,     // 3
    kShort,    // 4
    k2Short,   // 5
    k3Short,   // 6
    kLong,     // 7: 32-bit integer
    kInt = kLong,
    k2Long,    // 8
    k2Int = k2Long,
    k3Long,    // 9
    k3Int = k3Long,
    kFloat,    // 10: 32-bit float
    k2Float,   // 11
    k3Float,   // 12
    kDouble,   // 13: 64-bit float
    k2Double,  // 14
    k3Double,  // 15
    k4Double,  // 16
    kAddr,     // 17
    kLast
  };

  MFnNumericData();
  ~MFnNumericData() override;
};
