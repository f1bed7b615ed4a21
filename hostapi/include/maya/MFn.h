// Stand-in for the host's object kinds (only those the stand-in hands out).
#pragma once

class MFn {
 public:
  enum Type {
    kInvalid = 0,
    kBase,
    kNamedObject,
    kDependencyNode,
    kPluginLocatorNode,
    kAttribute,
    kNumericAttribute,
    kAttribute3Float,
    kEnumAttribute,
    kTypedAttribute,
    kCompoundAttribute,
    kData,
    kStringData,
    kVectorArrayData,
    kPlugin,
    kLast
  };
};
