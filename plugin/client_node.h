// ClientNode: the "skelcastClient" locator node. The host creates it through
// creator(), runs initialize() once at registration, and calls compute() and
// draw() on its own thread, one call at a time. The node keeps no member data:
// everything it holds is in its attributes (handles below, filled by initialize).
#pragma once

#include <maya/M3dView.h>
#include <maya/MDagPath.h>
#include <maya/MDataBlock.h>
#include <maya/MObject.h>
#include <maya/MPlug.h>
#include <maya/MPxLocatorNode.h>
#include <maya/MStatus.h>
#include <maya/MTypeId.h>

#include "skeleton_cache.h"

class ClientNode : public MPxLocatorNode {
 public:
  ClientNode();
  ~ClientNode() override;

  // MPxNode::state 1 (has no effect) -> success; the cache plug -> success
  // (its value is only ever written by draw); anything else -> kUnknownParameter.
  MStatus compute(const MPlug& plug, MDataBlock& data) override;
  // Reads the inputs, records or plays back according to `mode`, draws the
  // skeleton as 16 lines and 15 points in the node's colour.
  void draw(M3dView& view, const MDagPath& path, M3dView::DisplayStyle style,
            M3dView::DisplayStatus status) override;
  bool isBounded() const override;
  bool drawLast() const override;

  static void* creator();
  static MStatus initialize();

  static const char* const kTypeName;  // "skelcastClient"
  static MTypeId id;                   // 1136497 (0x115771)

  // Top-level attributes, in the order they are added.
  static MObject address;       // string, default "localhost"; kept for the user only
  static MObject port;          // 32-bit integer, default 9999; kept for the user only
  static MObject mode;          // enum: visualize / record / playback; not stored
  static MObject inTime;        // double: playback frame number; not stored
  static MObject cache;         // vector array of CacheFrames; not stored
  static MObject cachedFrames;  // 32-bit integer: frames in cache; not stored
  static MObject inSkeleton;    // compound of the 34 attributes below

  static MObject multiply;  // float, default 1.0: scale = multiply x 0.01
  static MObject offset, offsetX, offsetY, offsetZ;
  static MObject color, colorR, colorG, colorB;  // default (1, 1, 0), used as colour
  static MObject alpha;                          // float, default 1.0

  // Per ClientJoint: translation triple in<Joint>T with children ...TX/TY/TZ and
  // rotation triple in<Joint>R with children ...RX/RY/RZ.
  struct JointInputs {
    MObject t, tX, tY, tZ;
    MObject r, rX, rY, rZ;
  };
  static JointInputs joints[skelcast::client::kJointCount];

 private:
  void readPositions(const MObject& self, skelcast::client::Pose& pose) const;
  void readRotations(const MObject& self, skelcast::client::Pose& pose) const;
  void record(const MObject& self, const skelcast::client::Pose& pose) const;
  void playback(const MObject& self, skelcast::client::Pose& pose) const;
};
