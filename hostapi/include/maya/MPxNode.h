// Stand-in for the host's proxy base of plug-in nodes. The host creates an
// instance through the registered creator, owns it and deletes it; every node
// has the built-in attribute "nodeState" (MPxNode::state).
#pragma once

#include <maya/MObject.h>
#include <maya/MStatus.h>
#include <maya/MString.h>
#include <maya/MTypeId.h>
#include <memory>

class MPlug;
class MDataBlock;

namespace skelcast {
namespace hostapi {
struct NodeAccess;
}
}  // namespace skelcast

class MPxNode {
 public:
  enum Type {
    kDependNode = 0,
    kLocatorNode = 1,
    kDeformerNode,
    kManipContainer,
    kSurfaceShape,
    kFieldNode,
    kEmitterNode,
    kSpringNode,
    kIkSolverNode,
    kHardwareShader,
    kHwShaderNode,
    kTransformNode,
    kObjectSet,
    kLast
  };

  MPxNode();
  virtual ~MPxNode();
  virtual void postConstructor();
  // The host's default: the node computes nothing (MS::kUnknownParameter).
  virtual MStatus compute(const MPlug& plug, MDataBlock& dataBlock);
  virtual Type type() const;
  virtual bool isAbstractClass() const;

  MObject thisMObject() const;
  MTypeId typeId() const;
  MString typeName() const;
  MString name() const;

  // Only valid while the host runs the node type's attribute-initialisation function.
  static MStatus addAttribute(const MObject& attr);
  static MStatus attributeAffects(const MObject& whenChanges, const MObject& isAffected);

  // Enumeration "nodeState"/"st": 0 normal, 1 has no effect, 2 blocking.
  static MObject state;

 private:
  friend struct skelcast::hostapi::NodeAccess;
  std::weak_ptr<skelcast::hostapi::Object> self_;
};
