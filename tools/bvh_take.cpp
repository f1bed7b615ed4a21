#include "tools/bvh_take.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace Bvh {

const char* const kBodyJointNames[kBodyJoints] = {
    "Head", "Neck", "Torso", "ShoulderLf", "ElbowLf", "HandLf", "ShoulderRt", "ElbowRt", "HandRt",
    "HipLf", "KneeLf", "FootLf", "HipRt", "KneeRt", "FootRt",
};

const char* const kBvhJointNames[kBvhJoints] = {
    "Hips",      "Spine",        "Neck",      "Head",       "LeftArm",  "LeftForeArm", "LeftHand",  "RightArm",
    "RightForeArm", "RightHand", "LeftUpLeg", "LeftLeg",    "LeftFoot", "RightUpLeg",  "RightLeg",  "RightFoot",
};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegrees = 180.0 / kPi;
// An orientation from the stream is believed when it points the bone within
// this angle of where the positions say it goes; otherwise (a middleware that
// does not track that joint's orientation, a glitch) the twist comes from the
// parent. End joints have no bone of their own to check, so they get more room.
constexpr double kTrustChain = 30.0 / kDegrees;  // radians
constexpr double kTrustEnd = 45.0 / kDegrees;    // radians
// End sites (the tips of head, hands and feet), in millimetres in the joint's frame.
constexpr double kHeadTop = 100, kHandTip = 80, kToe = 120;  // mm

struct Vec {
  double x = 0, y = 0, z = 0;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double length(Vec a) { return std::sqrt(dot(a, a)); }
bool normalize(Vec& a) {
  const double l = length(a);
  if (!(l > 1e-9)) return false;
  a = (1.0 / l) * a;
  return true;
}

// Rotation matrix, m[row][col]; its columns are the frame's axes in world.
struct Mat {
  double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
};
Vec operator*(const Mat& r, Vec v) {
  return {r.m[0][0] * v.x + r.m[0][1] * v.y + r.m[0][2] * v.z, r.m[1][0] * v.x + r.m[1][1] * v.y + r.m[1][2] * v.z,
          r.m[2][0] * v.x + r.m[2][1] * v.y + r.m[2][2] * v.z};
}
Mat operator*(const Mat& a, const Mat& b) {
  Mat c;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
  return c;
}
Mat transpose(const Mat& a) {
  Mat t;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t.m[i][j] = a.m[j][i];
  return t;
}
Mat fromColumns(Vec x, Vec y, Vec z) {
  Mat r;
  const Vec c[3] = {x, y, z};
  for (int j = 0; j < 3; ++j) {
    r.m[0][j] = c[j].x;
    r.m[1][j] = c[j].y;
    r.m[2][j] = c[j].z;
  }
  return r;
}
Mat fromQuaternion(const float q[4]) {
  double w = q[0], x = q[1], y = q[2], z = q[3];
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  if (!(n > 1e-9)) return Mat{};
  w /= n, x /= n, y /= n, z /= n;
  Mat r;
  r.m[0][0] = 1 - 2 * (y * y + z * z), r.m[0][1] = 2 * (x * y - w * z), r.m[0][2] = 2 * (x * z + w * y);
  r.m[1][0] = 2 * (x * y + w * z), r.m[1][1] = 1 - 2 * (x * x + z * z), r.m[1][2] = 2 * (y * z - w * x);
  r.m[2][0] = 2 * (x * z - w * y), r.m[2][1] = 2 * (y * z + w * x), r.m[2][2] = 1 - 2 * (x * x + y * y);
  return r;
}
// The smallest rotation that turns unit vector a into unit vector b.
Mat rotationBetween(Vec a, Vec b) {
  Vec axis = cross(a, b);
  const double s = length(axis), c = dot(a, b);
  if (s < 1e-12) {
    if (c > 0) return Mat{};
    // Opposite: half a turn about any axis perpendicular to a.
    axis = cross(a, std::fabs(a.x) < 0.9 ? Vec{1, 0, 0} : Vec{0, 1, 0});
    normalize(axis);
  } else {
    axis = (1.0 / s) * axis;
  }
  const double angle = std::atan2(s, c), sn = std::sin(angle), cs = std::cos(angle), t = 1 - cs;
  const double x = axis.x, y = axis.y, z = axis.z;
  Mat r;
  r.m[0][0] = t * x * x + cs, r.m[0][1] = t * x * y - sn * z, r.m[0][2] = t * x * z + sn * y;
  r.m[1][0] = t * x * y + sn * z, r.m[1][1] = t * y * y + cs, r.m[1][2] = t * y * z - sn * x;
  r.m[2][0] = t * x * z - sn * y, r.m[2][1] = t * y * z + sn * x, r.m[2][2] = t * z * z + cs;
  return r;
}
double angleBetween(Vec a, Vec b) { return std::atan2(length(cross(a, b)), dot(a, b)); }

// R = Rz(a) Rx(b) Ry(c), the order of the channels "Zrotation Xrotation Yrotation".
void toEulerZXY(const Mat& r, double& a, double& b, double& c) {
  const double sb = std::clamp(r.m[2][1], -1.0, 1.0);
  b = std::asin(sb);
  if (std::fabs(sb) < 0.999999) {
    a = std::atan2(-r.m[0][1], r.m[1][1]);
    c = std::atan2(-r.m[2][0], r.m[2][2]);
  } else {  // gimbal lock: only a + c or a - c is defined; put it all in a
    a = std::atan2(r.m[1][0], r.m[0][0]);
    c = 0;
  }
}

// How each BVH joint gets its rotation and its offset.
enum class Kind { Root, Chest, Chain, End };
struct JointDef {
  int parent;      // BVH index, -1 for the root
  int source;      // body joint at this joint's position; -1: the mid-hip point
  Kind kind;
  Vec restDir;     // Chain: direction to the child in the rest pose; End: the axis checked against the bone
  int child;       // Chain: the BVH child the bone points at
  Vec endSite;     // End: the tip in the joint's frame, mm
};

const JointDef kJoints[kBvhJoints] = {
    {-1, -1, Kind::Root, {}, -1, {}},                                // Hips
    {0, kTorso, Kind::Chest, {}, -1, {}},                            // Spine
    {1, kNeck, Kind::Chain, {0, 1, 0}, 3, {}},                       // Neck
    {2, kHead, Kind::End, {0, 1, 0}, -1, {0, kHeadTop, 0}},          // Head
    {1, kShoulderLf, Kind::Chain, {-1, 0, 0}, 5, {}},                // LeftArm
    {4, kElbowLf, Kind::Chain, {-1, 0, 0}, 6, {}},                   // LeftForeArm
    {5, kHandLf, Kind::End, {-1, 0, 0}, -1, {-kHandTip, 0, 0}},      // LeftHand
    {1, kShoulderRt, Kind::Chain, {1, 0, 0}, 8, {}},                 // RightArm
    {7, kElbowRt, Kind::Chain, {1, 0, 0}, 9, {}},                    // RightForeArm
    {8, kHandRt, Kind::End, {1, 0, 0}, -1, {kHandTip, 0, 0}},        // RightHand
    {0, kHipLf, Kind::Chain, {0, -1, 0}, 11, {}},                    // LeftUpLeg
    {10, kKneeLf, Kind::Chain, {0, -1, 0}, 12, {}},                  // LeftLeg
    {11, kFootLf, Kind::End, {0, -1, 0}, -1, {0, 0, -kToe}},         // LeftFoot
    {0, kHipRt, Kind::Chain, {0, -1, 0}, 14, {}},                    // RightUpLeg
    {13, kKneeRt, Kind::Chain, {0, -1, 0}, 15, {}},                  // RightLeg
    {14, kFootRt, Kind::End, {0, -1, 0}, -1, {0, 0, -kToe}},         // RightFoot
};

Vec at(const BodyPose& pose, int joint) {
  return {pose.position[joint][0], pose.position[joint][1], pose.position[joint][2]};
}

// World positions (mm) of the 16 BVH joints: the body joints, Hips between the hips.
std::array<Vec, kBvhJoints> positionsOf(const BodyPose& pose) {
  std::array<Vec, kBvhJoints> p;
  for (int i = 0; i < kBvhJoints; ++i)
    p[i] = kJoints[i].source >= 0 ? at(pose, kJoints[i].source) : 0.5 * (at(pose, kHipLf) + at(pose, kHipRt));
  return p;
}

// A frame from an "up" bone and a left-to-right line across the body: y along
// the bone, x towards the person's right, z to their back.
Mat bodyFrame(Vec up, Vec leftToRight, const Mat& fallback) {
  if (!normalize(up)) return fallback;
  Vec right = leftToRight - dot(leftToRight, up) * up;
  if (!normalize(right)) return fallback;
  return fromColumns(right, up, cross(right, up));
}

// World rotations of the hips and the chest, from positions alone.
void trunkFrames(const std::array<Vec, kBvhJoints>& p, Mat& hips, Mat& chest) {
  hips = bodyFrame(p[1] - p[0], p[13] - p[10], Mat{});
  chest = bodyFrame(p[2] - p[1], p[7] - p[4], hips);
}

// World rotations of all joints of one frame.
std::array<Mat, kBvhJoints> worldRotations(const BodyPose& pose) {
  const auto p = positionsOf(pose);
  std::array<Mat, kBvhJoints> w;
  trunkFrames(p, w[0], w[1]);
  for (int i = 2; i < kBvhJoints; ++i) {
    const JointDef& d = kJoints[i];
    const Mat& parent = w[static_cast<size_t>(d.parent)];
    const Mat stream = fromQuaternion(pose.quaternion[d.source]);
    if (d.kind == Kind::Chain) {
      Vec bone = p[static_cast<size_t>(d.child)] - p[i];
      if (!normalize(bone)) {
        w[i] = parent;
        continue;
      }
      const Vec streamDir = stream * d.restDir;
      // The stream's orientation, turned just enough to point the bone at the
      // child's position; or, when it cannot be believed, the parent's frame
      // turned the same way (the twist then follows the parent).
      const Mat& base = angleBetween(streamDir, bone) < kTrustChain ? stream : parent;
      w[i] = rotationBetween(base * d.restDir, bone) * base;
    } else {  // End: no child position to point at
      Vec bone = p[i] - p[static_cast<size_t>(d.parent)];
      w[i] = normalize(bone) && angleBetween(stream * d.restDir, bone) < kTrustEnd ? stream : parent;
    }
  }
  return w;
}

double median(std::vector<float>& values) {
  if (values.empty()) return 0;
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

double scaleOf(Units units) {
  switch (units) {
    case Units::Millimetres: return 1.0;
    case Units::Centimetres: return 0.1;
    case Units::Metres: return 0.001;
  }
  return 0.1;
}

}  // namespace

bool isEmpty(const BodyPose& pose) {
  for (const auto& p : pose.position)
    if (p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f) return true;
  return false;
}

bool parseUnits(const std::string& text, Units& units) {
  if (text == "mm") units = Units::Millimetres;
  else if (text == "cm") units = Units::Centimetres;
  else if (text == "m") units = Units::Metres;
  else return false;
  return true;
}

void BvhTake::addFrame(const BodyPose& pose) {
  if (!isEmpty(pose)) frames_.push_back(pose);
  else holdFrame();
}

void BvhTake::holdFrame() {
  if (frames_.empty()) return;  // the take starts with the first person
  frames_.push_back(frames_.back());
  ++held_;
}

bool BvhTake::write(const std::string& path, Units units, std::string& error) const {
  if (frames_.empty()) {
    error = "no frame with someone in the slot; nothing written";
    return false;
  }
  // Written next to the target and renamed at the end, so an existing take is
  // never left half overwritten.
  const std::string temporary = path + ".part";
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(temporary.c_str(), "w"));
  if (!out) {
    error = "open " + temporary + ": " + std::strerror(errno);
    return false;
  }
  if (!write(out.get(), units, error)) {
    out.reset();
    std::remove(temporary.c_str());
    return false;
  }
  const bool flushed = std::fflush(out.get()) == 0 && !std::ferror(out.get());
  const int flushError = errno;
  if (std::fclose(out.release()) != 0 || !flushed) {
    error = "write " + temporary + ": " + std::strerror(flushed ? errno : flushError);
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "rename " + temporary + " to " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool BvhTake::write(std::FILE* out, Units units, std::string& error) const {
  if (frames_.empty()) {
    error = "no frame with someone in the slot; nothing written";
    return false;
  }
  const double scale = scaleOf(units);

  // Offsets, in the parent's frame (mm): the chest and hip branches as the
  // median vector seen from the parent, the limb and neck bones as the median
  // length along their rest direction.
  Vec offset[kBvhJoints];
  {
    std::vector<float> samples[kBvhJoints][3];
    for (int i = 1; i < kBvhJoints; ++i)
      for (int k = 0; k < (kJoints[i].parent <= 1 ? 3 : 1); ++k) samples[i][k].reserve(frames_.size());
    for (const BodyPose& pose : frames_) {
      const auto p = positionsOf(pose);
      Mat hips, chest;
      trunkFrames(p, hips, chest);
      for (int i = 1; i < kBvhJoints; ++i) {
        const JointDef& d = kJoints[i];
        const Vec bone = p[i] - p[static_cast<size_t>(d.parent)];
        if (d.parent == 0 || d.parent == 1) {
          const Vec local = transpose(d.parent == 0 ? hips : chest) * bone;
          samples[i][0].push_back(static_cast<float>(local.x));
          samples[i][1].push_back(static_cast<float>(local.y));
          samples[i][2].push_back(static_cast<float>(local.z));
        } else {
          samples[i][0].push_back(static_cast<float>(length(bone)));
        }
      }
    }
    for (int i = 1; i < kBvhJoints; ++i) {
      const JointDef& d = kJoints[i];
      if (d.parent == 0 || d.parent == 1)
        offset[i] = {median(samples[i][0]), median(samples[i][1]), median(samples[i][2])};
      else
        offset[i] = median(samples[i][0]) * kJoints[d.parent].restDir;
    }
  }

  // Hierarchy, depth first (the joint table is in that order).
  std::fprintf(out, "HIERARCHY\n");
  int depth = 0;
  auto indent = [&](int level) {
    for (int k = 0; k < level; ++k) std::fputs("  ", out);
  };
  for (int i = 0; i < kBvhJoints; ++i) {
    const JointDef& d = kJoints[i];
    // Close the joints this one is not inside of.
    int parentDepth = 0;
    for (int a = d.parent; a >= 0; a = kJoints[a].parent) ++parentDepth;
    while (depth > parentDepth) {
      --depth;
      indent(depth);
      std::fputs("}\n", out);
    }
    indent(depth);
    std::fprintf(out, "%s %s\n", i == 0 ? "ROOT" : "JOINT", kBvhJointNames[i]);
    indent(depth);
    std::fputs("{\n", out);
    indent(depth + 1);
    std::fprintf(out, "OFFSET %.4f %.4f %.4f\n", scale * offset[i].x, scale * offset[i].y, scale * offset[i].z);
    indent(depth + 1);
    std::fputs(i == 0 ? "CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n"
                      : "CHANNELS 3 Zrotation Xrotation Yrotation\n",
               out);
    if (d.kind == Kind::End) {
      indent(depth + 1);
      std::fputs("End Site\n", out);
      indent(depth + 1);
      std::fputs("{\n", out);
      indent(depth + 2);
      std::fprintf(out, "OFFSET %.4f %.4f %.4f\n", scale * d.endSite.x, scale * d.endSite.y, scale * d.endSite.z);
      indent(depth + 1);
      std::fputs("}\n", out);
    }
    ++depth;
  }
  while (depth > 0) {
    --depth;
    indent(depth);
    std::fputs("}\n", out);
  }

  std::fprintf(out, "MOTION\nFrames: %zu\nFrame Time: %.7f\n", frames_.size(), kFrameTime);
  double previous[kBvhJoints][3] = {};
  bool first = true;
  for (const BodyPose& pose : frames_) {
    const auto p = positionsOf(pose);
    const auto w = worldRotations(pose);
    std::fprintf(out, "%.4f %.4f %.4f", scale * p[0].x, scale * p[0].y, scale * p[0].z);
    for (int i = 0; i < kBvhJoints; ++i) {
      const Mat local = i == 0 ? w[0] : transpose(w[static_cast<size_t>(kJoints[i].parent)]) * w[i];
      double angle[3];
      toEulerZXY(local, angle[0], angle[1], angle[2]);
      for (int k = 0; k < 3; ++k) {
        double degrees = angle[k] * kDegrees;
        // Stay within half a turn of the last frame, so tools that
        // interpolate between frames never swing the long way round.
        if (!first) degrees += 360.0 * std::round((previous[i][k] - degrees) / 360.0);
        previous[i][k] = degrees;
        std::fprintf(out, " %.4f", degrees);
      }
    }
    std::fputc('\n', out);
    first = false;
  }
  if (std::ferror(out)) {
    error = std::string("write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace Bvh
