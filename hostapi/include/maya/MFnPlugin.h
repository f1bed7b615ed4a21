// Stand-in for the host's plug-in function set, used by a plug-in's entry points
// to register and remove its node types. Including this header defines the
// exported version text MApiVersion, so include it in exactly one source file of
// a plug-in (others define MNoVersionString first).
#pragma once

#include <cstddef>
#include <maya/MFnBase.h>
#include <maya/MPxNode.h>
#include <maya/MString.h>
#include <maya/MTypeId.h>
#include <maya/MTypes.h>

class MFnPlugin : public MFnBase {
 public:
  MFnPlugin();
  MFnPlugin(MObject& object, const char* vendor = "Unknown", const char* version = "Unknown",
            const char* requiredApiVersion = "Any", MStatus* ReturnStatus = 0L);
  ~MFnPlugin() override;
  MFn::Type type() const override;

  MString vendor(MStatus* ReturnStatus = NULL) const;
  MString version(MStatus* ReturnStatus = NULL) const;
  MString apiVersion(MStatus* ReturnStatus = NULL) const;
  MString name(MStatus* ReturnStatus = NULL) const;
  MString loadPath(MStatus* ReturnStatus = NULL) const;

  // Fails (MS::kFailure) if the name or id is taken, or if the initialisation
  // function fails; nothing stays registered then.
  MStatus registerNode(const MString& typeName, const MTypeId& typeId,
                       MCreatorFunction creatorFunction, MInitializeFunction initFunction,
                       MPxNode::Type type = MPxNode::kDependNode,
                       const MString* classification = NULL);
  // Fails (MS::kFailure) if no type has this id, or nodes of the type exist.
  MStatus deregisterNode(const MTypeId& typeId);
};

#ifndef MNoVersionString
#define SKELCAST_HOSTAPI_STR2(x) #x
#define SKELCAST_HOSTAPI_STR(x) SKELCAST_HOSTAPI_STR2(x)
extern "C" __attribute__((visibility("default"))) const char MApiVersion[] =
    SKELCAST_HOSTAPI_STR(MAYA_API_VERSION);
#endif
