// ClientNode: attribute set, compute rule, and drawing/recording/playback.
#include "client_node.h"

#include <GL/gl.h>
#include <maya/MDGContext.h>
#include <maya/MDataHandle.h>
#include <maya/MFnCompoundAttribute.h>
#include <maya/MFnEnumAttribute.h>
#include <maya/MFnNumericAttribute.h>
#include <maya/MFnStringData.h>
#include <maya/MFnTypedAttribute.h>
#include <maya/MFnVectorArrayData.h>
#include <maya/MString.h>
#include <maya/MVectorArray.h>

#include <string>

using skelcast::client::Pose;
using skelcast::client::Vec3f;
using skelcast::client::kJointCount;

namespace {

constexpr unsigned int kTypeIdValue = 1136497;  // 0x115771, the node's registered id
constexpr int kDefaultPort = 9999;              // the server's default port
constexpr const char* kDefaultAddress = "localhost";
constexpr short kNodeStateHasNoEffect = 1;      // MPxNode::state value "has no effect"

enum Mode : short { kVisualize = 0, kRecord = 1, kPlayback = 2 };

// All OpenGL 1.x attribute groups (GL_ALL_ATTRIB_BITS), so whatever draw
// changes is restored by the matching pop.
constexpr GLbitfield kAllAttribBits = 0x000FFFFF;
constexpr GLfloat kLineWidth = 1.0f;   // pixels
constexpr GLfloat kPointSize = 2.0f;   // pixels

Mode clampMode(short value) {
  if (value < kVisualize) return kVisualize;
  if (value > kPlayback) return kPlayback;
  return static_cast<Mode>(value);
}

// A failed read leaves 0 (a failed multiply read collapses the live skeleton).
float readFloat(const MObject& node, const MObject& attribute) {
  float value = 0.0f;
  MPlug(node, attribute).getValue(value, MDGContext::fsNormal);
  return value;
}

Vec3f readTriple(const MObject& node, const MObject& x, const MObject& y, const MObject& z) {
  Vec3f v;
  v.x = readFloat(node, x);
  v.y = readFloat(node, y);
  v.z = readFloat(node, z);
  return v;
}

// Room the cache's array takes when an append finds it full: at least ten
// minutes of recording at 30 redraws a second, otherwise as much as it already
// holds (the room doubles). Growing copies the whole array into fresh memory,
// which costs several milliseconds per megabyte where the host has to fault
// the pages in, so a take gets its ten minutes at once (address space only,
// until frames are written) and a longer one a few doublings in all.
constexpr unsigned int kTakeRoom = 18000 * skelcast::client::kFrameElements;  // MVectors: 10 min x 30 frames/s

MObject createFloat(MFnNumericAttribute& fn, const std::string& name, double defaultValue) {
  return fn.create(MString(name.c_str()), MString(name.c_str()), MFnNumericData::kFloat, defaultValue);
}

// Three float children "<name>X/Y/Z" (or other suffixes), then the triple.
MObject createTriple(MFnNumericAttribute& fn, const std::string& name, const char* const suffixes[3],
                     MObject& x, MObject& y, MObject& z) {
  x = createFloat(fn, name + suffixes[0], 0.0);
  y = createFloat(fn, name + suffixes[1], 0.0);
  z = createFloat(fn, name + suffixes[2], 0.0);
  return fn.create(MString(name.c_str()), MString(name.c_str()), x, y, z);
}

void vertex(const Vec3f& p) { glVertex3f(p.x, p.y, p.z); }

void drawSkeleton(M3dView& view, const Pose& pose, float r, float g, float b, float a) {
  using skelcast::client::darkerChannel;
  view.beginGL();
  glPushAttrib(kAllAttribBits);

  glColor4f(darkerChannel(r), darkerChannel(g), darkerChannel(b), a);
  glLineWidth(kLineWidth);
  glBegin(GL_LINES);
  for (const auto& segment : skelcast::client::kSegments) {
    vertex(pose.positions[segment.from]);
    vertex(pose.positions[segment.to]);
  }
  glEnd();

  glColor4f(r, g, b, a);
  glPointSize(kPointSize);
  glBegin(GL_POINTS);
  for (const Vec3f& p : pose.positions) vertex(p);
  glEnd();

  glPopAttrib();
  view.endGL();
}

}  // namespace

const char* const ClientNode::kTypeName = "skelcastClient";
MTypeId ClientNode::id(kTypeIdValue);

MObject ClientNode::address;
MObject ClientNode::port;
MObject ClientNode::mode;
MObject ClientNode::inTime;
MObject ClientNode::cache;
MObject ClientNode::cachedFrames;
MObject ClientNode::inSkeleton;
MObject ClientNode::multiply;
MObject ClientNode::offset;
MObject ClientNode::offsetX;
MObject ClientNode::offsetY;
MObject ClientNode::offsetZ;
MObject ClientNode::color;
MObject ClientNode::colorR;
MObject ClientNode::colorG;
MObject ClientNode::colorB;
MObject ClientNode::alpha;
ClientNode::JointInputs ClientNode::joints[kJointCount];

ClientNode::ClientNode() {}
ClientNode::~ClientNode() {}

void* ClientNode::creator() { return new ClientNode(); }

MStatus ClientNode::initialize() {
  MFnStringData stringData;
  MFnTypedAttribute typedAttr;
  MFnNumericAttribute numericAttr;
  MFnEnumAttribute enumAttr;
  MFnCompoundAttribute compoundAttr;

  MObject defaultAddress = stringData.create(MString(kDefaultAddress));
  address = typedAttr.create("address", "address", MFnData::kString, defaultAddress);

  port = numericAttr.create("port", "port", MFnNumericData::kLong, kDefaultPort);

  mode = enumAttr.create("mode", "mode");
  enumAttr.addField("visualize input stream", kVisualize);
  enumAttr.addField("record input stream", kRecord);
  enumAttr.addField("playback cached data", kPlayback);
  enumAttr.setDefault(kVisualize);
  enumAttr.setStorable(false);

  inTime = numericAttr.create("inTime", "inTime", MFnNumericData::kDouble, 0.0);
  numericAttr.setStorable(false);

  cache = typedAttr.create("cache", "cache", MFnData::kVectorArray);
  typedAttr.setStorable(false);

  cachedFrames = numericAttr.create("cachedFrames", "cachedFrames", MFnNumericData::kLong, 0);
  numericAttr.setStorable(false);

  multiply = numericAttr.create("multiply", "multiply", MFnNumericData::kFloat, 1.0);

  static const char* const kXyz[3] = {"X", "Y", "Z"};
  static const char* const kRgb[3] = {"R", "G", "B"};
  offset = createTriple(numericAttr, "offset", kXyz, offsetX, offsetY, offsetZ);
  color = createTriple(numericAttr, "color", kRgb, colorR, colorG, colorB);
  numericAttr.setUsedAsColor(true);
  numericAttr.setDefault(1.0f, 1.0f, 0.0f);

  alpha = numericAttr.create("alpha", "alpha", MFnNumericData::kFloat, 1.0);

  for (int j = 0; j < kJointCount; ++j) {
    const std::string base = std::string("in") + skelcast::client::kJointNames[j];
    JointInputs& in = joints[j];
    in.t = createTriple(numericAttr, base + "T", kXyz, in.tX, in.tY, in.tZ);
    in.r = createTriple(numericAttr, base + "R", kXyz, in.rX, in.rY, in.rZ);
  }

  inSkeleton = compoundAttr.create("inSkeleton", "inSkeleton");
  compoundAttr.addChild(multiply);
  compoundAttr.addChild(offset);
  compoundAttr.addChild(color);
  compoundAttr.addChild(alpha);
  for (const JointInputs& in : joints) {
    compoundAttr.addChild(in.t);
    compoundAttr.addChild(in.r);
  }

  addAttribute(address);
  addAttribute(port);
  addAttribute(mode);
  addAttribute(inTime);
  addAttribute(cache);
  addAttribute(cachedFrames);
  addAttribute(inSkeleton);

  attributeAffects(mode, cache);
  attributeAffects(inSkeleton, cache);
  return MS::kSuccess;
}

MStatus ClientNode::compute(const MPlug& plug, MDataBlock& data) {
  if (data.inputValue(state).asShort() == kNodeStateHasNoEffect) return MS::kSuccess;
  if (plug == cache) return MS::kSuccess;
  return MS::kUnknownParameter;
}

bool ClientNode::isBounded() const { return false; }
bool ClientNode::drawLast() const { return false; }

void ClientNode::draw(M3dView& view, const MDagPath&, M3dView::DisplayStyle, M3dView::DisplayStatus) {
  const MObject self = thisMObject();
  if (MPlug(self, state).asShort(MDGContext::fsNormal) == kNodeStateHasNoEffect) return;
  const Mode current = clampMode(MPlug(self, mode).asShort(MDGContext::fsNormal));

  Pose pose;  // every joint at (0, 0, 0)
  const float r = readFloat(self, colorR);
  const float g = readFloat(self, colorG);
  const float b = readFloat(self, colorB);
  const float a = readFloat(self, alpha);
  const float s = skelcast::client::scaleFactor(readFloat(self, multiply));
  const Vec3f shift = readTriple(self, offsetX, offsetY, offsetZ);

  if (current == kPlayback) {
    // Recorded positions already carry the scale and offset of their time.
    playback(self, pose);
  } else {
    readPositions(self, pose);
    skelcast::client::scaleAndOffset(pose, s, shift);
    if (current == kRecord) {
      readRotations(self, pose);
      record(self, pose);
    }
  }
  drawSkeleton(view, pose, r, g, b, a);
}

void ClientNode::readPositions(const MObject& self, Pose& pose) const {
  for (int j = 0; j < kJointCount; ++j) {
    pose.positions[j] = readTriple(self, joints[j].tX, joints[j].tY, joints[j].tZ);
  }
}

void ClientNode::readRotations(const MObject& self, Pose& pose) const {
  for (int j = 0; j < kJointCount; ++j) {
    pose.rotations[j] = readTriple(self, joints[j].rX, joints[j].rY, joints[j].rZ);
  }
}

void ClientNode::record(const MObject& self, const Pose& pose) const {
  MPlug cachePlug(self, cache);
  // The frame goes straight into the cache's own data object (its array()
  // is that object's array, not a copy); only a cache without one gets a new
  // object. Writing the object back tells the host the value changed.
  MObject data = cachePlug.asMObject(MDGContext::fsNormal);
  MStatus status;
  MFnVectorArrayData arrayData(data, &status);
  if (data.isNull() || !status) {
    data = arrayData.create(&status);
    if (!status) return;
  }
  MVectorArray frames = arrayData.array(&status);
  if (!status) return;
  const unsigned int held = frames.length();
  frames.setSizeIncrement(held > kTakeRoom ? held : kTakeRoom);
  const skelcast::client::RecordResult result = skelcast::client::recordPose(frames, pose);
  if (!result.written) return;
  // Should a host hand out a copy instead, the frame still reaches the object.
  if (arrayData.length() != frames.length()) arrayData.set(frames);
  // cachedFrames first, then the cache itself.
  MPlug(self, cachedFrames).setValue(static_cast<int>(result.cachedFrames));
  cachePlug.setValue(data);
}

void ClientNode::playback(const MObject& self, Pose& pose) const {
  // Read in place: no copy of the cache per drawn frame.
  MObject data = MPlug(self, cache).asMObject(MDGContext::fsNormal);
  if (data.isNull()) return;  // no cache: the collapsed skeleton
  MStatus status;
  MFnVectorArrayData arrayData(data, &status);
  if (!status) return;
  const MVectorArray frames = arrayData.array(&status);
  if (!status) return;
  skelcast::client::lookupFrame(frames, MPlug(self, inTime).asInt(MDGContext::fsNormal), pose);
}
