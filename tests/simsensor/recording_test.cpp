// Datasets written by the real skelcastSimRecord and read back: OpenNI plays
// depth.oni frame for frame as the world rendered it (ids 1, 2, ...), its
// real-world conversion lands on the ground-truth joints, joints.csv and
// labels.bin.gz hold the world's truth, noise-free ground-truth labels equal
// the user node's label map, and the scripted user generator stays away from a
// playing recording.
#include <XnOpenNI.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>

#include "dataset.h"
#include "openni_session.h"
#include "scene.h"
#include "tests/support/process.h"

namespace {

namespace ds = simsensor::dataset;
using namespace std::chrono_literals;

constexpr size_t kPixels = size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight;

// Records a take with the real command; returns its directory.
std::string recordTake(const TestSupport::ScratchDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{TestSupport::binaryDir() + "/skelcastSimRecord"};
  argv.insert(argv.end(), args.begin(), args.end());
  TestSupport::ChildProcess recorder(argv, dir.path(), {"OPEN_NI_INSTALL_PATH=" + TestSupport::openNiRoot()});
  const auto status = recorder.wait(120s);
  EXPECT_TRUE(status.has_value() && *status == 0) << recorder.err();
  return dir.file(args.at(1));
}

// OpenNI playing a recording, one frame per update, no repeat.
struct Playback {
  XnContext* context = nullptr;
  XnNodeHandle player = nullptr, depth = nullptr;
  explicit Playback(const std::string& oni) {
    EXPECT_EQ(xnInit(&context), XN_STATUS_OK);
    EXPECT_EQ(xnContextOpenFileRecordingEx(context, oni.c_str(), &player), XN_STATUS_OK) << oni;
    EXPECT_EQ(xnSetPlayerRepeat(player, FALSE), XN_STATUS_OK);
    EXPECT_EQ(xnFindExistingNodeByType(context, XN_NODE_TYPE_DEPTH, &depth), XN_STATUS_OK);
  }
  ~Playback() {
    if (player) xnProductionNodeRelease(player);
    if (context) xnContextRelease(context);
  }
};

TEST(Recording, PlaysBackTheRenderedFramesWithTheirGroundTruth) {
  TestSupport::ScratchDir dir;
  constexpr int kFrames = 45;  // person 2 of "two" enters at frame 30
  const std::string take = recordTake(dir, {"two", "take", "--frames", std::to_string(kFrames), "--seed", "9"});
  const ds::Dataset data = ds::Dataset::open(take);
  EXPECT_EQ(data.info().scene, "two");
  EXPECT_EQ(data.info().frames, kFrames);
  EXPECT_EQ(data.info().noise, "kinect");
  EXPECT_EQ(data.info().seed, 9u);
  EXPECT_TRUE(data.info().mirrored);

  simsensor::WorldConfig config;
  config.scene = "two";
  config.seed = 9;
  simsensor::World world(config);
  Playback play(data.depthPath());
  ASSERT_NE(play.depth, nullptr);
  XnUInt32 frames = 0;
  ASSERT_EQ(xnGetPlayerNumFrames(play.player, xnGetNodeName(play.depth), &frames), XN_STATUS_OK);
  EXPECT_EQ(frames, XnUInt32(kFrames));
  EXPECT_TRUE(xnIsCapabilitySupported(play.depth, XN_CAPABILITY_MIRROR) && xnIsMirrored(play.depth))
      << "the recording keeps the Mirror setting";
  XnFieldOfView fov;
  ASSERT_EQ(xnGetDepthFieldOfView(play.depth, &fov), XN_STATUS_OK);
  EXPECT_EQ(fov.fHFOV, simsensor::kHorizontalFov);
  EXPECT_EQ(fov.fVFOV, simsensor::kVerticalFov);

  ds::LabelReader labels(data.labelsPath());
  ASSERT_EQ(labels.width(), simsensor::kDepthWidth);
  ASSERT_EQ(labels.height(), simsensor::kDepthHeight);
  std::vector<uint16_t> personMap;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ASSERT_EQ(xnWaitOneUpdateAll(play.context, play.depth), XN_STATUS_OK);
    world.advance();
    const XnUInt32 id = xnGetFrameID(play.depth);
    ASSERT_EQ(id, XnUInt32(f + 1));
    ASSERT_EQ(memcmp(xnGetDepthMap(play.depth), world.depthMap(), kPixels * sizeof(XnDepthPixel)), 0);

    // Ground truth of that frame: every present person, joints bit for bit.
    const ds::FrameTruth& people = data.truth(id);
    ASSERT_EQ(people.size(), world.users().size());
    for (const simsensor::UserState& u : world.users()) {
      const ds::PersonTruth& p = people.at(size_t(u.person - 1));
      ASSERT_EQ(p.person, u.person);
      for (int j = 0; j < simsensor::kJointCount; ++j) {
        ASSERT_TRUE(p.present[size_t(j)]);
        ASSERT_EQ(memcmp(p.joints[size_t(j)].position, u.truth[size_t(j)].position, sizeof(float) * 3), 0);
        ASSERT_EQ(memcmp(p.joints[size_t(j)].orientation, u.truth[size_t(j)].orientation, sizeof(float) * 9), 0);
      }
    }
    uint32_t labelId = 0;
    ASSERT_TRUE(labels.next(&labelId, &personMap));
    ASSERT_EQ(labelId, id);
    for (size_t p = 0; p < kPixels; ++p) {
      const uint16_t user = world.labelMap()[p];
      const uint16_t expected = user == 0 ? 0 : uint16_t(world.findUser(user)->person);
      ASSERT_EQ(personMap[p], expected) << "pixel " << p;
      if (personMap[p] != 0) {
        ASSERT_NE(xnGetDepthMap(play.depth)[p], 0) << "a labelled pixel has depth";
      }
    }

    // The played node's real-world conversion: the torso projects where the
    // world projects it, and the depth there converts back to the body's
    // front on the ray through the torso joint, in front of it.
    for (const ds::PersonTruth& p : people) {
      const float* torso = p.joints[2].position;
      XnPoint3D real{torso[0], torso[1], torso[2]}, proj;
      ASSERT_EQ(xnConvertRealWorldToProjective(play.depth, 1, &real, &proj), XN_STATUS_OK);
      const simsensor::Point3 ours = simsensor::worldToProjective({torso[0], torso[1], torso[2]});
      ASSERT_EQ(proj.X, ours.x);
      ASSERT_EQ(proj.Y, ours.y);
      const int u = int(proj.X), v = int(proj.Y);
      if (u < 0 || u >= simsensor::kDepthWidth || v < 0 || v >= simsensor::kDepthHeight) continue;
      // The nearest pixel with data and this person's label around the joint.
      bool found = false;
      for (int r = 0; r <= 3 && !found; ++r)
        for (int dv = -r; dv <= r && !found; ++dv)
          for (int du = -r; du <= r && !found; ++du) {
            const size_t px = size_t(v + dv) * simsensor::kDepthWidth + size_t(u + du);
            if (personMap[px] != p.person) continue;
            XnPoint3D back{float(u + du), float(v + dv), float(xnGetDepthMap(play.depth)[px])}, world3;
            ASSERT_EQ(xnConvertProjectiveToRealWorld(play.depth, 1, &back, &world3), XN_STATUS_OK);
            // On the sensor's ray through the joint (a pixel is ~4.5 mm there).
            EXPECT_NEAR(world3.X * torso[2] / world3.Z, torso[0], 20);
            EXPECT_NEAR(world3.Y * torso[2] / world3.Z, torso[1], 20);
            EXPECT_LT(world3.Z, torso[2]);
            EXPECT_GT(world3.Z, torso[2] - 250);
            found = true;
          }
      EXPECT_TRUE(found) << "person " << p.person << " has no pixel at its torso";
    }
  }
  uint32_t extra = 0;
  EXPECT_FALSE(labels.next(&extra, &personMap)) << "one label map per frame";
}

// On noise-free frames the ground-truth label map is the user node's, with
// person numbers for user ids (in "two" they coincide: nobody comes back).
TEST(Recording, NoiseFreeGroundTruthLabelsEqualTheUserNodesLabelMap) {
  TestSupport::ScratchDir dir;
  constexpr int kFrames = 40;
  const std::string take = recordTake(dir, {"two", "take", "--frames", std::to_string(kFrames), "--noise", "none"});
  ds::LabelReader labels(take + "/" + ds::kLabelsFile);
  simtest::Session s(simtest::SessionOptions{"two"});
  ASSERT_EQ(s.error, "");
  XnSceneMetaData* meta = xnAllocateSceneMetaData();
  std::vector<uint16_t> personMap;
  size_t labelled = 0;
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(s.update(), XN_STATUS_OK);
    ASSERT_EQ(xnGetUserPixels(s.user, 0, meta), XN_STATUS_OK);
    uint32_t id = 0;
    ASSERT_TRUE(labels.next(&id, &personMap));
    ASSERT_EQ(id, s.depthFrameId());
    ASSERT_EQ(memcmp(meta->pData, personMap.data(), kPixels * sizeof(uint16_t)), 0) << "frame " << f;
    for (uint16_t l : personMap) labelled += l != 0;
  }
  EXPECT_GT(labelled, 10000u);
  xnFreeSceneMetaData(meta);
}

// With a recording open, the module offers no scripted user generator: an
// application gets another middleware's (none is registered here), never
// one that would start a simulated depth node beside the recording.
TEST(Recording, ScriptedUsersStayAwayFromARecording) {
  TestSupport::ScratchDir dir;
  const std::string take = recordTake(dir, {"standing", "take", "--frames", "5"});
  Playback play(take + "/" + ds::kDepthFile);
  XnNodeHandle user = nullptr;
  const XnStatus rc = xnCreateUserGenerator(play.context, &user, nullptr, nullptr);
  if (rc == XN_STATUS_OK) {
    const XnProductionNodeDescription* d = xnNodeInfoGetDescription(xnGetNodeInfo(user));
    EXPECT_STRNE(d->strName, "SimulatedUsers") << "the scripted user generator on a recording";
    xnProductionNodeRelease(user);
  }
  XnNodeInfoList* depths = nullptr;
  ASSERT_EQ(xnEnumerateExistingNodesByType(play.context, XN_NODE_TYPE_DEPTH, &depths), XN_STATUS_OK);
  int count = 0;
  for (XnNodeInfoListIterator it = xnNodeInfoListGetFirst(depths); xnNodeInfoListIteratorIsValid(it);
       it = xnNodeInfoListGetNext(it))
    ++count;
  xnNodeInfoListFree(depths);
  EXPECT_EQ(count, 1) << "only the recording's depth node";
}

}  // namespace
