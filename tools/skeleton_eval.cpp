// In-process scoring of the skeleton stages on the simulated world.
#include "skeleton_eval.h"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "scene.h"
#include "script.h"

namespace skeleval {

using skeltrack::BodyEvent;
using skeltrack::UserBlob;
using skeltrack::UserId;

namespace {
// Milliseconds of CPU time used by the calling thread alone. Only the difference between two calls
// on the same thread means anything, and work done on other threads is not in it.
double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}
}  // namespace

// Holds the simulated world, the two trackers under test and the running figures. Each step()
// renders a frame, runs the user stage, matches its users to true persons, runs the body stage,
// answers its events and scores the result. User ids come from the tracker and person numbers from
// the truth; match links the two, and the other maps are keyed by one or the other.
struct SkeletonEval::Impl {
  EvalOptions opt;
  simsensor::GroundTruth truth;
  skeltrack::UserTracker users;
  skeltrack::BodyTracker body;
  std::vector<skeltrack::BodyOutline> outlines;  // fitted bodies, back to the user stages
  std::vector<skeltrack::UserEvent> userEvents;
  std::vector<BodyEvent> events;
  std::vector<UserBlob> blobs;
  std::vector<UserId> known;         // users the "application" has seen
  std::map<UserId, int> absentFrames;  // consecutive frames each known user was out of view
  std::map<UserId, int> match;       // user -> ground-truth person, this frame
  std::map<UserId, int> lastMatch;   // user -> person of the previous tracked frame
  std::map<int, int64_t> calibratedFrom;  // person -> first frame after a successful calibration
  std::map<int, int64_t> startFrame;      // person -> frame the pose was first held (or entered)
  std::map<int, bool> startCounted;
  std::vector<int> votes;
  std::vector<uint16_t> noisy;
  // A fixed seed, so two runs with the same options get the same depth noise.
  std::mt19937 rng{12345};
  // Index of the frame last processed; -1 until the first step().
  int64_t frame = -1;
  SkeletonFigures fig;
  std::vector<PersonDims> calibrations;
  simsensor::SceneScript script;
  std::map<std::pair<int, int>, ErrorSpell> openSpells;  // (person, joint) -> spell running now

  // Where the world puts a facing person's own left: "standing" holds the
  // pose facing the sensor from its first frame.
  static bool worldLeftIsNegativeX() {
    // Builds a second, short-lived world, so the answer does not depend on the scene being scored
    // or disturb its state.
    simsensor::WorldConfig c;
    c.scene = "standing";
    simsensor::GroundTruth probe(c);
    const simsensor::World& w = probe.at(0);
    const auto& u = w.users().at(0).truth;
    return u[5].position[0] < u[11].position[0];  // ShoulderLf left of ShoulderRt
  }

  // script is a second load of the same scene, kept for the body heights that recordCalibration()
  // compares with.
  explicit Impl(const EvalOptions& o) : opt(o), truth(config(o), true), script(simsensor::loadScene(o.scene)) {
    // A negative option means find out from the world; 0 or 1 is taken as given.
    if (opt.mirrored < 0) opt.mirrored = worldLeftIsNegativeX() ? 1 : 0;
    body.setSmoothing(o.smoothing);
    // One counter per label value, so persons numbered 64 or higher are not counted by personOf().
    votes.resize(64);
  }
  static simsensor::WorldConfig config(const EvalOptions& o) {
    simsensor::WorldConfig c;
    c.scene = o.scene;
    c.needPose = o.needPose;
    c.pacing = simsensor::Pacing::Lockstep;
    return c;
  }

  // Stands in for the user stage when true labels are used: makes one blob per label with its
  // pixel count, bounding box and mean world position.
  void blobsFromTruth(const skeltrack::DepthFrame& df, const uint16_t* labels) {
    blobs.clear();
    const int w = df.camera.width, h = df.camera.height;
    std::map<UserId, UserBlob> m;
    std::map<UserId, skeltrack::Vec3> sum;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const UserId id = labels[y * w + x];
        if (!id) continue;
        UserBlob& b = m[id];
        // The first pixel of a label starts the box, so the minimum and maximum below compare with
        // real coordinates.
        if (b.pixels == 0) {
          b.id = id;
          b.minX = b.maxX = x;
          b.minY = b.maxY = y;
        }
        ++b.pixels;
        b.minX = std::min(b.minX, x);
        b.maxX = std::max(b.maxX, x);
        b.minY = std::min(b.minY, y);
        b.maxY = std::max(b.maxY, y);
        const skeltrack::Vec3 p = df.camera.toWorld(float(x), float(y), df.depth[y * w + x]);
        skeltrack::Vec3& s = sum[id];
        s.x += p.x;
        s.y += p.y;
        s.z += p.z;
      }
    // The map is walked in rising id order, so when maxUsers later shortens the list, the lowest
    // ids stay.
    for (auto& [id, b] : m) {
      const skeltrack::Vec3& s = sum[id];
      b.centerOfMass = {s.x / b.pixels, s.y / b.pixels, s.z / b.pixels};
      // A box that touches the image border is taken as cut off there; in an image 640 wide the
      // right border is x = 639.
      b.cutLeft = b.minX == 0;
      b.cutRight = b.maxX == w - 1;
      b.cutTop = b.minY == 0;
      b.cutBottom = b.maxY == h - 1;
      blobs.push_back(b);
    }
  }

  // The ground-truth person most of a user's pixels belong to.
  int personOf(const UserBlob& b, const uint16_t* labels, const uint16_t* trueLabels, int w) {
    // Looks at every second pixel in both directions, about a quarter of the box, which is enough
    // for a majority. Votes for 0 are pixels where the truth has no person.
    std::fill(votes.begin(), votes.end(), 0);
    for (int y = b.minY; y <= b.maxY; y += 2)
      for (int x = b.minX; x <= b.maxX; x += 2)
        if (labels[y * w + x] == b.id && trueLabels[y * w + x] < votes.size()) ++votes[trueLabels[y * w + x]];
    int best = 0;
    // The search starts with the background's votes as the best. With 100 for background and 60
    // for person 1 the result is 0, no person; on a tie the lower number wins.
    for (size_t i = 1; i < votes.size(); ++i)
      if (votes[i] > votes[best]) best = int(i);
    return votes[best] > 0 ? best : 0;
  }

  // Plays the application's part: a detected pose leads to calibration, a good calibration to
  // tracking, and a failed one to another try. The scoring part at the top runs even when
  // answerEvents is off, so a caller may answer the events itself.
  void answer(const BodyEvent& e) {
    if (e.kind == BodyEvent::CalibrationEnd && e.calibrationStatus == skeltrack::CalibrationStatus::Ok) {
      auto it = match.find(e.user);
      // Only the first good calibration of a person counts; a later one neither moves the start of
      // the trackable time nor adds dimensions.
      if (it != match.end() && it->second && !calibratedFrom.count(it->second)) {
        // The next frame, since score() still runs for this one: a calibration that ends in frame
        // 100 makes the person trackable from 101.
        calibratedFrom[it->second] = frame + 1;
        recordCalibration(e.user, it->second);
      }
    }
    if (!opt.answerEvents) return;
    switch (e.kind) {
      case BodyEvent::PoseDetected:
        body.stopPoseDetection(e.user);
        body.requestCalibration(e.user, true);
        break;
      case BodyEvent::CalibrationEnd:
        if (e.calibrationStatus == skeltrack::CalibrationStatus::Ok) {
          body.startTracking(e.user);
        } else if (opt.needPose) {
          body.startPoseDetection(e.user);
        } else {
          body.requestCalibration(e.user, true);
        }
        break;
      default:
        break;
    }
  }

  // The tracker's dimensions for a person next to the truth's.
  void recordCalibration(UserId user, int person) {
    std::vector<uint8_t> bytes;
    PersonDims d;
    d.person = person;
    // Nothing is added to the list unless the calibration can be both saved and decoded.
    if (!body.saveCalibration(user, &bytes) || !skeltrack::dimsFromBytes(bytes.data(), bytes.size(), &d.calibrated))
      return;
    const simsensor::UserState* gt = truth.at(frame).findUser(UserId(person));
    if (!gt) return;
    // person here is a place in the script counted from 1, not the user id used for the lookup
    // above. The height is limited to 1400-2100 mm, so a scripted 2200 is compared as 2100.
    if (gt->person >= 1 && size_t(gt->person) <= script.people.size())
      d.trueHeight = std::clamp(script.people[gt->person - 1].figure.heightMm, 1400.0f, 2100.0f);
    // Distance between two true joints. Joint numbers count from 1, hence the - 1 when indexing.
    auto len = [&](int a, int b) {
      const float* p = gt->truth[a - 1].position;
      const float* q = gt->truth[b - 1].position;
      return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
    };
    // Limb lengths are the mean of the two sides, so one figure stands for both arms or both legs.
    d.upperArm = 0.5f * (len(6, 7) + len(12, 13));
    d.forearm = 0.5f * (len(7, 8) + len(13, 14));
    d.thigh = 0.5f * (len(17, 18) + len(21, 22));
    d.shin = 0.5f * (len(18, 19) + len(22, 23));
    d.shoulderHalfWidth = 0.5f * len(6, 12);
    d.hipHalfWidth = 0.5f * len(17, 21);
    d.spine = len(2, 4);
    d.neckToHead = len(1, 2);
    calibrations.push_back(d);
  }

  // Moves spells that have ended into the figures. Without "all", a spell stays open only if its
  // person and joint are in stillOff, so a person who is not tracked in this frame has every spell
  // closed.
  void closeSpells(bool all, const std::map<std::pair<int, int>, bool>& stillOff) {
    for (auto it = openSpells.begin(); it != openSpells.end();) {
      if (!all && stillOff.count(it->first)) {
        ++it;
        continue;
      }
      fig.spells.push_back(it->second);
      it = openSpells.erase(it);
    }
  }

  // The lookup creates an empty spell when none is open, and frames == 0 marks it as new. Posture
  // and turn are stored only then, so they describe how the spell began; the sum and peak grow
  // with each frame.
  void extendSpell(int person, int joint, double e, const simsensor::UserState& gt) {
    ErrorSpell& s = openSpells[{person, joint}];
    if (s.frames == 0) {
      s.person = person;
      s.joint = joint;
      s.firstFrame = frame;
      const float* head = gt.truth[0].position;
      const float* waist = gt.truth[3].position;
      const float* l = gt.truth[5].position;
      const float* r = gt.truth[11].position;
      s.headAboveWaistMm = head[1] - waist[1];
      // The shoulder line's angle to the image plane, 0 facing the sensor.
      s.turnDeg = float(std::atan2(std::fabs(l[2] - r[2]), std::fabs(l[0] - r[0])) * 180 / 3.14159265358979);
    }
    ++s.frames;
    s.sumMm += e;
    s.peakMm = std::max(s.peakMm, e);
  }

  bool step() {
    // With frames = 3 the calls process 0, 1 and 2, and the fourth returns false. Spells still
    // open are closed here, so the list is complete only after step() has returned false.
    if (frame + 1 >= opt.frames) {
      closeSpells(true, {});
      return false;
    }
    ++frame;
    const simsensor::World& w = truth.at(frame);
    skeltrack::DepthFrame df;
    df.depth = w.depthMap();
    if (opt.depthNoise) {
      const size_t n = size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight;
      // Works on a copy, as the world's own depth map must stay as it is.
      noisy.assign(w.depthMap(), w.depthMap() + n);
      std::normal_distribution<float> unit(0, 1);
      for (uint16_t& z : noisy)
        if (z) z = uint16_t(std::max(1.0f, z + 1.425e-6f * z * z * unit(rng)));
      // The spread grows with the square of the depth: 5.7 at depth 2000 and 22.8 at 4000. Pixels
      // of 0 are skipped and noisy ones kept at 1 or more, so noise never turns a reading into 0
      // or the reverse.
      df.depth = noisy.data();
    }
    df.camera.mirrored = opt.mirrored != 0;
    df.frameId = uint32_t(frame + 1);
    df.timestampUs = uint64_t(frame) * 33333;
    userEvents.clear();
    // Runs even with true labels, because body.update() below takes the floor from it.
    users.update(df, &userEvents);
    const uint16_t* labels = w.labelMap();
    if (opt.trueLabels) {
      blobsFromTruth(df, labels);
    } else {
      labels = users.labels();
      blobs = users.users();
    }
    // Users dropped here are also missing from match and count as absent below, though their
    // pixels stay in labels.
    if (opt.maxUsers > 0 && blobs.size() > size_t(opt.maxUsers)) blobs.resize(size_t(opt.maxUsers));
    // Must be filled before the events are answered and scored, since both look up the person
    // here.
    match.clear();
    for (const UserBlob& b : blobs) match[b.id] = personOf(b, labels, w.labelMap(), df.camera.width);

    // New and gone users, as the application sees them.
    for (const UserBlob& b : blobs)
      if (std::find(known.begin(), known.end(), b.id) == known.end()) {
        known.push_back(b.id);
        if (!opt.answerEvents) continue;
        if (opt.needPose) body.startPoseDetection(b.id);
        else body.requestCalibration(b.id, true);
      }
    // Lost after the user stages' default time-out out of view, as the
    // application would hear of it: someone back sooner is the same user.
    constexpr int kLostAfterAbsentFrames = 60;  // 2 s at 30 fps
    for (size_t i = 0; i < known.size();) {
      bool present = false;
      for (const UserBlob& b : blobs) present |= b.id == known[i];
      // Counts consecutive absences only: 60 missing frames and a return set it back to 0, while
      // the 61st in a row reports the user lost.
      absentFrames[known[i]] = present ? 0 : absentFrames[known[i]] + 1;
      if (absentFrames[known[i]] > kLostAfterAbsentFrames) {
        body.userLost(known[i]);
        absentFrames.erase(known[i]);
        // Erasing moves the next user to position i, so i is not advanced.
        known.erase(known.begin() + i);
      } else {
        ++i;
      }
    }

    events.clear();
    // Reserved before the allocation count is read, so up to 64 events add nothing to the
    // tracker's figure.
    events.reserve(64);
    const long allocationsBefore = opt.allocationCount ? opt.allocationCount() : 0;
    // CPU time of this thread: the machine may be shared, the figure is per core.
    const double t0 = threadCpuMs();
    body.update(df, labels, blobs, users.floor(), &events, opt.trueLabels ? nullptr : users.footPixels());
    fig.lastUpdateMs = threadCpuMs() - t0;
    fig.lastAllocations = opt.allocationCount ? opt.allocationCount() - allocationsBefore : 0;
    if (!opt.trueLabels) {
      // Taken after the body update and used by the user stage in the next frame, so the feedback
      // is one frame late. With true labels it is left out, as the user stage's result is not
      // used.
      body.bodyOutlines(&outlines);
      users.setBodyOutlines(outlines);
    }
    fig.msPerFrameSum += fig.lastUpdateMs;
    ++fig.frames;
    static const bool trace = std::getenv("SKELCAST_EVAL_TRACE") != nullptr;
    for (const BodyEvent& e : events) {
      if (trace)
        std::fprintf(stderr, "frame %lld user %d event %d pose %d calibration %d\n", (long long)frame, e.user,
                     int(e.kind), int(e.poseStatus), int(e.calibrationStatus));
      // Answered after the timing above has ended, so the cost of these calls is not part of
      // lastUpdateMs.
      answer(e);
    }

    score(w);
    return true;
  }

  void score(const simsensor::World& w) {
    // Start times: the pose first held (pose needed) or the first frame in view.
    for (const simsensor::UserState& u : w.users()) {
      const bool visible = std::any_of(match.begin(), match.end(), [&](auto& m) { return m.second == u.id; });
      // Set once per person and kept. This comes before the scoreFrom test, so start times are
      // recorded even in frames that are not scored.
      if (!startFrame.count(u.id) && visible && (!opt.needPose || u.inPose)) startFrame[u.id] = frame;
    }
    std::map<int, bool> trackedPerson;
    std::map<std::pair<int, int>, bool> offNow;
    // Read from the environment once per process; changing it after the first scored step has no
    // effect.
    static const long scoreFrom = std::getenv("SKELCAST_EVAL_FROM") ? std::atol(std::getenv("SKELCAST_EVAL_FROM")) : 0;
    if (frame < scoreFrom) return;
    for (const auto& [user, person] : match) {
      const skeltrack::SkeletonEstimate* sk = body.skeleton(user);
      if (!sk || !person) continue;
      // As the report: a skeleton that claims no joint is not tracked.
      if (std::none_of(sk->begin(), sk->end(), [](const auto& j) { return j.positionConfidence > 0; })) continue;
      const simsensor::UserState* gt = w.findUser(UserId(person));
      if (!gt) continue;
      auto last = lastMatch.find(user);
      // Compares with the last frame in which this user had a scored skeleton, so a swap that
      // happens during a gap is still counted when tracking resumes.
      if (last != lastMatch.end() && last->second != person) ++fig.identitySwaps;
      lastMatch[user] = person;
      trackedPerson[person] = true;
      // Counted once per person: a start in frame 30 and a first scored skeleton in frame 75 give
      // 45 frames.
      if (!startCounted[person] && startFrame.count(person)) {
        startCounted[person] = true;
        fig.poseToTracked.push_back(int(frame - startFrame[person]));
      }
      for (int j = 1; j <= 24; ++j) {
        const auto& t = gt->truth[j - 1].position;
        const auto& p = (*sk)[j - 1].position;
        const double d[3] = {p.x - t[0], p.y - t[1], p.z - t[2]};
        fig.perJoint[j - 1].add(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
        // The offset in the person's own frame: columns of the truth's chest
        // (upper body) or pelvis (legs) orientation.
        const float* axes = gt->truth[j >= 17 ? 3 : 2].orientation;
        SkeletonFigures::Bias& b = fig.bias[j - 1];
        // The axes are the columns of a matrix stored by rows, so axis a has elements a, 3 + a and
        // 6 + a, and the dot product gives the offset along it. The signed sum over count keeps a
        // steady bias, while random errors cancel.
        for (int a = 0; a < 3; ++a) b.sum[a] += d[0] * axes[a] + d[1] * axes[3 + a] + d[2] * axes[6 + a];
        ++b.count;
        // Rotation angle of estimate^T * truth.
        const float* re = (*sk)[j - 1].orientation;
        const float* rt = gt->truth[j - 1].orientation;
        double trace = 0;
        // The sum of the products of matching elements is the trace of estimate^T * truth, without
        // multiplying the matrices.
        for (int k = 0; k < 9; ++k) trace += double(re[k]) * rt[k];
        // The trace is 1 + 2 cos(angle): 3 gives 0 degrees, 1 gives 90 and -1 gives 180. The clamp
        // keeps rounding from pushing acos outside its range, which would give NaN.
        fig.orientationDeg[j - 1].add(std::acos(std::clamp((trace - 1) / 2, -1.0, 1.0)) * 180 / 3.14159265358979);
      }
      static const bool perFrame = std::getenv("SKELCAST_EVAL_FRAMES") != nullptr;
      double frameSum = 0;
      for (int j : kMainJoints) {
        const auto& t = gt->truth[j - 1].position;
        const auto& p = (*sk)[j - 1].position;
        const double e = std::sqrt(double(p.x - t[0]) * (p.x - t[0]) + double(p.y - t[1]) * (p.y - t[1]) +
                                   double(p.z - t[2]) * (p.z - t[2]));
        fig.main15.add(e);
        frameSum += e;
        // More than 100 mm off opens or extends a spell. The entry in offNow keeps it open past
        // closeSpells() below; one frame at 100 or less ends it.
        if (e > 100) {
          extendSpell(person, j, e, *gt);
          offNow[{person, j}] = true;
        }
        if (j == 9 || j == 15) fig.hands.add(e);
        if (j == 20 || j == 24) fig.feet.add(e);
      }
      if (perFrame) std::fprintf(stderr, "frame %lld person %d error %.0f mm\n", (long long)frame, person, frameSum / 15);
    }
    closeSpells(false, offNow);
    // A person leaving the view is not trackable once only a sliver shows
    // (500 ground-truth pixels, as the users report counts them).
    std::map<int, int> truthPixels;
    const uint16_t* tl = w.labelMap();
    // Looks at every fourth pixel and adds 4 for each hit, so the count is an estimate: 500 pixels
    // means 125 hits.
    for (size_t i = 0; i < size_t(simsensor::kDepthWidth) * simsensor::kDepthHeight; i += 4)
      if (tl[i]) truthPixels[tl[i]] += 4;
    for (const simsensor::UserState& u : w.users()) {
      if (truthPixels[u.id] < 500) continue;
      auto c = calibratedFrom.find(u.id);
      // Frames before the first good calibration are left out, so trackedFrames / trackableFrames
      // measures how well tracking holds, not how fast it starts.
      if (c == calibratedFrom.end() || frame < c->second) continue;
      ++fig.trackableFrames;
      fig.trackedFrames += trackedPerson.count(u.id);
    }
  }
};

SkeletonEval::SkeletonEval(const EvalOptions& options) : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where Impl is complete, because destroying it needs the full type.
SkeletonEval::~SkeletonEval() = default;
bool SkeletonEval::step() { return impl_->step(); }
const SkeletonFigures& SkeletonEval::figures() const { return impl_->fig; }
skeltrack::BodyTracker& SkeletonEval::tracker() { return impl_->body; }
// The events of the last step only; the next step() clears this vector, so copy what must be kept.
const std::vector<BodyEvent>& SkeletonEval::lastEvents() const { return impl_->events; }
int64_t SkeletonEval::frame() const { return impl_->frame; }
bool SkeletonEval::truthPosition(int person, int joint, skeltrack::Vec3* out) const {
  // Before the first step there is no current frame to ask the world for. On false, out is left
  // unchanged.
  if (impl_->frame < 0) return false;
  const simsensor::UserState* u = impl_->truth.at(impl_->frame).findUser(UserId(person));
  if (!u || joint < 1 || joint > 24) return false;
  const float* p = u->truth[joint - 1].position;
  *out = {p[0], p[1], p[2]};
  return true;
}
const std::vector<UserBlob>& SkeletonEval::users() const { return impl_->blobs; }
const std::vector<PersonDims>& SkeletonEval::calibrations() const { return impl_->calibrations; }
// Returns 0 both for a user not seen in this frame and for one whose pixels match no person.
int SkeletonEval::matchedPerson(UserId user) const {
  auto it = impl_->match.find(user);
  return it == impl_->match.end() ? 0 : it->second;
}

}  // namespace skeleval
