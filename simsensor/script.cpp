// Scene scripts (rooms, people, keyframes) and the depth projection.
#include "script.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace simsensor {
namespace {

constexpr float kPi = 3.14159265358979f;
float rad(float degrees) { return degrees * kPi / 180.0f; }

// ---- scripts ---------------------------------------------------------------

Pose at(float x, float z, float yaw = 0) {
  Pose p;
  p.x = x;
  p.z = z;
  p.yaw = yaw;
  return p;
}
Pose psi(Pose p) {
  p.abduction[0] = p.abduction[1] = 90;
  p.elbow[0] = p.elbow[1] = 90;
  p.forward[0] = p.forward[1] = 0;
  return p;
}
Pose arms(Pose p, float abductionLf, float elbowLf, float abductionRt, float elbowRt, float forward = 0) {
  p.abduction[0] = abductionLf;
  p.elbow[0] = elbowLf;
  p.abduction[1] = abductionRt;
  p.elbow[1] = elbowRt;
  p.forward[0] = p.forward[1] = forward;
  return p;
}

Figure figure(float heightMm, Build build, Clothing clothing = Clothing::None) {
  Figure f;
  f.heightMm = heightMm;
  f.build = build;
  f.clothing = clothing;
  return f;
}

// One person standing at (x, z) holding Psi for frames [0, psiUntil), then arms down.
Person stander(float x, float z, int enter, int psiUntil) {
  Person p;
  p.enter = enter;
  p.keys = {{enter, psi(at(x, z))}, {psiUntil, psi(at(x, z))}, {psiUntil + 10, at(x, z)}};
  return p;
}

SceneScript demoScene() {
  SceneScript s;
  s.loopFrames = 900;  // 30 s; everybody has left before the loop starts again

  Person a;  // walks in from the left, calibrates, moves, leaves at 660
  a.enter = 0;
  a.exit = 660;
  a.keys = {
      {0, at(-2300, 2500)},
      {60, at(-300, 2500)},
      {70, psi(at(-300, 2500))},
      {150, psi(at(-300, 2500))},
      {165, at(-300, 2500)},
      // waves the right arm
      {180, arms(at(-300, 2500), 10, 10, 120, 30)},
      {195, arms(at(-300, 2500), 10, 10, 120, 70)},
      {210, arms(at(-300, 2500), 10, 10, 120, 30)},
      {225, arms(at(-300, 2500), 10, 10, 120, 70)},
      {240, at(-300, 2500)},
      // steps to the right and closer
      {300, at(300, 2200)},
      // turns to its left and back
      {330, at(300, 2200, 45)},
      {360, at(300, 2200, 45)},
      {390, at(300, 2200, 0)},
      // both arms forward, then out
      {420, arms(at(300, 2200), 10, 0, 10, 0, 90)},
      {450, arms(at(300, 2200), 90, 0, 90, 0)},
      {480, at(300, 2200)},
      {540, at(-200, 2300)},
      {600, at(-200, 2300)},
      {660, at(-2300, 2300)},
  };

  Person b;  // enters from the right at 300; slot 0 after a has left
  b.enter = 300;
  b.exit = 880;
  b.keys = {
      {300, at(2300, 3000)},
      {360, at(900, 3000)},
      {370, psi(at(900, 3000))},
      {450, psi(at(900, 3000))},
      {465, at(900, 3000)},
      {660, at(900, 3000)},
      {720, at(0, 2600)},
      {735, arms(at(0, 2600), 120, 40, 120, 40)},
      {750, arms(at(0, 2600), 120, 80, 120, 80)},
      {765, arms(at(0, 2600), 120, 40, 120, 40)},
      {780, at(0, 2600, -30)},
      {840, at(0, 2600)},
      {880, at(2400, 2600)},
  };

  Person c;  // third and fourth people: four in the room from 460 to 600
  c.enter = 440;
  c.exit = 600;
  c.keys = {{440, at(-2300, 3400)}, {500, at(-1100, 3400)}, {560, at(-1100, 3400)}, {600, at(-2500, 3400)}};

  Person d;
  d.enter = 460;
  d.exit = 610;
  d.keys = {{460, at(2400, 3500)}, {520, at(1400, 3500)}, {525, psi(at(1400, 3500))},
            {560, psi(at(1400, 3500))}, {570, at(1400, 3500)}, {610, at(2600, 3500)}};

  a.figure = figure(1780, Build::Average);
  b.figure = figure(1650, Build::Average, Clothing::Skirt);
  c.figure = figure(1900, Build::Heavy, Clothing::Coat);
  d.figure = figure(1580, Build::Average);
  s.people = {a, b, c, d};
  return s;
}

// ---- the motion vocabulary of the later scenes ---------------------------------

// Arms relaxed, legs straight, upright: the pose between moves.
Pose relaxed(Pose p) {
  Pose r = at(p.x, p.z, p.yaw);
  return r;
}
Pose wave(Pose p, int side, bool out) {
  p.abduction[side] = 125;
  p.elbow[side] = out ? 20 : 65;
  return p;
}
Pose reachForward(Pose p) {
  p = arms(p, 5, 5, 5, 5, 85);
  p.bend = 10;
  return p;
}
Pose reachUp(Pose p) { return arms(p, 10, 0, 10, 0, 170); }
Pose bent(Pose p, float degrees) {
  p.bend = degrees;
  p.forward[0] = p.forward[1] = 0.85f * degrees;  // arms hang towards the floor
  p.abduction[0] = p.abduction[1] = 5;
  p.elbow[0] = p.elbow[1] = 10;
  return p;
}
Pose squat(Pose p) {
  p.hipFlex[0] = p.hipFlex[1] = 105;
  p.knee[0] = p.knee[1] = 125;
  p.hipAbduction[0] = p.hipAbduction[1] = 12;
  p.bend = 30;
  p.feet = 1;
  return arms(p, 5, 10, 5, 10, 80);
}
Pose kick(Pose p, int side, bool extended) {
  p.hipFlex[side] = extended ? 75 : 55;
  p.knee[side] = extended ? 5 : 85;
  p.bend = -5;
  return arms(p, 30, 10, 30, 10);
}
// Seated: thighs level, shins upright, hands on the thighs. (x, z) is the
// mid-hip point, so a chair's seat goes there.
Pose seated(Pose p) {
  p.hipFlex[0] = p.hipFlex[1] = 90;
  p.knee[0] = p.knee[1] = 90;
  p.bend = -5;
  return arms(p, 5, 10, 5, 10, 40);
}
Pose movedTo(Pose p, float x, float z) {
  p.x = x;
  p.z = z;
  return p;
}
Pose turned(Pose p, float yaw) {
  p.yaw = yaw;
  return p;
}

// Builds a person's keyframes one move after the other.
class Moves {
 public:
  Moves(Person& person, int frame, Pose start) : person_(person), frame_(frame), last_(start) {
    person_.enter = frame;
    person_.smooth = true;
    person_.keys = {{frame, start}};
  }
  // To a pose within the given time (frames).
  Moves& to(int frames, const Pose& next) {
    frame_ += frames;
    last_ = next;
    person_.keys.push_back({frame_, next});
    return *this;
  }
  Moves& hold(int frames) { return to(frames, last_); }
  // Walks in a straight line at walking speed, keeping the current pose otherwise.
  Moves& walk(float x, float z) {
    const float mm = std::hypot(x - last_.x, z - last_.z);
    return to(std::max(10, int(std::lround(mm / kWalkMmPerFrame))), movedTo(relaxed(last_), x, z));
  }
  // Psi held for about two seconds, then the arms come down.
  Moves& psiHold() { return to(12, psi(relaxed(last_))).hold(kPsiFrames).to(12, relaxed(last_)); }
  Moves& leave() {
    person_.exit = frame_ + 1;
    return *this;
  }
  const Pose& last() const { return last_; }
  int frame() const { return frame_; }

 private:
  static constexpr float kWalkMmPerFrame = 30;  // 0.9 m/s on average (eased moves peak at 1.35 m/s)
  static constexpr int kPsiFrames = 60;          // 2 s
  Person& person_;
  int frame_;
  Pose last_;
};

// Half the view's width at a distance (mm): people beyond it are out of view.
float halfView(float zMm) { return zMm * std::tan(float(kHorizontalFov) / 2); }

// The room of the later scenes: side walls, a ceiling, a back wall at 5.2 m.
Room walledRoom() {
  Room r;
  r.backWallZ = 5200;
  r.sideWallX = 2600;
  r.ceilingY = 2600;
  return r;
}

SceneScript nearScene() {
  SceneScript s;
  s.room = walledRoom();
  s.room.mount.heightMm = 1100;
  Person p;
  p.figure = figure(1650, Build::Slim);
  Moves m(p, 0, at(-halfView(1700) - 500, 1700, -20));
  m.walk(0, 1700).to(10, at(0, 1700)).psiHold();
  m.walk(0, 1200).hold(10);
  m.to(12, wave(m.last(), 1, true)).to(10, wave(m.last(), 1, false)).to(10, wave(m.last(), 1, true))
      .to(10, wave(m.last(), 1, false)).to(12, relaxed(m.last()));
  m.to(20, reachForward(m.last())).hold(15).to(20, relaxed(m.last()));
  m.to(15, turned(m.last(), 45)).hold(10).to(15, turned(m.last(), 0));
  m.to(25, bent(m.last(), 40)).hold(10).to(25, relaxed(m.last()));
  m.walk(300, 1500).walk(halfView(1500) + 600, 1500).leave();
  s.people = {p};
  return s;
}

SceneScript farScene() {
  SceneScript s;
  s.room = walledRoom();
  Person p;
  p.figure = figure(1900, Build::Heavy, Clothing::Coat);
  Moves m(p, 0, at(halfView(4500) + 500, 4500, 20));
  m.walk(300, 4500).to(10, at(300, 4500)).psiHold();
  m.to(12, wave(m.last(), 0, true)).to(10, wave(m.last(), 0, false)).to(10, wave(m.last(), 0, true))
      .to(12, relaxed(m.last()));
  m.walk(-900, 4500).hold(10).to(20, reachUp(m.last())).hold(15).to(20, relaxed(m.last()));
  m.walk(-400, 3800).hold(15).walk(-halfView(3800) - 600, 3800).leave();
  s.people = {p};
  return s;
}

SceneScript edgeScene() {
  SceneScript s;
  s.room = walledRoom();
  Person p;
  p.figure = figure(1550, Build::Average, Clothing::Skirt);
  Moves m(p, 0, at(-halfView(2800) - 400, 2800, -20));
  m.walk(0, 2800).to(10, at(0, 2800)).psiHold();
  // Sideways to the right edge: about half of the body leaves the view.
  m.walk(halfView(2800), 2800).hold(20);
  m.to(12, wave(m.last(), 0, true)).to(10, wave(m.last(), 0, false)).to(12, relaxed(m.last())).hold(20);
  m.walk(0, 2600).walk(-halfView(2400) + 150, 2400).hold(30);
  m.to(20, reachForward(m.last())).hold(10).to(20, relaxed(m.last()));
  m.walk(-halfView(2400) - 500, 2400).leave();
  s.people = {p};
  return s;
}

SceneScript crossingScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1800, Build::Average);
  b.figure = figure(1680, Build::Slim, Clothing::Skirt);
  Moves ma(a, 0, at(-halfView(2200) - 400, 2200, -20));
  ma.walk(-800, 2200).to(10, at(-800, 2200)).psiHold();
  Moves mb(b, 30, at(halfView(3300) + 400, 3300, 20));
  mb.walk(900, 3300).to(10, at(900, 3300)).psiHold();
  // Both cross at frame 200: a passes in front of b and hides it for a moment.
  ma.to(200 - ma.frame(), ma.last());
  mb.to(200 - mb.frame(), mb.last());
  ma.walk(900, 2200).hold(10).to(20, turned(ma.last(), -60)).hold(10).to(20, turned(ma.last(), 0));
  mb.walk(-900, 3300).hold(10).walk(-700, 2600).hold(20);
  ma.walk(900, 3000).hold(10).walk(halfView(3000) + 500, 3000).leave();
  mb.to(15, wave(mb.last(), 1, true)).to(10, wave(mb.last(), 1, false)).to(12, relaxed(mb.last()));
  mb.walk(-halfView(2600) - 500, 2600).leave();
  s.people = {a, b};
  return s;
}

SceneScript seatedScene() {
  SceneScript s;
  s.room = walledRoom();
  Person p;
  p.figure = figure(1720, Build::Heavy);
  // A chair facing the sensor (seat under the seated mid-hip point) and a table to its left.
  const float seatX = 350, seatZ = 2700, seatTop = 0.245f * p.figure.heightMm;
  const float half = 220, leg = 25;
  auto box = [](float x0, float y0, float z0, float x1, float y1, float z1) { return Box{{x0, y0, z0}, {x1, y1, z1}}; };
  s.room.furniture = {
      box(seatX - half, seatTop - 40, seatZ - half, seatX + half, seatTop, seatZ + half),                 // seat
      box(seatX - half, seatTop, seatZ + half - 40, seatX + half, seatTop + 450, seatZ + half),           // back
      box(seatX - half, 0, seatZ - half, seatX - half + leg, seatTop - 40, seatZ - half + leg),           // legs
      box(seatX + half - leg, 0, seatZ - half, seatX + half, seatTop - 40, seatZ - half + leg),
      box(seatX - half, 0, seatZ + half - leg, seatX - half + leg, seatTop - 40, seatZ + half),
      box(seatX + half - leg, 0, seatZ + half - leg, seatX + half, seatTop - 40, seatZ + half),
      box(-1500, 710, 2300, -500, 740, 3100),                                                             // table top
      box(-1480, 0, 2320, -1440, 710, 2360), box(-560, 0, 2320, -520, 710, 2360),                        // table legs
      box(-1480, 0, 3040, -1440, 710, 3080), box(-560, 0, 3040, -520, 710, 3080),
  };
  Moves m(p, 0, at(halfView(2300) + 500, 2300, 20));
  m.walk(600, 2300).to(10, at(600, 2300)).psiHold();
  // Sits down on the chair: bends forward while the knees give, then sits upright.
  m.walk(seatX, seatZ - 250).to(10, at(seatX, seatZ - 250));
  Pose lowering = seated(at(seatX, seatZ - 120));
  lowering.hipFlex[0] = lowering.hipFlex[1] = 70;
  lowering.knee[0] = lowering.knee[1] = 70;
  lowering.bend = 35;
  m.to(25, lowering).to(20, seated(at(seatX, seatZ))).hold(90);
  m.to(20, reachForward(seated(at(seatX, seatZ)))).hold(15).to(20, seated(at(seatX, seatZ))).hold(30);
  m.to(20, lowering).to(25, at(seatX, seatZ - 250)).hold(10);
  m.walk(-300, 2000).hold(10).walk(-halfView(2000) - 500, 2000).leave();
  s.people = {p};
  return s;
}

SceneScript movesScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1780, Build::Average);
  b.figure = figure(1580, Build::Slim, Clothing::Skirt);
  Moves m(a, 0, at(-halfView(3200) - 400, 3200, -20));
  m.walk(0, 3200).to(10, at(0, 3200)).psiHold();
  m.walk(0, 2000).hold(10).walk(0, 3200).hold(10);   // toward the sensor and away
  m.walk(-900, 3200).hold(5).walk(900, 3200).hold(5).walk(0, 3000).hold(10);  // sideways
  m.to(12, wave(m.last(), 1, true)).to(10, wave(m.last(), 1, false)).to(10, wave(m.last(), 1, true))
      .to(10, wave(m.last(), 1, false)).to(12, relaxed(m.last()));
  m.to(20, reachForward(m.last())).hold(15).to(20, relaxed(m.last()));
  m.to(20, reachUp(m.last())).hold(15).to(20, relaxed(m.last()));
  m.to(30, bent(m.last(), 70)).hold(15).to(30, relaxed(m.last()));
  m.to(30, squat(m.last())).hold(20).to(30, relaxed(m.last()));
  m.to(25, turned(m.last(), 60)).hold(15).to(40, turned(m.last(), -60)).hold(15).to(25, turned(m.last(), 0));
  m.to(12, kick(m.last(), 1, false)).to(8, kick(m.last(), 1, true)).to(12, relaxed(m.last())).hold(10);
  m.to(12, kick(m.last(), 0, false)).to(8, kick(m.last(), 0, true)).to(12, relaxed(m.last())).hold(10);
  m.walk(halfView(3000) + 500, 3000).leave();

  // The second person comes in from the back once the first has left.
  Moves n(b, m.frame() + 10, at(-halfView(3800) - 400, 3800, -20));
  n.walk(-300, 3800).to(10, at(-300, 3800)).psiHold().walk(-300, 2800).hold(5);
  n.to(12, wave(n.last(), 0, true)).to(10, wave(n.last(), 0, false)).to(12, relaxed(n.last()));
  n.to(30, bent(n.last(), 60)).hold(10).to(30, relaxed(n.last()));
  n.to(30, squat(n.last())).hold(15).to(30, relaxed(n.last()));
  n.to(25, turned(n.last(), -45)).hold(10).to(25, turned(n.last(), 0));
  n.walk(-300, 4400).walk(halfView(4400) + 500, 4400).leave();
  s.people = {a, b};
  return s;
}

SceneScript tiltScene() {
  SceneScript s;
  s.room = walledRoom();
  s.room.mount.heightMm = 1800;
  s.room.mount.tiltDeg = 10;
  Person a, b;
  a.figure = figure(1850, Build::Heavy, Clothing::Coat);
  b.figure = figure(1600, Build::Average, Clothing::Skirt);
  Moves ma(a, 0, at(-halfView(2800) - 400, 2800, -20));
  ma.walk(-600, 2800).to(10, at(-600, 2800)).psiHold();
  Moves mb(b, 45, at(halfView(3400) + 400, 3400, 20));
  mb.walk(700, 3400).to(10, at(700, 3400)).psiHold();
  ma.walk(-600, 2000).hold(10).walk(-600, 3000).hold(10);
  ma.to(20, reachUp(ma.last())).hold(10).to(20, relaxed(ma.last()));
  mb.walk(200, 3800).hold(10).to(25, bent(mb.last(), 50)).hold(10).to(25, relaxed(mb.last()));
  mb.walk(900, 3000).hold(20);
  ma.walk(-halfView(3000) - 500, 3000).leave();
  mb.walk(halfView(3000) + 500, 3000).leave();
  s.people = {a, b};
  return s;
}

// One person holds Psi at 3.8 m while a second stands nearer, in front of the
// first one's right arm, then walks across in front of the whole body: the
// pose has to be found with one arm hidden by someone else.
SceneScript passScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1760, Build::Average);
  b.figure = figure(1700, Build::Slim);
  // B comes in from the right at 1.8 m and stops where A's right arm will be.
  Moves mb(b, 0, at(halfView(1800) + 400, 1800, 20));
  mb.walk(330, 1800).to(10, at(330, 1800));
  // A comes in from the left at 3.8 m, behind B's line, and holds Psi twice as long as usual.
  Moves ma(a, 10, at(-halfView(3800) - 400, 3800, -20));
  ma.walk(0, 3800).to(10, at(0, 3800)).to(12, psi(at(0, 3800))).hold(120);
  // B stays while A's pose begins, then crosses in front of A to the left and leaves.
  mb.to(ma.frame() - 40 - mb.frame(), mb.last());
  mb.walk(-400, 1800).hold(20).walk(-halfView(1800) - 500, 1800).leave();
  ma.to(12, at(0, 3800)).hold(20);
  ma.to(12, wave(ma.last(), 0, true)).to(10, wave(ma.last(), 0, false)).to(12, relaxed(ma.last()));
  ma.walk(halfView(3800) + 500, 3800).leave();
  s.people = {a, b};
  return s;
}

// A tall person close to the sensor, raising the hands soon after coming in:
// they leave the top of the view while the head stays in it.
SceneScript closeScene() {
  SceneScript s;
  s.room = walledRoom();
  Person p;
  p.figure = figure(1900, Build::Average);
  Moves m(p, 0, at(-halfView(2300) - 400, 2300, -20));
  m.walk(-900, 2300).to(10, at(-900, 2300)).psiHold();
  m.to(12, wave(m.last(), 1, true)).to(10, wave(m.last(), 1, false)).to(12, relaxed(m.last()));
  m.walk(400, 2600).hold(10).walk(halfView(2600) + 500, 2600).leave();
  s.people = {p};
  return s;
}

// Six people side by side across the view, every other one farther back
// (3.0 to 4.2 m) so that all stay in view with their arms down. The back row
// comes in first and holds Psi together; then the front row comes in, in
// front of them, and holds it, the middle one last (raised arms would hide a
// neighbour's). Nobody walks past someone walking beside them.
SceneScript sixScene() {
  SceneScript s;
  s.room = walledRoom();
  struct Spot {
    float x, z;
    int enter, psi;  // frames
    bool fromLeft;
    float height;
    Build build;
    Clothing clothing;
  };
  const Spot spots[6] = {
      {-353, 4200, 0, 90, true, 1880, Build::Heavy, Clothing::Coat},        // back row
      {1764, 4200, 0, 90, false, 1650, Build::Slim, Clothing::Skirt},
      {-1764, 4200, 40, 90, true, 1600, Build::Average, Clothing::None},
      {-857, 3400, 160, 230, true, 1820, Build::Heavy, Clothing::None},     // front row
      {252, 3000, 160, 314, false, 1780, Build::Average, Clothing::None},
      {907, 3600, 170, 230, false, 1720, Build::Slim, Clothing::None},
  };
  for (const Spot& sp : spots) {
    Person p;
    p.figure = figure(sp.height, sp.build, sp.clothing);
    const float side = sp.fromLeft ? -1.0f : 1.0f;
    Moves m(p, sp.enter, at(side * (halfView(sp.z) + 400), sp.z, side * 20));
    m.walk(sp.x, sp.z).to(10, at(sp.x, sp.z));
    m.hold(sp.psi - m.frame()).psiHold().hold(30);
    s.people.push_back(p);
  }
  return s;
}

// Four people side by side 0.8 m apart at 3 m, as in "four", but walking in
// with their arms down (the inner two first, from their own sides) and then
// raising Psi together: the neighbours' forearms rise side by side at the
// same depth, each beyond the other's elbow. The outer two leave first.
SceneScript rowScene() {
  SceneScript s;
  s.room = walledRoom();
  struct Spot {
    float x;
    int enter, leaveAfter;  // frames
    float height;
    Build build;
    Clothing clothing;
  };
  constexpr float kZ = 3000;
  constexpr int kPsiFrame = 150;
  const Spot spots[4] = {
      {-1200, 55, 0, 1620, Build::Slim, Clothing::Skirt},
      {-400, 25, 60, 1750, Build::Average, Clothing::None},
      {400, 25, 60, 1880, Build::Heavy, Clothing::Coat},
      {1200, 55, 0, 1700, Build::Average, Clothing::None},
  };
  for (const Spot& sp : spots) {
    Person p;
    p.figure = figure(sp.height, sp.build, sp.clothing);
    const float side = sp.x < 0 ? -1.0f : 1.0f;
    Moves m(p, sp.enter, at(side * (halfView(kZ) + 400), kZ, side * 20));
    m.walk(sp.x, kZ).to(10, at(sp.x, kZ));
    m.hold(kPsiFrame - m.frame()).psiHold().hold(30 + sp.leaveAfter);
    m.walk(side * (halfView(kZ) + 500), kZ).leave();
    s.people.push_back(p);
  }
  return s;
}

// Two people moving about at 3.5 to 4.5 m, where the depth is coarse and
// noisy: both in view together for a while, the second arriving as the first
// waves.
SceneScript distantScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1720, Build::Slim);
  b.figure = figure(1600, Build::Heavy, Clothing::Skirt);
  Moves m(a, 0, at(-halfView(3600) - 400, 3600, -20));
  m.walk(-500, 3600).to(10, at(-500, 3600)).psiHold();
  m.to(12, wave(m.last(), 1, true)).to(10, wave(m.last(), 1, false)).to(10, wave(m.last(), 1, true))
      .to(12, relaxed(m.last()));
  m.walk(-1000, 4400).hold(10).to(20, turned(m.last(), 50)).hold(10).to(20, turned(m.last(), 0));
  m.to(25, bent(m.last(), 45)).hold(10).to(25, relaxed(m.last()));
  m.walk(-200, 4000).hold(10).walk(-halfView(4000) - 500, 4000).leave();

  Moves n(b, 60, at(halfView(4200) + 400, 4200, 20));
  n.walk(900, 4200).to(10, at(900, 4200)).psiHold();
  n.walk(700, 3500).hold(5).to(20, reachForward(n.last())).hold(10).to(20, relaxed(n.last()));
  n.to(12, kick(n.last(), 0, false)).to(8, kick(n.last(), 0, true)).to(12, relaxed(n.last())).hold(10);
  n.to(20, reachUp(n.last())).hold(10).to(20, relaxed(n.last()));
  n.walk(1100, 4500).hold(10).walk(halfView(4500) + 500, 4500).leave();
  s.people = {a, b};
  return s;
}

// The sensor high up and pitched well down (a camera above a screen on a
// shelf): people walk in, calibrate, walk about, turn and stand. The floor
// shows from 2.6 m on.
SceneScript pitchedScene() {
  SceneScript s;
  s.room = walledRoom();
  s.room.ceilingY = 2800;
  s.room.mount.heightMm = 2100;
  s.room.mount.tiltDeg = 16;
  Person a, b;
  a.figure = figure(1840, Build::Average, Clothing::Coat);
  b.figure = figure(1630, Build::Slim);
  Moves m(a, 0, at(halfView(3400) + 400, 3400, 20));
  m.walk(400, 3400).to(10, at(400, 3400)).psiHold();
  m.walk(1000, 3900).hold(10).to(20, turned(m.last(), -45)).hold(15).to(20, turned(m.last(), 0)).hold(20);
  m.to(12, wave(m.last(), 0, true)).to(10, wave(m.last(), 0, false)).to(12, relaxed(m.last()));
  m.walk(1200, 3200).hold(30).walk(halfView(3200) + 500, 3200).leave();

  // The second comes in close, the feet below the view, and calibrates there.
  Moves n(b, 100, at(-halfView(2400) - 400, 2400, -20));
  n.walk(-500, 2400).to(10, at(-500, 2400)).hold(20).psiHold();
  n.walk(-900, 4300).hold(10).walk(600, 4300).hold(10).to(25, turned(n.last(), 55)).hold(10).to(25, turned(n.last(), 0));
  n.to(30, squat(n.last())).hold(10).to(30, relaxed(n.last())).hold(30);
  n.walk(-halfView(3600) - 500, 3600).leave();
  s.people = {a, b};
  return s;
}

// People leaving and coming back: through the left border, the right one,
// and towards the sensor until only the trunk shows; one stands half out of
// the view for a while.
SceneScript exitsScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1750, Build::Average);
  b.figure = figure(1680, Build::Heavy, Clothing::Coat);
  Moves m(a, 0, at(-halfView(2700) - 400, 2700, -20));
  m.walk(-300, 2700).to(10, at(-300, 2700)).psiHold();
  m.walk(-halfView(2700) - 500, 2700).hold(5);       // out on the left...
  m.walk(-600, 2900).hold(15);                       // ...and back
  m.walk(halfView(3000) + 500, 3000).hold(5);        // out on the right...
  m.walk(500, 3000).hold(15);                        // ...and back
  m.walk(-500, 1300).hold(15).walk(-300, 2600).hold(10);  // up to the sensor, head and legs out of view
  m.walk(-halfView(2600) - 600, 2600).leave();

  Moves n(b, 240, at(halfView(3500) + 400, 3500, 20));
  n.walk(600, 3500).to(10, at(600, 3500)).psiHold();
  n.walk(halfView(3300) + 500, 3300).hold(5).walk(800, 3300).hold(10);
  // Stands with about half the body beyond the right side, waving, then steps back in.
  n.walk(halfView(3300) + 50, 3300).hold(20);
  n.to(12, wave(n.last(), 0, true)).to(10, wave(n.last(), 0, false)).to(12, relaxed(n.last()));
  n.to(12, wave(n.last(), 1, true)).to(10, wave(n.last(), 1, false)).to(12, relaxed(n.last())).hold(20);
  n.walk(900, 3300).hold(10);
  n.walk(halfView(3800) + 600, 3800).leave();
  s.people = {a, b};
  return s;
}

// Two people partly beyond the sides of the view: a slim one in a skirt at the
// left border and an average one at the right border, each after the Psi pose
// in full view. A third to half of each is out of view while they wave either
// arm, reach forward, bend, kick, turn, step further out and back in; the
// first also walks out of the left side and comes back to its border.
SceneScript sidleScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b;
  a.figure = figure(1700, Build::Slim, Clothing::Skirt);
  b.figure = figure(1830, Build::Average);
  Moves ma(a, 0, at(-halfView(2500) - 400, 2500, -20));
  ma.walk(-300, 2500).to(10, at(-300, 2500)).psiHold();
  ma.walk(-halfView(2500) + 150, 2500).hold(15);  // about a third beyond the left side
  ma.to(12, wave(ma.last(), 0, true)).to(10, wave(ma.last(), 0, false)).to(10, wave(ma.last(), 0, true))
      .to(10, wave(ma.last(), 0, false)).to(12, relaxed(ma.last())).hold(10);  // the outer arm
  ma.to(20, reachForward(ma.last())).hold(10).to(20, relaxed(ma.last()));
  ma.to(12, wave(ma.last(), 1, true)).to(10, wave(ma.last(), 1, false)).to(12, relaxed(ma.last()));
  ma.to(25, bent(ma.last(), 40)).hold(10).to(25, relaxed(ma.last()));
  ma.to(12, kick(ma.last(), 0, false)).to(8, kick(ma.last(), 0, true)).to(12, relaxed(ma.last())).hold(10);
  ma.to(20, turned(ma.last(), 40)).hold(10).to(20, turned(ma.last(), 0));
  ma.walk(-halfView(2500) - 80, 2500).hold(20);  // over half out
  ma.to(12, wave(ma.last(), 0, true)).to(10, wave(ma.last(), 0, false)).to(12, relaxed(ma.last()));
  ma.walk(-900, 2500).hold(10);
  ma.walk(-halfView(2700) - 500, 2700).hold(10);  // wholly out on the left...
  ma.walk(-halfView(2700) + 200, 2700).hold(15);  // ...and back to the border
  ma.to(20, reachForward(ma.last())).hold(10).to(20, relaxed(ma.last()));
  ma.walk(-halfView(2700) - 500, 2700).leave();

  Moves mb(b, 120, at(halfView(3100) + 400, 3100, 20));
  mb.walk(700, 3100).to(10, at(700, 3100)).psiHold();
  mb.walk(halfView(3100) - 100, 3100).hold(15);  // a third to half beyond the right side
  mb.to(20, reachForward(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.to(12, wave(mb.last(), 1, true)).to(10, wave(mb.last(), 1, false)).to(10, wave(mb.last(), 1, true))
      .to(12, relaxed(mb.last()));  // the outer arm
  mb.to(20, turned(mb.last(), -45)).hold(10).to(20, turned(mb.last(), 0));
  mb.to(25, bent(mb.last(), 50)).hold(10).to(25, relaxed(mb.last()));
  mb.to(12, kick(mb.last(), 0, false)).to(8, kick(mb.last(), 0, true)).to(12, relaxed(mb.last())).hold(10);
  mb.to(12, wave(mb.last(), 0, true)).to(10, wave(mb.last(), 0, false)).to(12, relaxed(mb.last()));
  mb.walk(halfView(3100) + 200, 3100).hold(20);  // over half out
  mb.to(20, reachForward(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.walk(halfView(3100) - 200, 3100).hold(10);
  mb.walk(halfView(3100) + 600, 3100).leave();
  s.people = {a, b};
  return s;
}

// Three tall or heavy people in long clothes at 3.8 to 4.6 m, where a pixel
// is 7 mm wide and the depth noise tens of millimetres: they reach up, squat,
// bend, walk sideways and wave, one of them in front of the other two's line.
SceneScript coatsScene() {
  SceneScript s;
  s.room = walledRoom();
  Person a, b, c;
  a.figure = figure(1920, Build::Heavy, Clothing::Coat);
  b.figure = figure(1700, Build::Heavy, Clothing::Skirt);
  c.figure = figure(1860, Build::Average, Clothing::Coat);
  Moves ma(a, 0, at(-halfView(4000) - 400, 4000, -20));
  ma.walk(-1000, 4000).to(10, at(-1000, 4000)).psiHold();
  ma.to(20, reachUp(ma.last())).hold(15).to(20, relaxed(ma.last()));
  ma.to(30, squat(ma.last())).hold(20).to(30, relaxed(ma.last()));
  ma.walk(-400, 4000).hold(5).to(30, bent(ma.last(), 65)).hold(15).to(30, relaxed(ma.last()));
  ma.walk(-700, 4600).hold(10).to(20, reachForward(ma.last())).hold(10).to(20, relaxed(ma.last()));
  ma.walk(-halfView(4600) - 500, 4600).leave();

  Moves mb(b, 40, at(halfView(4400) + 400, 4400, 20));
  mb.walk(1200, 4400).to(10, at(1200, 4400)).psiHold();
  mb.to(30, squat(mb.last())).hold(15).to(30, relaxed(mb.last()));
  mb.to(20, reachUp(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.walk(600, 4400).hold(5).walk(1400, 4400).hold(10);  // sideways
  mb.to(30, bent(mb.last(), 45)).hold(10).to(30, relaxed(mb.last()));
  mb.to(20, turned(mb.last(), -40)).hold(10).to(20, turned(mb.last(), 0));
  mb.walk(halfView(4400) + 500, 4400).leave();

  Moves mc(c, 220, at(halfView(3800) + 400, 3800, 20));
  mc.walk(300, 3800).to(10, at(300, 3800)).psiHold();
  mc.to(12, wave(mc.last(), 1, true)).to(10, wave(mc.last(), 1, false)).to(10, wave(mc.last(), 1, true))
      .to(12, relaxed(mc.last()));
  mc.to(30, squat(mc.last())).hold(15).to(30, relaxed(mc.last()));
  mc.walk(-200, 4200).hold(5).to(20, reachUp(mc.last())).hold(10).to(20, relaxed(mc.last()));
  mc.to(30, bent(mc.last(), 70)).hold(10).to(30, relaxed(mc.last()));
  mc.walk(halfView(4200) + 500, 4200).leave();
  s.people = {a, b, c};
  return s;
}

// A sensor 1.7 m up pitched 12 degrees down (the floor shows from 2.5 m on):
// a tall heavy person in a coat and a short slim one in a skirt walk toward
// and away, squat, bend, reach up and forward, kick.
SceneScript perchedScene() {
  SceneScript s;
  s.room = walledRoom();
  s.room.mount.heightMm = 1700;
  s.room.mount.tiltDeg = 12;
  Person a, b;
  a.figure = figure(1940, Build::Heavy, Clothing::Coat);
  b.figure = figure(1620, Build::Slim, Clothing::Skirt);
  Moves ma(a, 0, at(halfView(3300) + 400, 3300, 20));
  ma.walk(500, 3300).to(10, at(500, 3300)).psiHold();
  ma.walk(500, 2600).hold(10).to(30, squat(ma.last())).hold(15).to(30, relaxed(ma.last()));
  ma.walk(700, 4200).hold(10).to(20, reachUp(ma.last())).hold(15).to(20, relaxed(ma.last()));
  ma.to(30, bent(ma.last(), 70)).hold(15).to(30, relaxed(ma.last()));
  ma.walk(300, 3500).hold(10).to(30, bent(ma.last(), 50)).hold(10).to(30, relaxed(ma.last()));
  ma.walk(halfView(3500) + 500, 3500).leave();

  Moves mb(b, 60, at(-halfView(3700) - 400, 3700, -20));
  mb.walk(-700, 3700).to(10, at(-700, 3700)).psiHold();
  mb.to(30, squat(mb.last())).hold(15).to(30, relaxed(mb.last()));
  mb.walk(-600, 2700).hold(10).to(20, reachForward(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.to(12, kick(mb.last(), 1, false)).to(8, kick(mb.last(), 1, true)).to(12, relaxed(mb.last())).hold(10);
  mb.walk(-900, 4000).hold(10).to(30, bent(mb.last(), 60)).hold(10).to(30, relaxed(mb.last()));
  mb.to(20, reachUp(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.walk(-halfView(4000) - 500, 4000).leave();
  s.people = {a, b};
  return s;
}

// A sensor 2.1 m up pitched 13 degrees down (the floor shows from 3.0 m on):
// a slim person calibrates with the feet just below the view, both come to
// about 2 m (the legs below the knee out of view), stand, bend, reach up,
// walk back until the feet show again and come near once more.
SceneScript highScene() {
  SceneScript s;
  s.room = walledRoom();
  s.room.ceilingY = 2800;
  s.room.mount.heightMm = 2100;
  s.room.mount.tiltDeg = 13;
  Person a, b;
  a.figure = figure(1720, Build::Slim, Clothing::Skirt);
  b.figure = figure(1820, Build::Heavy, Clothing::Coat);
  Moves ma(a, 0, at(-halfView(2700) - 400, 2700, -20));
  ma.walk(-500, 2700).to(10, at(-500, 2700)).psiHold();
  ma.walk(-400, 1900).hold(15).to(25, bent(ma.last(), 45)).hold(10).to(25, relaxed(ma.last()));
  ma.walk(-700, 3500).hold(15).to(20, reachUp(ma.last())).hold(10).to(20, relaxed(ma.last()));
  ma.walk(-300, 2100).hold(15).to(20, reachUp(ma.last())).hold(10).to(20, relaxed(ma.last())).hold(10);
  ma.walk(-halfView(2600) - 500, 2600).leave();

  Moves mb(b, 50, at(halfView(3600) + 400, 3600, 20));
  mb.walk(600, 3600).to(10, at(600, 3600)).psiHold();
  mb.walk(500, 2100).hold(15).to(20, reachUp(mb.last())).hold(10).to(20, relaxed(mb.last()));
  mb.to(25, bent(mb.last(), 40)).hold(10).to(25, relaxed(mb.last())).hold(10);
  mb.walk(800, 3300).hold(20).walk(400, 2000).hold(20);
  mb.walk(halfView(2400) + 500, 2400).leave();
  s.people = {a, b};
  return s;
}

}  // namespace

SceneScript loadScene(const std::string& name) {
  SceneScript s;
  if (name == "demo") return demoScene();
  if (name == "empty") return s;
  if (name == "near") return nearScene();
  if (name == "far") return farScene();
  if (name == "edge") return edgeScene();
  if (name == "crossing") return crossingScene();
  if (name == "seated") return seatedScene();
  if (name == "moves") return movesScene();
  if (name == "tilt") return tiltScene();
  if (name == "pass") return passScene();
  if (name == "six") return sixScene();
  if (name == "close") return closeScene();
  if (name == "row") return rowScene();
  if (name == "distant") return distantScene();
  if (name == "pitched") return pitchedScene();
  if (name == "exits") return exitsScene();
  if (name == "coats") return coatsScene();
  if (name == "perched") return perchedScene();
  if (name == "high") return highScene();
  if (name == "sidle") return sidleScene();
  if (name == "standing") {
    s.people = {stander(0, 2500, 0, 90)};
  } else if (name == "two") {
    Person a = stander(-500, 2600, 0, 90);
    a.keys.push_back({120, at(-500, 2600)});
    a.keys.push_back({150, at(-2500, 2600)});
    a.exit = 150;
    Person b = stander(600, 2400, 30, 120);
    b.keys.push_back({160, at(600, 2400)});
    b.keys.push_back({200, at(200, 2300)});
    b.figure = figure(1650, Build::Slim, Clothing::Skirt);
    s.people = {a, b};
  } else if (name == "four") {
    s.people = {stander(-1200, 3000, 0, 1 << 30), stander(-400, 3000, 3, 1 << 30),
                stander(400, 3000, 6, 1 << 30), stander(1200, 3000, 9, 1 << 30)};
    s.people[0].figure = figure(1620, Build::Slim, Clothing::Skirt);
    s.people[2].figure = figure(1880, Build::Heavy, Clothing::Coat);
    s.people[3].figure = figure(1700, Build::Average);
  } else if (name == "failcal") {
    Person p = stander(0, 2500, 0, 1 << 30);
    p.calibrationFailures = 3;
    s.people = {p};
  } else if (name == "nopsi") {
    Person p;
    p.keys = {{0, at(0, 2500)}, {30, arms(at(0, 2500), 40, 10, 40, 10)}, {60, at(0, 2500)}};
    s.people = {p};
  } else {
    throw std::invalid_argument("simulated sensor: unknown scene \"" + name + "\"");
  }
  return s;
}

const std::vector<std::string>& sceneNames() {
  static const std::vector<std::string> names = {"demo",     "standing", "two",      "four",   "failcal",
                                                 "nopsi",    "empty",    "near",     "far",    "edge",
                                                 "crossing", "seated",   "moves",    "tilt",
                                                 "pass",     "six",      "close",    "distant", "pitched",
                                                 "exits",    "row",      "coats",    "perched",  "high",
                                                 "sidle"};
  return names;
}

bool isSceneName(const std::string& name) {
  for (const auto& n : sceneNames())
    if (n == name) return true;
  return false;
}

namespace {

// Speed at which the walking cycle reaches its full stride, and the window over
// which the speed is measured so strides fade in and out over a few frames.
constexpr float kFullStrideMmPerFrame = 28;  // mm per frame (0.84 m/s)
constexpr int kSpeedWindowFrames = 4;        // frames either side

float ease(float t) { return t * t * (3 - 2 * t); }

// The pose at a frame and the distance walked along the keyframed path (mm).
Pose interpolate(const Person& person, int frame, float* walkedMm) {
  const auto& k = person.keys;
  float walked = 0;
  *walkedMm = 0;
  if (k.empty()) return Pose{};
  if (frame <= k.front().frame) return k.front().pose;
  for (size_t i = 0; i + 1 < k.size(); ++i) {
    const Pose& p0 = k[i].pose;
    const Pose& p1 = k[i + 1].pose;
    const float step = std::hypot(p1.x - p0.x, p1.z - p0.z);
    if (frame < k[i + 1].frame) {
      float t = float(frame - k[i].frame) / float(k[i + 1].frame - k[i].frame);
      if (person.smooth) t = ease(t);
      auto mix = [t](float a, float b) { return a + (b - a) * t; };
      Pose p;
      p.x = mix(p0.x, p1.x);
      p.z = mix(p0.z, p1.z);
      p.yaw = mix(p0.yaw, p1.yaw);
      p.bend = mix(p0.bend, p1.bend);
      p.feet = mix(p0.feet, p1.feet);
      for (int s = 0; s < 2; ++s) {
        p.abduction[s] = mix(p0.abduction[s], p1.abduction[s]);
        p.elbow[s] = mix(p0.elbow[s], p1.elbow[s]);
        p.forward[s] = mix(p0.forward[s], p1.forward[s]);
        p.hipFlex[s] = mix(p0.hipFlex[s], p1.hipFlex[s]);
        p.hipAbduction[s] = mix(p0.hipAbduction[s], p1.hipAbduction[s]);
        p.knee[s] = mix(p0.knee[s], p1.knee[s]);
      }
      *walkedMm = walked + step * t;
      return p;
    }
    walked += step;
  }
  *walkedMm = walked;
  return k.back().pose;
}

}  // namespace

Pose poseAt(const Person& person, int frame, Gait* gait) {
  float walked = 0, before = 0, after = 0;
  const Pose p = interpolate(person, frame, &walked);
  const Pose p0 = interpolate(person, frame - kSpeedWindowFrames, &before);
  const Pose p1 = interpolate(person, frame + kSpeedWindowFrames, &after);
  const float dx = p1.x - p0.x, dz = p1.z - p0.z;
  const float speed = std::hypot(dx, dz) / (2 * kSpeedWindowFrames);
  gait->walkedMm = walked;
  gait->amount = std::min(1.0f, speed / kFullStrideMmPerFrame);
  // Facing (-sin yaw, -cos yaw), the person's left (-cos yaw, sin yaw) on the floor.
  const float yaw = rad(p.yaw);
  const float ahead = -dx * std::sin(yaw) - dz * std::cos(yaw);
  const float aside = -dx * std::cos(yaw) + dz * std::sin(yaw);
  gait->headingDeg = speed > 0 ? std::atan2(aside, ahead) * 180 / kPi : 0;
  return p;
}

bool holdsPsi(const Pose& p) {
  for (int s = 0; s < 2; ++s) {
    if (std::fabs(p.abduction[s] - 90) > 15 || std::fabs(p.elbow[s] - 90) > 20 || std::fabs(p.forward[s]) > 20)
      return false;
  }
  return true;
}

// ---- projection --------------------------------------------------------------

Point3 worldToProjective(const Point3& w) {
  // Same operations and types as OpenNI 1.x's xnConvertRealWorldToProjective,
  // so the results are bit-identical.
  const double xToZ = std::tan(kHorizontalFov / 2) * 2;
  const double yToZ = std::tan(kVerticalFov / 2) * 2;
  const double coeffX = kDepthWidth / xToZ;
  const double coeffY = kDepthHeight / yToZ;
  const uint32_t halfX = kDepthWidth / 2;
  const uint32_t halfY = kDepthHeight / 2;
  Point3 p;
  p.x = (float)coeffX * w.x / w.z + halfX;
  p.y = halfY - (float)coeffY * w.y / w.z;
  p.z = w.z;
  return p;
}

}  // namespace simsensor
