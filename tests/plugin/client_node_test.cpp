// The skelcastClient plug-in loaded by the stand-in test host, for both builds:
// registration and MApiVersion, the attribute tree with defaults and flags,
// save-and-reopen, the compute rule, dirty propagation, and draw (exact GL call
// lists) with recording, playback, scale/offset, colours and the mode rules.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <hostapi/gl_record.h>
#include <hostapi/test_host.h>
#include <map>
#include <maya/MFnAttribute.h>
#include <maya/MFnCompoundAttribute.h>
#include <maya/MFnEnumAttribute.h>
#include <maya/MFnNumericAttribute.h>
#include <maya/MFnStringData.h>
#include <maya/MFnTypedAttribute.h>
#include <maya/MFnVectorArrayData.h>
#include <maya/MPxLocatorNode.h>
#include <string>
#include <vector>

namespace {

using skelcast::hostapi::GlCall;
using skelcast::hostapi::GlOp;
using skelcast::hostapi::TestHost;

// The registration test further down claims this same id for another node type first, so that the
// plug-in's own registration has to collide with it.
constexpr unsigned int kTypeId = 1136497;
constexpr unsigned int kGlLines = 0x0001;   // GL_LINES
constexpr unsigned int kGlPoints = 0x0000;  // GL_POINTS
// The mask given to glPushAttrib is compared exactly, so a plug-in built against a GL header with
// another value for GL_ALL_ATTRIB_BITS would fail the draw comparisons.
constexpr unsigned int kAllAttribBits = 0x000FFFFF;

// The order is a contract: kSegments indexes into it, the children of inSkeleton follow it, and
// joint j takes elements 2j and 2j + 1 of a cached frame. The names also form the attribute names,
// such as "in" + "Neck" + "TX".
const char* const kJoints[15] = {"Head",   "Neck",   "Torso",  "ShoulderLf", "ElbowLf",
                                 "HandLf", "ShoulderRt", "ElbowRt", "HandRt", "HipLf",
                                 "KneeLf", "FootLf", "HipRt",  "KneeRt",     "FootRt"};
// Segments by joint index, in drawing order.
const int kSegments[16][2] = {{0, 1}, {1, 3},  {3, 2},   {3, 4},   {4, 5},   {1, 6},
                              {6, 2}, {6, 7},  {7, 8},   {2, 9},   {9, 10},  {10, 11},
                              {2, 12}, {12, 13}, {13, 14}, {9, 12}};

struct Build {
  const char* path;
  const char* apiVersion;
};
// gtest finds this overload by argument lookup and uses it when it prints a test parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const Build& b, std::ostream* os) { *os << b.apiVersion; }
const Build kBuilds[] = {{SKELCAST_CLIENT_2011, "201100"}, {SKELCAST_CLIENT_2009, "200900"}};

struct V3 {
  float x = 0, y = 0, z = 0;
};
using Positions = std::vector<V3>;  // 15 joints

// Subtracts in double and rounds to float once, because the draw lists are compared bit for bit:
// 1.0 gives exactly 0.8f. Nothing is clamped, so 0 gives -0.2f.
float darker(float c) { return static_cast<float>(static_cast<double>(c) - static_cast<double>(0.2f)); }

// The exact call list of one draw of the skeleton.
std::vector<GlCall> expectedDraw(const Positions& p, float r, float g, float b, float a) {
  std::vector<GlCall> calls;
  // Arguments that a call does not take stay 0. sameCalls compares all four slots for every call,
  // so the recorded list must hold 0 there too.
  auto add = [&](GlOp op, unsigned int code = 0, float v0 = 0, float v1 = 0, float v2 = 0, float v3 = 0) {
    calls.push_back(GlCall{op, code, {v0, v1, v2, v3}});
  };
  add(GlOp::BeginGL);
  add(GlOp::PushAttrib, kAllAttribBits);
  // This is element 2 of the list; the line colour test reads it by that index.
  add(GlOp::Color4f, 0, darker(r), darker(g), darker(b), a);
  add(GlOp::LineWidth, 0, 1.0f);
  add(GlOp::Begin, kGlLines);
  // GL_LINES takes its vertices in pairs, so a joint shared by several segments is sent again for
  // each: 16 segments make 32 vertices. With 5 calls before them, 4 between the groups, 15 points
  // and 3 closing calls, one draw is 59 calls.
  for (const auto& s : kSegments) {
    add(GlOp::Vertex3f, 0, p[s[0]].x, p[s[0]].y, p[s[0]].z);
    add(GlOp::Vertex3f, 0, p[s[1]].x, p[s[1]].y, p[s[1]].z);
  }
  add(GlOp::End);
  add(GlOp::Color4f, 0, r, g, b, a);
  add(GlOp::PointSize, 0, 2.0f);
  add(GlOp::Begin, kGlPoints);
  for (const V3& v : p) add(GlOp::Vertex3f, 0, v.x, v.y, v.z);
  add(GlOp::End);
  add(GlOp::PopAttrib);
  add(GlOp::EndGL);
  return calls;
}

// Compares floats exactly, without a tolerance. Infinities match each other, but a NaN equals
// nothing, itself included, so a list with a NaN in it can't be checked this way.
bool sameCalls(const std::vector<GlCall>& a, const std::vector<GlCall>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].op != b[i].op || a[i].code != b[i].code) return false;
    for (int k = 0; k < 4; ++k) {
      if (a[i].v[k] != b[i].v[k]) return false;
    }
  }
  return true;
}

// The streamed text is evaluated only when the check fails. A passing check therefore runs a
// draw() argument once, while a failing one draws again to print the list. The macro ends in an
// open stream expression, so a caller can append its own text with <<.
#define EXPECT_DRAWN(calls, expected)                                                         \
  EXPECT_TRUE(sameCalls(calls, expected)) << "drawn:\n"                                       \
                                          << skelcast::hostapi::describeGlCalls(calls)       \
                                          << "expected:\n"                                    \
                                          << skelcast::hostapi::describeGlCalls(expected)

// Every test gets a fresh host with one new node, once per plug-in build. The helpers reach the
// node by attribute name through the `node` member, so a test that reopens the scene must point
// `node` at the new one before it uses them again.
class ClientNodeTest : public ::testing::TestWithParam<Build> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a loaded
  // plug-in and a node that is not null.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host.loadPlugin(GetParam().path, &error)) << error;
    node = host.createNode("skelcastClient");
    ASSERT_FALSE(node.isNull());
  }

  MPlug plug(const std::string& name) {
    MPlug p = host.plug(node, name);
    EXPECT_FALSE(p.isNull()) << "no attribute " << name;
    return p;
  }
  // Takes a double for the integer, enum and float attributes alike. The ASSERT leaves only this
  // helper, not the calling test, which goes on with the failure recorded.
  void set(const std::string& name, double value) { ASSERT_TRUE(plug(name).setValue(value)) << name; }
  // Float attributes are widened to double, so exact comparison works for values a float holds
  // exactly, such as 2.5 or 0.25, but not for one like 0.1.
  double get(const std::string& name) { return plug(name).asDouble(); }
  void setTranslation(int joint, V3 t) {
    const std::string base = std::string("in") + kJoints[joint] + "T";
    set(base + "X", t.x);
    set(base + "Y", t.y);
    set(base + "Z", t.z);
  }
  void setRotation(int joint, V3 r) {
    const std::string base = std::string("in") + kJoints[joint] + "R";
    set(base + "X", r.x);
    set(base + "Y", r.y);
    set(base + "Z", r.z);
  }
  // Clears the recorded calls first, so the result holds this one draw. In record mode a draw has
  // a side effect: it can append a frame to the cache.
  std::vector<GlCall> draw() {
    skelcast::hostapi::clearGlCalls();
    M3dView view;
    EXPECT_TRUE(host.draw(node, view));
    return skelcast::hostapi::glCalls();
  }
  // The cache's array, empty when no data object is set.
  MVectorArray cacheArray() {
    MObject data = plug("cache").asMObject();
    if (data.isNull()) return MVectorArray();
    MFnVectorArrayData fn(data);
    return fn.array();
  }
  // Replaces the cache with an array the plug-in did not make. cachedFrames is not touched here
  // and keeps its earlier value until something is recorded.
  void setCache(const MVectorArray& array) {
    MFnVectorArrayData fn;
    MObject data = fn.create(array);
    ASSERT_TRUE(plug("cache").setValue(data));
  }
  // A distinct live pose per seed, inputs in millimetres.
  void setPose(float seed) {
    // For seed 3, joint 2 gets the translation (302, 28, 10) and the rotation (5, 1, -3).
    // Different seeds give different poses, which is what makes record mode store a new frame.
    for (int j = 0; j < 15; ++j) {
      setTranslation(j, V3{seed * 100 + j, seed * 10 - j, 5.0f * j});
      setRotation(j, V3{seed + j, 0.5f * j, -seed});
    }
  }
  // What setPose(seed) draws at scale s and offset o.
  static Positions scaledPose(float seed, float s, V3 o = {}) {
    // The factor `s` is the multiply attribute divided by 100: the default multiply of 1
    // corresponds to 0.01f, and 100 to 1.0f.
    Positions p(15);
    for (int j = 0; j < 15; ++j) {
      const V3 in{seed * 100 + j, seed * 10 - j, 5.0f * j};
      // Scale comes first and the offset is added afterwards, unscaled. The arithmetic is done in
      // float because the result is compared exactly with what was drawn.
      p[j] = s == 1.0f ? in : V3{in.x * s, in.y * s, in.z * s};
      if (o.x != 0 || o.y != 0 || o.z != 0) p[j] = V3{p[j].x + o.x, p[j].y + o.y, p[j].z + o.z};
    }
    return p;
  }
  std::vector<GlCall> expectedYellow(const Positions& p) { return expectedDraw(p, 1.0f, 1.0f, 0.0f, 1.0f); }

  // Declared before `node`, so it is destroyed after it and the handle never outlives its host.
  TestHost host;
  MObject node;
};

INSTANTIATE_TEST_SUITE_P(BothBuilds, ClientNodeTest, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           // Gives names ending in "api201100" or "api200900". gtest allows only
                           // letters, digits and underscores in these suffixes.
                           return std::string("api") + info.param.apiVersion;
                         });

TEST_P(ClientNodeTest, RegistersTheLocatorTypeAndDeclaresItsApiVersion) {
  skelcast::hostapi::PluginInfo info;
  ASSERT_TRUE(host.pluginInfo(GetParam().path, info));
  EXPECT_EQ(info.apiVersion, GetParam().apiVersion);
  EXPECT_EQ(info.vendor, "");
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.requiredApiVersion, "");
  EXPECT_EQ(host.nodeTypeId("skelcastClient").id(), kTypeId);
  EXPECT_EQ(host.nodeTypeKind("skelcastClient"), MPxNode::kLocatorNode);
  EXPECT_EQ(host.nodeTypeClassification("skelcastClient"), "");
  // Goes past the host's handle to the C++ object behind the node, since isBounded and drawLast
  // are virtual methods the plug-in may override.
  auto* locator = dynamic_cast<MPxLocatorNode*>(host.implementation(node));
  ASSERT_NE(locator, nullptr);
  EXPECT_FALSE(locator->isBounded());
  EXPECT_FALSE(locator->drawLast());
}

TEST_P(ClientNodeTest, AttributeTreeKindsFlagsAndDefaults) {
  // These are the top-level attributes only; offset, color and the joint inputs are reached
  // through inSkeleton, the last entry.
  const std::vector<MObject> top = host.attributes("skelcastClient");
  struct Top {
    const char* name;
    MFn::Type kind;
    bool storable;
  };
  // The storable column decides what survives a save. The recording and its frame count are both
  // left out, so a reopened node can't have a count without an array.
  const Top expectedTop[] = {{"address", MFn::kTypedAttribute, true},  {"port", MFn::kNumericAttribute, true},
                             {"mode", MFn::kEnumAttribute, false},     {"inTime", MFn::kNumericAttribute, false},
                             {"cache", MFn::kTypedAttribute, false},   {"cachedFrames", MFn::kNumericAttribute, false},
                             {"inSkeleton", MFn::kCompoundAttribute, true}};
  // Must be fatal, as the loop below indexes expectedTop by the position in `top`.
  ASSERT_EQ(top.size(), 7u);
  for (std::size_t i = 0; i < top.size(); ++i) {
    MFnAttribute fn(top[i]);
    EXPECT_EQ(fn.name(), expectedTop[i].name);
    EXPECT_EQ(fn.shortName(), expectedTop[i].name);
    EXPECT_EQ(top[i].apiType(), expectedTop[i].kind) << expectedTop[i].name;
    EXPECT_EQ(fn.isStorable(), expectedTop[i].storable) << expectedTop[i].name;
    EXPECT_FALSE(fn.isKeyable());
    EXPECT_FALSE(fn.isHidden());
    EXPECT_FALSE(fn.isArray());
    EXPECT_TRUE(fn.isReadable() && fn.isWritable() && fn.isConnectable());
  }
  EXPECT_EQ(MFnTypedAttribute(top[0]).attrType(), MFnData::kString);
  EXPECT_EQ(MFnNumericAttribute(top[1]).unitType(), MFnNumericData::kLong);
  EXPECT_EQ(MFnNumericAttribute(top[3]).unitType(), MFnNumericData::kDouble);
  EXPECT_EQ(MFnTypedAttribute(top[4]).attrType(), MFnData::kVectorArray);
  EXPECT_EQ(MFnNumericAttribute(top[5]).unitType(), MFnNumericData::kLong);

  MFnEnumAttribute modeFn(top[2]);
  EXPECT_EQ(modeFn.fieldName(0), "visualize input stream");
  EXPECT_EQ(modeFn.fieldName(1), "record input stream");
  EXPECT_EQ(modeFn.fieldName(2), "playback cached data");
  // Start at -1, a value outside the fields, so that a query that leaves them unwritten can't pass
  // for a limit of 0.
  short minField = -1, maxField = -1;
  EXPECT_TRUE(modeFn.getMin(minField) && modeFn.getMax(maxField));
  EXPECT_EQ(minField, 0);
  EXPECT_EQ(maxField, 2);

  // The 34 children of inSkeleton, in order, with their own children.
  std::vector<std::pair<std::string, std::vector<std::string>>> expectedChildren = {
      {"multiply", {}}, {"offset", {"offsetX", "offsetY", "offsetZ"}}, {"color", {"colorR", "colorG", "colorB"}},
      {"alpha", {}}};
  // Adds a translation and a rotation for each joint: 4 + 15 * 2 = 34 children.
  for (const char* j : kJoints) {
    for (const char* tr : {"T", "R"}) {
      const std::string n = std::string("in") + j + tr;
      expectedChildren.push_back({n, {n + "X", n + "Y", n + "Z"}});
    }
  }
  MFnCompoundAttribute skeleton(top[6]);
  ASSERT_EQ(skeleton.numChildren(), 34u);
  for (unsigned int i = 0; i < 34; ++i) {
    const MObject child = skeleton.child(i);
    const auto& want = expectedChildren[i];
    MFnNumericAttribute fn(child);
    EXPECT_EQ(fn.name(), want.first.c_str());
    EXPECT_EQ(fn.shortName(), want.first.c_str());
    EXPECT_TRUE(fn.isStorable());
    EXPECT_EQ(fn.isUsedAsColor(), want.first == "color") << want.first;
    // The empty child list marks a plain float; the entries with three children must be a float
    // triple.
    EXPECT_EQ(fn.unitType(), want.second.empty() ? MFnNumericData::kFloat : MFnNumericData::k3Float) << want.first;
    ASSERT_EQ(fn.numChildren(), want.second.size()) << want.first;
    for (unsigned int k = 0; k < want.second.size(); ++k) {
      MFnNumericAttribute grandchild(fn.child(k));
      EXPECT_EQ(grandchild.name(), want.second[k].c_str());
      EXPECT_EQ(grandchild.unitType(), MFnNumericData::kFloat);
    }
  }

  // Defaults of a new node, read through its plugs.
  EXPECT_EQ(plug("address").asString(), "localhost");
  const std::map<std::string, double> defaults = {
      {"port", 9999}, {"mode", 0},   {"inTime", 0},  {"cachedFrames", 0}, {"multiply", 1},
      {"offsetX", 0}, {"offsetY", 0}, {"offsetZ", 0}, {"colorR", 1},      {"colorG", 1},
      {"colorB", 0},  {"alpha", 1},  {"inHeadTX", 0}, {"inNeckRY", 0},    {"inFootRtTZ", 0}};
  for (const auto& d : defaults) EXPECT_EQ(get(d.first), d.second) << d.first;
  EXPECT_TRUE(plug("cache").asMObject().isNull());
  EXPECT_EQ(plug("nodeState").asShort(), 0);

  // Only the compound is declared as an input of the cache, not its children. That an edit of a
  // child such as inNeckTY still dirties the cache is checked in
  // ModeAndSkeletonInputsDirtyTheCache.
  const std::vector<std::pair<std::string, std::string>> affects = {{"mode", "cache"}, {"inSkeleton", "cache"}};
  EXPECT_EQ(host.affects("skelcastClient"), affects);
}

TEST_P(ClientNodeTest, SaveAndReopenKeepsOnlyStoredAttributes) {
  ASSERT_TRUE(plug("address").setValue(MString("studio-pc")));
  set("port", 4321);
  set("multiply", 2.5);
  set("offsetY", -7);
  set("colorG", 0.25);
  set("alpha", 0.5);
  set("inNeckTY", 123);
  set("inFootRtRZ", 45);
  set("mode", 1);
  draw();  // records one frame
  set("inTime", 3);
  // Makes sure there is a recording to lose; otherwise the checks for an empty cache after
  // reopening would prove nothing.
  ASSERT_EQ(get("cachedFrames"), 1);

  const auto scene = host.saveScene();
  ASSERT_TRUE(host.openScene(scene));
  // With exactly one node in the reopened scene, front() must be the saved one. The old handle
  // belongs to the scene that was replaced, so `node` is fetched again.
  ASSERT_EQ(host.nodeCount(), 1u);
  node = host.nodes().front();

  // Stored: address, port and all of inSkeleton.
  EXPECT_EQ(plug("address").asString(), "studio-pc");
  const std::map<std::string, double> kept = {{"port", 4321},    {"multiply", 2.5}, {"offsetY", -7},
                                              {"colorG", 0.25},  {"alpha", 0.5},    {"inNeckTY", 123},
                                              {"inFootRtRZ", 45}, {"colorR", 1}};
  for (const auto& k : kept) EXPECT_EQ(get(k.first), k.second) << k.first;
  // Not stored: back at their defaults.
  EXPECT_EQ(get("mode"), 0);
  EXPECT_EQ(get("inTime"), 0);
  EXPECT_EQ(get("cachedFrames"), 0);
  EXPECT_TRUE(plug("cache").asMObject().isNull());
}

TEST_P(ClientNodeTest, ComputeAnswersOnlyForTheCache) {
  setPose(1);
  set("mode", 1);
  // Records a frame so that there is a data object to compare with after the compute calls.
  draw();
  const MObject recorded = plug("cache").asMObject();
  ASSERT_FALSE(recorded.isNull());

  struct Case {
    const char* plug;
    short nodeState;
    MS::MStatusCode expected;
  };
  // In node state 0 only the cache plug is accepted. In state 1, has no effect, each plug tried is
  // answered with success, even one that compute does not handle otherwise.
  const Case cases[] = {
      {"cache", 0, MS::kSuccess},         {"cachedFrames", 0, MS::kUnknownParameter},
      {"address", 0, MS::kUnknownParameter}, {"inNeckTX", 0, MS::kUnknownParameter},
      {"inSkeleton", 0, MS::kUnknownParameter}, {"mode", 0, MS::kUnknownParameter},
      {"cache", 1, MS::kSuccess},         {"cachedFrames", 1, MS::kSuccess},
      {"address", 1, MS::kSuccess},       {"inNeckTX", 1, MS::kSuccess},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(plug("nodeState").setValue(c.nodeState));
    // Read after nodeState is set, so the test's own write is not counted against compute.
    const std::size_t writes = host.valueWrites();
    EXPECT_EQ(host.compute(plug(c.plug)).statusCode(), c.expected) << c.plug << " state " << c.nodeState;
    EXPECT_EQ(host.valueWrites(), writes) << "compute wrote a value";
  }
  EXPECT_TRUE(plug("cache").asMObject() == recorded);
  // One frame is 30 elements: a position and a rotation for each of the 15 joints.
  EXPECT_EQ(cacheArray().length(), 30u);
}

TEST_P(ClientNodeTest, ModeAndSkeletonInputsDirtyTheCache) {
  struct Case {
    const char* attribute;
    double value;
    bool dirtiesCache;
  };
  const Case cases[] = {{"mode", 1, true},         {"inNeckTY", 4, true}, {"multiply", 2, true},
                        {"colorB", 0.5, true},     {"inTime", 2, false},  {"address", 0, false},
                        {"port", 1234, false},     {"cachedFrames", 3, false}};
  for (const Case& c : cases) {
    // Reopening clears the dirty state left by the previous case. Stored edits such as inNeckTY
    // carry over from case to case, but mode falls back to 0.
    ASSERT_TRUE(host.openScene(host.saveScene()));  // a clean node
    node = host.nodes().front();
    ASSERT_TRUE(host.dirtyAttributes(node).empty());
    // The address is a string and can't go through set(), which takes a double.
    if (std::string(c.attribute) == "address") {
      ASSERT_TRUE(plug("address").setValue(MString("elsewhere")));
    } else {
      set(c.attribute, c.value);
    }
    // The whole list is compared, so a case also fails if an edit dirties any attribute besides
    // the cache.
    const std::vector<std::string> expected =
        c.dirtiesCache ? std::vector<std::string>{"cache"} : std::vector<std::string>{};
    EXPECT_EQ(host.dirtyAttributes(node), expected) << c.attribute;
  }
  // Draw asks for the cache: the host runs compute, which succeeds and leaves it as it was.
  set("mode", 2);
  ASSERT_TRUE(host.isDirty(plug("cache")));
  draw();
  EXPECT_FALSE(host.isDirty(plug("cache")));
  EXPECT_TRUE(plug("cache").asMObject().isNull());
}

TEST_P(ClientNodeTest, HasNoEffectStateDrawsNothingInAnyMode) {
  // Poses the skeleton so that visualize and record would both have something to do if the node
  // state were ignored.
  setPose(2);
  for (short mode : {0, 1, 2}) {
    set("mode", mode);
    ASSERT_TRUE(plug("nodeState").setValue(static_cast<short>(1)));
    const std::size_t writes = host.valueWrites();
    EXPECT_TRUE(draw().empty()) << "mode " << mode;
    EXPECT_EQ(host.valueWrites(), writes) << "mode " << mode;
    EXPECT_TRUE(plug("cache").asMObject().isNull());
  }
  ASSERT_TRUE(plug("nodeState").setValue(static_cast<short>(0)));
  // The mode is still 2 here. Playback with an empty cache draws the collapsed skeleton rather
  // than nothing, so a non-empty list shows that drawing is back on.
  EXPECT_FALSE(draw().empty());
}

TEST_P(ClientNodeTest, VisualizeDrawsTheLivePoseAndWritesNothing) {
  setPose(3);
  const std::size_t writes = host.valueWrites();
  // At the default multiply of 1, joint 2 of this pose goes from (302, 28, 10) to about (3.02,
  // 0.28, 0.1).
  EXPECT_DRAWN(draw(), expectedYellow(scaledPose(3, 0.01f)));
  // Selection and display style change nothing.
  M3dView view;
  // The draw() helper can't pass a display style or status, so the list is cleared by hand;
  // otherwise it would still hold the first draw.
  skelcast::hostapi::clearGlCalls();
  ASSERT_TRUE(host.draw(node, view, M3dView::kGouraudShaded, M3dView::kActive));
  EXPECT_DRAWN(skelcast::hostapi::glCalls(), expectedYellow(scaledPose(3, 0.01f)));
  EXPECT_EQ(host.valueWrites(), writes);
  EXPECT_TRUE(plug("cache").asMObject().isNull());
  EXPECT_EQ(get("cachedFrames"), 0);
}

TEST_P(ClientNodeTest, ScaleAndOffsetOfTheLivePose) {
  struct Case {
    double multiply;
    V3 offset;
    V3 drawn;
  };
  // The drawn x is 1000 * multiply / 100 + offset: 10 for multiply 1, 1000 for multiply 100, and
  // 1001 once the offset of 1 is added.
  const Case cases[] = {{1, {0, 0, 0}, {10, 0, 0}}, {100, {0, 0, 0}, {1000, 0, 0}}, {100, {1, 2, 3}, {1001, 2, 3}}};
  for (const Case& c : cases) {
    set("multiply", c.multiply);
    set("offsetX", c.offset.x);
    set("offsetY", c.offset.y);
    set("offsetZ", c.offset.z);
    setTranslation(0, V3{1000, 0, 0});
    Positions p(15, c.offset);  // the other joints are at 0, so only the offset moves them
    p[0] = c.drawn;
    EXPECT_DRAWN(draw(), expectedYellow(p)) << "multiply " << c.multiply;
  }
}

TEST_P(ClientNodeTest, ModeOutsideTheFieldsIsClamped) {
  setPose(4);
  // -1 acts as visualize: the live pose, nothing recorded.
  set("mode", -1);
  EXPECT_DRAWN(draw(), expectedYellow(scaledPose(4, 0.01f)));
  EXPECT_TRUE(plug("cache").asMObject().isNull());
  // 5 acts as playback: with an empty cache the skeleton collapses onto the origin.
  set("mode", 5);
  // Collapsed means that all 15 joints lie at 0 while the full list of 59 calls is still made.
  EXPECT_DRAWN(draw(), expectedYellow(Positions(15)));
  EXPECT_TRUE(plug("cache").asMObject().isNull());
}

TEST_P(ClientNodeTest, RecordAppendsOnlyChangedPoses) {
  set("mode", 1);
  set("multiply", 100);  // scale 1.0: the cache holds the inputs as given
  set("offsetZ", 0.5);
  setPose(5);
  EXPECT_DRAWN(draw(), expectedYellow(scaledPose(5, 1.0f, {0, 0, 0.5f})));  // the live pose is drawn
  MVectorArray a = cacheArray();
  ASSERT_EQ(a.length(), 30u);
  EXPECT_EQ(get("cachedFrames"), 1);
  // Kept to show at the end that later frames were added to this same data object and not to a
  // replacement.
  const MObject recording = plug("cache").asMObject();
  const Positions want = scaledPose(5, 1.0f, {0, 0, 0.5f});
  // Even elements hold positions as drawn, with scale and offset already applied; odd ones hold
  // the rotation inputs untouched. Joint 1 of this pose is stored with z = 5 + 0.5 = 5.5.
  for (int j = 0; j < 15; ++j) {
    EXPECT_EQ(a[2 * j].x, want[j].x);
    EXPECT_EQ(a[2 * j].z, want[j].z);
    EXPECT_EQ(a[2 * j + 1].x, 5.0f + j);  // raw rotation
    EXPECT_EQ(a[2 * j + 1].z, -5.0);
  }

  // Unchanged pose, any number of redraws: nothing written at all.
  const std::size_t writes = host.valueWrites();
  draw();
  draw();
  EXPECT_EQ(host.valueWrites(), writes);
  EXPECT_EQ(cacheArray().length(), 30u);

  set("inKneeLfTY", 42);  // a moved joint
  draw();
  EXPECT_EQ(cacheArray().length(), 60u);
  EXPECT_EQ(get("cachedFrames"), 2);

  set("inHandRtRX", 1);  // a rotation alone
  draw();
  set("multiply", 50);  // the scale alone
  draw();
  // Four frames by now: the first pose, the moved knee, the rotated hand and the new scale. The
  // last one counts although no joint input changed, because the scaled positions differ from the
  // ones stored before.
  EXPECT_EQ(cacheArray().length(), 120u);
  EXPECT_EQ(get("cachedFrames"), 4);
  // Appended in place to the same data object, with room for a long take.
  EXPECT_TRUE(plug("cache").asMObject() == recording);
  // Room for 18000 frames, 540000 elements, must already be reserved after four frames, so that a
  // long recording does not have to grow the array on the way.
  EXPECT_GE(cacheArray().allocated(), 18000u * 30u);
}

TEST_P(ClientNodeTest, PlaybackShowsRecordedFramesByInTime) {
  set("mode", 1);
  // The frames are stored in drawing order, so seed 1 becomes frame 0, seed 2 frame 1 and seed 3
  // frame 2.
  for (float seed : {1.0f, 2.0f, 3.0f}) {
    setPose(seed);
    draw();
  }
  ASSERT_EQ(get("cachedFrames"), 3);
  // Playback ignores today's scale and offset: the frames carry their own.
  set("mode", 2);
  set("multiply", 7);
  set("offsetX", 100);
  struct Case {
    double inTime;
    float seed;  // 0: collapsed skeleton
  };
  // The two ends differ: a negative time shows the first frame, while 3, one past the last,
  // collapses the skeleton instead of holding the final pose. 1.0e12 does not fit a 32-bit int, so
  // the time must be bounded before it serves as an index.
  const Case cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {-4, 1}, {1.0e12, 0}};
  for (const Case& c : cases) {
    set("inTime", c.inTime);
    // The factor is 0.01 because the frames were recorded at the default multiply, not at the 7
    // set since.
    const Positions want = c.seed == 0 ? Positions(15) : scaledPose(c.seed, 0.01f);
    EXPECT_DRAWN(draw(), expectedYellow(want)) << "inTime " << c.inTime;
  }
}

TEST_P(ClientNodeTest, LinesAreDarkerThanPointsWithTheSameAlpha) {
  struct Case {
    float r, g, b, a;
  };
  // The all-zero case pins down that the darker line colour is not clamped: its components are
  // expected at -0.2. Alpha is the same for lines and points in every case.
  const Case cases[] = {{1, 1, 0, 1}, {0.5f, 0.1f, 0.9f, 0.25f}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    set("colorR", c.r);
    set("colorG", c.g);
    set("colorB", c.b);
    set("alpha", c.a);
    const std::vector<GlCall> calls = draw();
    EXPECT_DRAWN(calls, expectedDraw(Positions(15), c.r, c.g, c.b, c.a));
  }
  // The default colour: darker yellow lines, yellow points.
  set("colorR", 1);
  set("colorG", 1);
  set("colorB", 0);
  set("alpha", 1);
  const std::vector<GlCall> calls = draw();
  // Fatal, so that the reads of calls[2] below stay inside the list.
  ASSERT_GT(calls.size(), 3u);
  EXPECT_EQ(calls[2].v[0], 0.8f);
  EXPECT_EQ(calls[2].v[1], 0.8f);
}

TEST_P(ClientNodeTest, ForeignCachesAreNeverReadOutsideTheArray) {
  const float nan = std::nanf("");
  // 29 elements (no whole frame): playback collapses; recording starts over.
  setCache(MVectorArray(29, MVector(1, 2, 3)));
  set("mode", 2);
  // Frame 0 needs 30 elements and there are 29, so not even the joints that are present may be
  // drawn.
  EXPECT_DRAWN(draw(), expectedYellow(Positions(15)));
  set("mode", 1);
  setPose(6);
  draw();
  // 30 and not 59: the incomplete array was dropped, not extended.
  EXPECT_EQ(cacheArray().length(), 30u);
  EXPECT_EQ(get("cachedFrames"), 1);

  // 45 elements: frame 0 plays, frame 1 is partial and collapses; recording appends at 45.
  MVectorArray odd(45, MVector(9, 8, 7));
  odd[2] = MVector(nan, 1e300, -1e300);  // joint 1's position: NaN and out-of-float-range values
  setCache(odd);
  set("mode", 2);
  // Every element of the array is (9, 8, 7), so each joint of frame 0 stands there, apart from the
  // one replaced above.
  Positions frame0(15, V3{9, 8, 7});
  // 1e300 is far beyond the largest float, about 3.4e38, so the drawn coordinates are expected to
  // be infinite.
  frame0[1] = V3{nan, INFINITY, -INFINITY};
  const std::vector<GlCall> calls = draw();
  // NaN != NaN, so joint 1's point is checked by hand. Calls end: 15 points, glEnd, glPopAttrib, endGL.
  ASSERT_EQ(calls.size(), expectedYellow(frame0).size());
  // Counts back from the end of the 59 calls: the three closing ones and 15 points put Head at
  // index 41 and Neck at 42.
  const GlCall& headPoint = calls[calls.size() - 3 - 15];
  const GlCall& neckPoint = calls[calls.size() - 3 - 15 + 1];
  EXPECT_EQ(headPoint.v[0], 9.0f);
  EXPECT_EQ(headPoint.v[2], 7.0f);
  EXPECT_TRUE(std::isnan(neckPoint.v[0]));
  EXPECT_EQ(neckPoint.v[1], INFINITY);
  EXPECT_EQ(neckPoint.v[2], -INFINITY);
  set("inTime", 1);
  // Frame 1 would be elements 30 to 59, but the array ends at 44.
  EXPECT_DRAWN(draw(), expectedYellow(Positions(15)));
  set("inTime", INT_MAX);
  // The start of this frame, 2147483647 * 30, overflows a 32-bit int, so a check made on the
  // product could be fooled into accepting it.
  EXPECT_DRAWN(draw(), expectedYellow(Positions(15)));
  set("mode", 1);
  draw();
  // The new frame goes behind the partial one, 45 + 30 = 75 elements, which is enough for two
  // whole frames.
  EXPECT_EQ(cacheArray().length(), 75u);
  EXPECT_EQ(get("cachedFrames"), 2);
}

// Registration and unloading, on the 2011 build.
TEST(ClientPlugin, RegistrationFailureIsPrintedWithRegisterNode) {
  TestHost host;
  // Takes the id under a different name, so it is the id, not the name, that makes the plug-in's
  // registration fail.
  ASSERT_TRUE(host.registerHostNodeType("someoneElsesNode", MTypeId(kTypeId)));
  testing::internal::CaptureStderr();
  std::string error;
  const MStatus status = host.loadPlugin(SKELCAST_CLIENT_2011, &error);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status.statusCode(), MS::kFailure);
  EXPECT_NE(printed.find("registerNode: (kFailure)"), std::string::npos) << printed;
  // After the failed load the type must not be left half registered under the plug-in's name.
  EXPECT_FALSE(host.hasNodeType("skelcastClient"));
}

TEST(ClientPlugin, UnloadWhileANodeExistsFailsWithDeregisterNode) {
  TestHost host;
  ASSERT_TRUE(host.loadPlugin(SKELCAST_CLIENT_2011));
  MObject node = host.createNode("skelcastClient");
  testing::internal::CaptureStderr();
  // The host must refuse while a node of the type exists, since that node's code lives in the
  // plug-in.
  EXPECT_FALSE(host.unloadPlugin(SKELCAST_CLIENT_2011));
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("deregisterNode: (kFailure)"), std::string::npos) << printed;
  // uninitializePlugin built its function set with the host's default texts.
  skelcast::hostapi::PluginInfo defaults;
  ASSERT_TRUE(host.pluginInfo(SKELCAST_CLIENT_2011, defaults));
  EXPECT_EQ(defaults.vendor, "Unknown");
  EXPECT_EQ(defaults.version, "Unknown");
  EXPECT_EQ(defaults.requiredApiVersion, "Any");

  // Still loaded and working; with the node gone the type is removed.
  M3dView view;
  EXPECT_TRUE(host.draw(node, view));
  // The order matters: deleting the last node is what lets the second unload succeed.
  ASSERT_TRUE(host.deleteNode(node));
  EXPECT_TRUE(host.unloadPlugin(SKELCAST_CLIENT_2011));
  EXPECT_FALSE(host.hasNodeType("skelcastClient"));
  skelcast::hostapi::PluginInfo info;
  EXPECT_FALSE(host.pluginInfo(SKELCAST_CLIENT_2011, info));
}

TEST(ClientPlugin, BothBuildsLoadOneAfterTheOther) {
  for (const Build& build : kBuilds) {
    // A new host for each build, because both register the same node type and could collide in a
    // shared one.
    TestHost host;
    std::string error;
    ASSERT_TRUE(host.loadPlugin(build.path, &error)) << error;
    skelcast::hostapi::PluginInfo info;
    ASSERT_TRUE(host.pluginInfo(build.path, info));
    EXPECT_EQ(info.apiVersion, build.apiVersion);
    EXPECT_TRUE(host.hasNodeType("skelcastClient"));
    EXPECT_TRUE(host.unloadPlugin(build.path, &error)) << error;
    EXPECT_EQ(info.vendor, "");
    EXPECT_FALSE(host.hasNodeType("skelcastClient"));
  }
}

}  // namespace
