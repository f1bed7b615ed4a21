// skelcastTrackReport: runs the tracking middleware on a take (a recorded
// dataset directory, or a simulated scene rendered in-process) and prints how
// its users compare with the ground truth: label-map IoU per person, identity
// swaps, time from fully entering to labelled, milliseconds per frame.
// Optionally writes a picture of one frame (labels tinted over depth, beside
// the ground truth).
//
//   skelcastTrackReport DATASET_DIR [options]      (written by skelcastSimRecord)
//   skelcastTrackReport --scene NAME [--frames N] [options]
//   options: --picture FILE.png [--picture-frame N] [--lost-timeout S]
//            --no-pose (calibrate without the pose) --smoothing F (0..1)
// Skeleton figures: mean error of the 15 main joints and the share within
// 100 mm, hands and feet apart, tracked share from calibration to leaving,
// identity swaps, frames from the pose (or entering) to tracked, CPU ms.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "middleware/body.h"
#include "middleware/users.h"
#include "track_report.h"

namespace trackreport {
namespace {

constexpr int kMinTruthPixels = 500;     // fewer ground-truth pixels: the person is a sliver, not scored
constexpr double kLabelledIou = 0.5;     // a person counts as labelled from this IoU on
constexpr int kFramesPerSecond = 30;

struct Options {
  std::string scene;
  std::string dataset;
  int frames = 0;               // 0: the whole take (in-process scenes: 300 frames, demo 900)
  std::string picture;
  int pictureFrame = -1;        // -1: the frame with the most people, earliest
  double lostTimeoutS = 2.0;
  bool needPose = true;         // skeletons: calibrate after the Psi pose (false: at once)
  float smoothing = 0;          // skeletons: OpenNI's smoothing factor 0..1
  bool spells = false;          // skeletons: list the spells of large error
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "skelcastTrackReport: %s\n"
               "usage: skelcastTrackReport DATASET_DIR | --scene NAME  [--frames N] [--picture FILE.png]\n"
               "                           [--picture-frame N] [--lost-timeout S] [--no-pose] [--smoothing F]\n"
               "                           [--spells]\n",
               why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--scene") o.scene = value();
    else if (a == "--frames") o.frames = std::atoi(value().c_str());
    else if (a == "--picture") o.picture = value();
    else if (a == "--picture-frame") o.pictureFrame = std::atoi(value().c_str());
    else if (a == "--lost-timeout") o.lostTimeoutS = std::atof(value().c_str());
    else if (a == "--no-pose") o.needPose = false;
    else if (a == "--smoothing") o.smoothing = float(std::atof(value().c_str()));
    else if (a == "--spells") o.spells = true;
    else if (a == "-h" || a == "--help") usage("help");
    else if (!a.empty() && a[0] != '-' && o.dataset.empty()) o.dataset = a;
    else usage(("unknown argument " + a).c_str());
  }
  if (o.scene.empty() == o.dataset.empty()) usage("give a dataset directory or --scene NAME");
  return o;
}

// ---------------------------------------------------------------------------
// Users figures.

struct PersonFrame {
  int frame;
  int person;
  int truthPixels;
  bool sideCut;       // touches the image's left or right border
  double iou;         // with the tracker user matched to it this frame (0 if none)
  skeltrack::UserId user;
};

class UserFigures {
 public:
  // Matches tracker users to ground-truth persons in this frame by overlap
  // (largest overlap first, one to one) and records each person's IoU.
  void addFrame(int frame, const TakeFrame& f, const uint16_t* labels) {
    const int w = f.depth.camera.width, h = f.depth.camera.height;
    std::map<int, int> truthCount, userCount;
    std::map<std::pair<int, int>, int> overlap;
    std::map<int, bool> side;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y) * w + x;
        const int t = f.truthLabels[i], u = labels[i];
        if (t) {
          ++truthCount[t];
          if (x == 0 || x == w - 1) side[t] = true;
        }
        if (u) ++userCount[u];
        if (t && u) ++overlap[{t, u}];
      }
    std::vector<std::pair<int, std::pair<int, int>>> pairs;
    for (const auto& o : overlap) pairs.push_back({o.second, o.first});
    std::sort(pairs.rbegin(), pairs.rend());
    std::map<int, int> userOf, personOf;
    for (const auto& p : pairs) {
      const int t = p.second.first, u = p.second.second;
      if (userOf.count(t) || personOf.count(u)) continue;
      userOf[t] = u;
      personOf[u] = t;
    }
    for (const auto& tc : truthCount) {
      PersonFrame r{frame, tc.first, tc.second, side[tc.first], 0, 0};
      if (userOf.count(tc.first)) {
        const int u = userOf[tc.first], ov = overlap[{tc.first, u}];
        r.iou = double(ov) / (tc.second + userCount[u] - ov);
        r.user = skeltrack::UserId(u);
      }
      records_.push_back(r);
    }
    for (const auto& uc : userCount)
      if (!personOf.count(uc.first)) ++unmatchedUserFrames_, phantoms_[uc.first] = true;
    ++frames_;
  }

  void addTime(double ms) { ms_.push_back(ms); }

  void print() const {
    std::map<int, std::vector<const PersonFrame*>> byPerson;
    for (const PersonFrame& r : records_) byPerson[r.person].push_back(&r);
    double iouSum = 0;
    long iouCount = 0;
    int swaps = 0, idChanges = 0;
    std::map<skeltrack::UserId, int> personOfUser;  // first person each tracker user was matched to
    std::printf("%-8s %8s %8s %10s %12s %s\n", "person", "frames", "IoU", "entered", "labelled", "users");
    for (const auto& bp : byPerson) {
      const auto& rs = bp.second;
      int maxPixels = 0;
      for (const PersonFrame* r : rs) maxPixels = std::max(maxPixels, r->truthPixels);
      // Fully entered: first frame in view without touching a side; a person
      // who never is counts from the first frame showing half of their largest extent.
      int entry = -1;
      for (const PersonFrame* r : rs)
        if (r->truthPixels >= kMinTruthPixels && !r->sideCut) { entry = r->frame; break; }
      if (entry < 0)
        for (const PersonFrame* r : rs)
          if (r->truthPixels * 2 >= maxPixels) { entry = r->frame; break; }
      int labelled = -1;
      for (const PersonFrame* r : rs)
        if (r->frame >= entry && r->iou >= kLabelledIou) { labelled = r->frame; break; }
      double sum = 0;
      long count = 0;
      std::string users;
      skeltrack::UserId last = 0;
      for (const PersonFrame* r : rs) {
        if (r->user && r->user != last) {
          users += (users.empty() ? "" : ",") + std::to_string(r->user);
          if (last) ++idChanges;
          auto it = personOfUser.find(r->user);
          if (it == personOfUser.end()) personOfUser[r->user] = bp.first;
          else if (it->second != bp.first) ++swaps;
          last = r->user;
        }
        // Scored once the person has been in view for the allowed 0.3 s.
        if (r->frame < entry + kFramesPerSecond * 3 / 10 || r->truthPixels < kMinTruthPixels) continue;
        sum += r->iou;
        ++count;
      }
      iouSum += sum;
      iouCount += count;
      char latency[32] = "never";
      if (labelled >= 0) std::snprintf(latency, sizeof latency, "+%d (%.2f s)", labelled - entry, double(labelled - entry) / kFramesPerSecond);
      std::printf("%-8d %8ld %8.3f %10d %12s %s\n", bp.first, count, count ? sum / count : 0.0, entry, latency,
                  users.empty() ? "-" : users.c_str());
    }
    std::vector<double> ms = ms_;
    std::sort(ms.begin(), ms.end());
    double mean = 0;
    for (double m : ms) mean += m;
    mean = ms.empty() ? 0 : mean / ms.size();
    std::printf("\nframes %d, persons %zu\n", frames_, byPerson.size());
    std::printf("mean IoU per person-frame: %.3f\n", iouCount ? iouSum / iouCount : 0.0);
    std::printf("identity swaps: %d (a tracker user moving to another person); id changes: %d\n", swaps, idChanges);
    std::printf("tracker users never matching a person: %zu (in %d user-frames)\n", phantoms_.size(), unmatchedUserFrames_);
    std::printf("CPU ms per frame (user stages): mean %.2f, median %.2f, 95%% %.2f\n", mean,
                ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms[ms.size() * 95 / 100]);
  }

 private:
  std::vector<PersonFrame> records_;
  std::vector<double> ms_;
  std::map<int, bool> phantoms_;
  int unmatchedUserFrames_ = 0;
  int frames_ = 0;
};

// ---------------------------------------------------------------------------
// Skeleton figures: the skeleton stages run on the user stages' output and are
// answered as skelcastServer answers them (pose -> calibrate -> track, retry
// on failure); each user is matched to the ground-truth person most of its
// pixels belong to, and its joints are compared with that person's.

double threadCpuMs();

// The 15 joints that trackers of this sensor class report (OpenNI ids).
constexpr int kMainJoints[15] = {1, 2, 3, 6, 7, 9, 12, 13, 15, 17, 18, 20, 21, 22, 24};
constexpr int kHands[2] = {9, 15}, kFeet[2] = {20, 24};
constexpr double kWithinMm = 100;  // a joint counts as correct within this distance

// The calibration pose read off ground-truth joints: elbows near shoulder
// height, out to the side, hands well above the elbows.
bool truthInPsi(const TruthPerson& p) {
  for (int side = 0; side < 2; ++side) {
    const skeltrack::Vec3& sh = p.joints[side ? 11 : 5];
    const skeltrack::Vec3& el = p.joints[side ? 12 : 6];
    const skeltrack::Vec3& ha = p.joints[side ? 14 : 8];
    if (std::fabs(el.y - sh.y) > 100 || std::fabs(el.x - sh.x) < 150 || ha.y - el.y < 150) return false;
  }
  return true;
}

class SkeletonFigures {
 public:
  SkeletonFigures(bool needPose, float smoothing, bool spells) : needPose_(needPose), spells_(spells) {
    body_.setSmoothing(smoothing);
    events_.reserve(64);
  }

  void addFrame(int frame, const TakeFrame& f, skeltrack::UserTracker& users) {
    // New users get what the server asks for; lost ones are forgotten.
    for (const skeltrack::UserBlob& b : users.users())
      if (std::find(known_.begin(), known_.end(), b.id) == known_.end()) {
        known_.push_back(b.id);
        if (needPose_) body_.startPoseDetection(b.id);
        else body_.requestCalibration(b.id, true);
      }
    const auto& alive = users.knownUsers();
    for (size_t i = 0; i < known_.size();) {
      if (std::find(alive.begin(), alive.end(), known_[i]) == alive.end()) {
        body_.userLost(known_[i]);
        known_.erase(known_.begin() + long(i));
      } else {
        ++i;
      }
    }

    events_.clear();
    const double t0 = threadCpuMs();
    body_.update(f.depth, users.labels(), users.users(), users.floor(), &events_, users.footPixels());
    body_.bodyOutlines(&outlines_);
    users.setBodyOutlines(outlines_);
    const double ms = threadCpuMs() - t0;

    // Users -> ground-truth persons by majority of pixels.
    std::map<skeltrack::UserId, int> person;
    const int w = f.depth.camera.width;
    for (const skeltrack::UserBlob& b : users.users()) {
      std::map<int, int> votes;
      for (int y = b.minY; y <= b.maxY; y += 2)
        for (int x = b.minX; x <= b.maxX; x += 2)
          if (users.labels()[size_t(y) * w + x] == b.id && f.truthLabels[size_t(y) * w + x])
            ++votes[f.truthLabels[size_t(y) * w + x]];
      int best = 0, bestVotes = 0;
      for (const auto& [p, v] : votes)
        if (v > bestVotes) best = p, bestVotes = v;
      person[b.id] = best;
    }

    for (const skeltrack::BodyEvent& e : events_) {
      if (e.kind == skeltrack::BodyEvent::PoseDetected) {
        body_.stopPoseDetection(e.user);
        body_.requestCalibration(e.user, true);
      } else if (e.kind == skeltrack::BodyEvent::CalibrationEnd) {
        if (e.calibrationStatus == skeltrack::CalibrationStatus::Ok) {
          body_.startTracking(e.user);
          const int p = person.count(e.user) ? person[e.user] : 0;
          if (p && !calibratedFrom_.count(p)) calibratedFrom_[p] = frame + 1;
        } else if (needPose_) {
          body_.startPoseDetection(e.user);
        } else {
          body_.requestCalibration(e.user, true);
        }
      }
    }

    bool anyTracked = false;
    std::map<int, bool> trackedPerson;
    for (const auto& [user, p] : person) {
      const skeltrack::SkeletonEstimate* sk = body_.skeleton(user);
      const TruthPerson* truth = nullptr;
      for (const TruthPerson& t : f.truth)
        if (t.person == p) truth = &t;
      if (!sk || !truth) continue;
      // A skeleton that claims no joint (all confidences 0: the person is out
      // of view or only a sliver shows) is not a tracked frame: its frame
      // counts against "tracked" if the person is trackable, and its stale
      // positions are not scored.
      if (std::none_of(sk->begin(), sk->end(), [](const auto& j) { return j.positionConfidence > 0; })) continue;
      anyTracked = true;
      auto last = lastPerson_.find(user);
      if (last != lastPerson_.end() && last->second != p) ++swaps_;
      lastPerson_[user] = p;
      trackedPerson[p] = true;
      if (startFrame_.count(p) && !startDelay_.count(p)) startDelay_[p] = frame - startFrame_[p];
      auto err = [&](int joint) {
        const skeltrack::Vec3 a = (*sk)[size_t(joint - 1)].position, b = truth->joints[joint - 1];
        return std::sqrt(double(a.x - b.x) * (a.x - b.x) + double(a.y - b.y) * (a.y - b.y) +
                         double(a.z - b.z) * (a.z - b.z));
      };
      double frameSum = 0;
      for (int j : kMainJoints) {
        main_.add(err(j));
        frameSum += err(j);
      }
      if (spells_) addToSpell(frame, p, frameSum / 15);
      for (int j : kHands) hands_.add(err(j));
      for (int j : kFeet) feet_.add(err(j));
    }
    // Ground-truth pixels per person: a person leaving the view is not
    // trackable once only a sliver of them shows.
    const size_t n = size_t(w) * f.depth.camera.height;
    std::map<int, int> truthPixels;
    for (size_t i = 0; i < n; i += 4)
      if (f.truthLabels[i]) truthPixels[f.truthLabels[i]] += 4;
    for (const TruthPerson& t : f.truth) {
      const bool visible = std::any_of(person.begin(), person.end(), [&](const auto& m) { return m.second == t.person; });
      if (truthPixels[t.person] < kMinTruthPixels) continue;
      if (!startFrame_.count(t.person) && visible && (!needPose_ || truthInPsi(t))) startFrame_[t.person] = frame;
      auto c = calibratedFrom_.find(t.person);
      if (c == calibratedFrom_.end() || frame < c->second) continue;
      ++trackable_;
      tracked_ += trackedPerson.count(t.person);
      if (spells_) addToUntracked(frame, t.person, trackedPerson.count(t.person) > 0, truthPixels[t.person]);
    }
    if (anyTracked) {
      msSum_ += ms;
      msMax_ = std::max(msMax_, ms);
      ++msFrames_;
    }
  }

  void print() const {
    std::printf("\nskeletons (%s):\n", needPose_ ? "pose needed" : "no pose");
    if (main_.count == 0) {
      std::printf("  no skeleton was tracked\n");
      return;
    }
    std::printf("  main 15 joints: %.1f mm mean error, %.1f%% within %.0f mm\n", main_.mean(),
                100 * main_.within(), kWithinMm);
    std::printf("  hands: %.1f mm mean, %.1f%% within %.0f mm; feet: %.1f mm mean, %.1f%% within %.0f mm\n",
                hands_.mean(), 100 * hands_.within(), kWithinMm, feet_.mean(), 100 * feet_.within(), kWithinMm);
    std::printf("  tracked: %.1f%% of %ld person-frames from calibration to leaving; identity swaps: %d\n",
                trackable_ ? 100.0 * tracked_ / trackable_ : 0.0, trackable_, swaps_);
    std::printf("  start (%s to tracked), frames:", needPose_ ? "pose held" : "entering");
    for (const auto& [p, d] : startDelay_) std::printf(" person %d: %d", p, d);
    for (const auto& [p, s] : startFrame_)
      if (!startDelay_.count(p)) std::printf(" person %d: never", p);
    std::printf("\n  skeleton stages: %.2f ms per frame mean, %.2f ms max (CPU, frames with a skeleton)\n",
                msFrames_ ? msSum_ / msFrames_ : 0.0, msMax_);
    if (!spells_) return;
    std::printf("  spells of the 15 joints' mean error above %.0f mm (person: frames, worst):\n", kWithinMm);
    for (const Spell& sp : closedSpells_)
      std::printf("    person %d: %d-%d, %.0f mm\n", sp.person, sp.first, sp.last, sp.worstMm);
    for (const auto& [p, sp] : openSpells_)
      std::printf("    person %d: %d-%d, %.0f mm\n", sp.person, sp.first, sp.last, sp.worstMm);
    std::printf("  trackable frames not tracked (person: frames, ground-truth pixels in view at most):\n");
    for (const Spell& sp : closedUntracked_)
      std::printf("    person %d: %d-%d, %.0f px\n", sp.person, sp.first, sp.last, sp.worstMm);
    for (const auto& [p, sp] : openUntracked_)
      std::printf("    person %d: %d-%d, %.0f px\n", sp.person, sp.first, sp.last, sp.worstMm);
  }

 private:
  struct Errors {
    double sum = 0;
    long count = 0, within100 = 0;
    void add(double e) {
      sum += e;
      ++count;
      within100 += e <= kWithinMm;
    }
    double mean() const { return count ? sum / count : 0; }
    double within() const { return count ? double(within100) / count : 0; }
  };
  // Consecutive frames of one person whose mean error of the 15 joints is
  // above kWithinMm: where to look first.
  struct Spell {
    int person, first, last;
    double worstMm;
  };
  void addToSpell(int frame, int person, double meanMm) {
    auto open = openSpells_.find(person);
    if (open != openSpells_.end() && open->second.last + 1 < frame) {
      closedSpells_.push_back(open->second);
      openSpells_.erase(open);
      open = openSpells_.end();
    }
    if (meanMm <= kWithinMm) return;
    if (open == openSpells_.end()) open = openSpells_.emplace(person, Spell{person, frame, frame, 0}).first;
    open->second.last = frame;
    open->second.worstMm = std::max(open->second.worstMm, meanMm);
  }

  // Runs of trackable frames without a skeleton, with the most pixels the
  // person showed in them (held in worstMm): why "tracked" is short.
  void addToUntracked(int frame, int person, bool tracked, int pixels) {
    auto open = openUntracked_.find(person);
    if (open != openUntracked_.end() && (tracked || open->second.last + 1 < frame)) {
      closedUntracked_.push_back(open->second);
      openUntracked_.erase(open);
      open = openUntracked_.end();
    }
    if (tracked) return;
    if (open == openUntracked_.end()) open = openUntracked_.emplace(person, Spell{person, frame, frame, 0}).first;
    open->second.last = frame;
    open->second.worstMm = std::max(open->second.worstMm, double(pixels));
  }

  skeltrack::BodyTracker body_;
  bool needPose_;
  bool spells_;
  std::map<int, Spell> openSpells_;
  std::vector<Spell> closedSpells_;
  std::map<int, Spell> openUntracked_;
  std::vector<Spell> closedUntracked_;
  std::vector<skeltrack::BodyEvent> events_;
  std::vector<skeltrack::BodyOutline> outlines_;
  std::vector<skeltrack::UserId> known_;
  std::map<skeltrack::UserId, int> lastPerson_;
  std::map<int, int> calibratedFrom_, startFrame_, startDelay_;
  Errors main_, hands_, feet_;
  long trackable_ = 0, tracked_ = 0;
  int swaps_ = 0;
  double msSum_ = 0, msMax_ = 0;
  long msFrames_ = 0;
};

// ---------------------------------------------------------------------------
// The picture: depth in grey, users tinted; tracker left, ground truth right.

void tint(const TakeFrame& f, const uint16_t* labels, int xOffset, int stride, std::vector<uint8_t>* rgb) {
  static const uint8_t palette[][3] = {{230, 60, 60}, {60, 160, 230}, {80, 200, 80}, {240, 190, 40},
                                       {190, 90, 220}, {40, 200, 190}, {240, 130, 40}, {160, 160, 240}};
  const int w = f.depth.camera.width, h = f.depth.camera.height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const uint16_t z = f.depth.depth[i];
      const int grey = z ? 255 - std::min(255, int(z) * 200 / 5000) : 0;
      uint8_t* px = &(*rgb)[(size_t(y) * stride + xOffset + x) * 3];
      px[0] = px[1] = px[2] = uint8_t(grey);
      if (labels[i]) {
        const uint8_t* c = palette[(labels[i] - 1) % 8];
        for (int k = 0; k < 3; ++k) px[k] = uint8_t((px[k] * 2 + c[k] * 3) / 5);
      }
    }
}

void writePicture(const std::string& path, const TakeFrame& f, const uint16_t* labels) {
  const int w = f.depth.camera.width, h = f.depth.camera.height, gap = 8, stride = 2 * w + gap;
  std::vector<uint8_t> rgb(size_t(stride) * h * 3, 255);
  tint(f, labels, 0, stride, &rgb);
  tint(f, f.truthLabels, w + gap, stride, &rgb);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = uint32_t(stride);
  image.height = uint32_t(h);
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), stride * 3, nullptr))
    throw std::runtime_error("png_image_write_to_file " + path + ": " + image.message);
  std::printf("picture: %s (frame %u: tracker left, ground truth right)\n", path.c_str(), f.depth.frameId);
}

double threadCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

int run(const Options& o) {
  std::unique_ptr<Take> take;
  if (!o.scene.empty()) take = openScene(o.scene, o.frames > 0 ? o.frames : (o.scene == "demo" ? 900 : 300));
  else take = openDataset(o.dataset, o.frames);

  skeltrack::UserTrackerConfig config;
  config.lostTimeoutS = o.lostTimeoutS;
  skeltrack::UserTracker tracker(config);
  UserFigures users;
  SkeletonFigures skeletons(o.needPose, o.smoothing, o.spells);
  std::vector<skeltrack::UserEvent> events;
  std::map<int, int> eventCounts;
  TakeFrame f;
  // The picture frame: the requested one, else the first with the most people.
  std::vector<uint16_t> pictureDepth, pictureTruth, pictureLabels;
  TakeFrame picture;
  size_t picturePeople = 0;
  for (int frame = 0; take->next(&f); ++frame) {
    events.clear();
    // CPU time of this thread: on a shared machine wall time measures the neighbours.
    const double t0 = threadCpuMs();
    tracker.update(f.depth, &events);
    users.addTime(threadCpuMs() - t0);
    for (const skeltrack::UserEvent& e : events) ++eventCounts[e.kind];
    users.addFrame(frame, f, tracker.labels());
    skeletons.addFrame(frame, f, tracker);
    const bool wanted = o.pictureFrame >= 0 ? frame == o.pictureFrame : f.truth.size() > picturePeople;
    if (!o.picture.empty() && wanted) {
      const size_t n = size_t(f.depth.camera.width) * f.depth.camera.height;
      pictureDepth.assign(f.depth.depth, f.depth.depth + n);
      pictureTruth.assign(f.truthLabels, f.truthLabels + n);
      pictureLabels.assign(tracker.labels(), tracker.labels() + n);
      picture = f;
      picture.depth.depth = pictureDepth.data();
      picture.truthLabels = pictureTruth.data();
      picturePeople = f.truth.size();
    }
  }
  std::printf("%s\n\n", take->name().c_str());
  users.print();
  std::printf("events: new %d, exit %d, re-enter %d, lost %d\n", eventCounts[skeltrack::UserEvent::NewUser],
              eventCounts[skeltrack::UserEvent::Exit], eventCounts[skeltrack::UserEvent::ReEnter],
              eventCounts[skeltrack::UserEvent::LostUser]);
  skeletons.print();
  if (!o.picture.empty()) {
    if (pictureDepth.empty()) throw std::runtime_error("no frame for the picture");
    writePicture(o.picture, picture, pictureLabels.data());
  }
  return 0;
}

}  // namespace
}  // namespace trackreport

int main(int argc, char** argv) {
  try {
    return trackreport::run(trackreport::parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "skelcastTrackReport: %s\n", e.what());
    return 1;
  }
}
