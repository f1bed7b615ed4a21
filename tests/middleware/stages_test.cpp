// The user stages one by one on a synthetic room: the floor found under tilt
// and at different heights, the background absorbing a still object but
// never a user, segmentation telling people from furniture and splitting
// touching people by their carried labels, identities through exit,
// re-entry and loss.
#include <gtest/gtest.h>

#include <cmath>

#include "middleware/background.h"
#include "middleware/floor.h"
#include "middleware/grid.h"
#include "middleware/identity.h"
#include "middleware/segmentation.h"
#include "synthetic_room.h"

namespace {

using skeltrack::UserEvent;

constexpr double kPi = 3.14159265358979323846;

skeltrack::DepthGrid gridOf(const synthetic::Room& room, std::vector<uint16_t>* depth, std::vector<uint16_t>* truth) {
  room.render(depth, truth);
  skeltrack::DepthGrid grid;
  grid.configure(room.camera);
  grid.fill(depth->data());
  return grid;
}

// Truth labels at the grid's cells.
std::vector<uint16_t> cellTruth(const skeltrack::DepthGrid& grid, const std::vector<uint16_t>& truth) {
  std::vector<uint16_t> out(size_t(grid.width) * grid.height);
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x)
      out[y * grid.width + x] = truth[size_t(y * grid.step + grid.step / 2) * grid.camera.width + x * grid.step + grid.step / 2];
  return out;
}

TEST(Floor, FoundUnderTiltAndAtDifferentHeights) {
  struct Case { double tiltDeg; float heightMm; };
  for (const Case c : {Case{0, 1000}, Case{10, 1000}, Case{-10, 500}, Case{10, 1600}, Case{5, 2000}, Case{-5, 600}}) {
    SCOPED_TRACE(testing::Message() << "tilt " << c.tiltDeg << " deg, height " << c.heightMm << " mm");
    synthetic::Room room;
    room.tiltRad = float(c.tiltDeg * kPi / 180);
    room.heightMm = c.heightMm;
    room.wallZMm = 5000;
    room.boxes = {synthetic::person(-300, 2600, 1), {400, 1000, 0, 750, 2800, 3600, 2}};  // someone and a table
    std::vector<uint16_t> depth, truth;
    const skeltrack::DepthGrid grid = gridOf(room, &depth, &truth);
    skeltrack::FloorFinder finder;
    skeltrack::Plane found;
    for (int frame = 0; frame < 3; ++frame) found = finder.update(grid);  // re-seeded from the last estimate
    const skeltrack::Plane expected = room.floorPlane();
    ASSERT_TRUE(found.valid);
    const double dot = found.normal.x * expected.normal.x + found.normal.y * expected.normal.y + found.normal.z * expected.normal.z;
    EXPECT_LT(std::acos(std::min(1.0, dot)) * 180 / kPi, 1.0);
    EXPECT_NEAR(found.offset, expected.offset, 30);
  }
}

TEST(Floor, NoneWhileOnlyAWallIsInView) {
  synthetic::Room room;
  room.tiltRad = float(-25 * kPi / 180);  // looking up: no floor in view
  room.heightMm = 1500;
  std::vector<uint16_t> depth, truth;
  const skeltrack::DepthGrid grid = gridOf(room, &depth, &truth);
  skeltrack::FloorFinder finder;
  EXPECT_FALSE(finder.update(grid).valid);
}

TEST(Background, AbsorbsAStillObjectButNeverAUser) {
  for (const bool labelled : {false, true}) {
    SCOPED_TRACE(labelled ? "object labelled as a user" : "unlabelled object");
    synthetic::Room room;
    std::vector<uint16_t> depth, truth;
    skeltrack::DepthGrid grid = gridOf(room, &depth, &truth);
    skeltrack::BackgroundModel model;
    const int cells = grid.width * grid.height;
    model.configure(cells);
    std::vector<uint16_t> none(cells, 0);
    std::vector<uint8_t> fg(cells);
    for (int frame = 0; frame < 10; ++frame) model.learn(grid, none.data(), 1.0 / 30, true);  // the empty room

    room.boxes = {{-300, 150, 0, 900, 2300, 2750, 7}};  // a chair moved in
    grid = gridOf(room, &depth, &truth);
    const std::vector<uint16_t> chair = cellTruth(grid, truth);
    std::vector<uint16_t> users(cells, 0);
    if (labelled)
      for (int i = 0; i < cells; ++i) users[i] = chair[i] ? 3 : 0;
    auto foregroundChairCells = [&]() {
      model.classify(grid, room.floorPlane(), fg.data());
      int n = 0;
      for (int i = 0; i < cells; ++i) n += chair[i] && fg[i];
      return n;
    };
    const int chairCells = foregroundChairCells();
    EXPECT_GT(chairCells, 300);
    for (int frame = 0; frame < 60; ++frame) model.learn(grid, users.data(), 1.0 / 30, true);  // 2 s: not yet
    EXPECT_EQ(foregroundChairCells(), chairCells);
    for (int frame = 0; frame < 90; ++frame) model.learn(grid, users.data(), 1.0 / 30, true);  // 5 s in all
    EXPECT_EQ(foregroundChairCells(), labelled ? chairCells : 0);
  }
}

TEST(Segmentation, TellsPeopleFromFurniture) {
  synthetic::Room room;
  room.boxes = {synthetic::person(-900, 2600, 1), synthetic::person(800, 3200, 2, 1550),
                {-100, 350, 0, 450, 2400, 2850, 3}, {-100, 350, 450, 950, 2800, 2850, 3},  // a chair
                {200, 1400, 0, 750, 1500, 2200, 4}};                                       // a table
  std::vector<uint16_t> depth, truth;
  const skeltrack::DepthGrid grid = gridOf(room, &depth, &truth);
  const int cells = grid.width * grid.height;
  std::vector<uint8_t> fg(cells);
  skeltrack::BackgroundModel empty;  // nothing learnt: everything is foreground
  empty.configure(cells);
  empty.classify(grid, room.floorPlane(), fg.data());
  skeltrack::Segmenter seg;
  seg.configure(cells);
  std::vector<uint16_t> none(cells, 0);
  seg.run(grid, fg.data(), room.floorPlane(), none.data(), none.data());
  const std::vector<uint16_t> cell = cellTruth(grid, truth);
  for (uint16_t label = 1; label <= 4; ++label) {
    SCOPED_TRACE(testing::Message() << "box " << label);
    // The region holding most of this box.
    std::vector<int> counts(seg.regions().size() + 1, 0);
    for (int i = 0; i < cells; ++i)
      if (cell[i] == label) ++counts[seg.regionMap()[i]];
    const size_t region = std::max_element(counts.begin() + 1, counts.end()) - counts.begin();
    ASSERT_GT(counts[region], 0);
    EXPECT_EQ(seg.regions()[region - 1].person, label <= 2);
  }
  // The back wall is no person either, though people frame pieces of it.
  for (const skeltrack::Region& r : seg.regions())
    if (r.person) {
      EXPECT_LT(r.center.z, 3500);
    }
}

TEST(Segmentation, CarriedLabelsSplitTouchingPeople) {
  synthetic::Room room;
  room.boxes = {synthetic::person(-225, 2600, 1), synthetic::person(225, 2600, 2)};  // side by side, touching
  std::vector<uint16_t> depth, truth;
  const skeltrack::DepthGrid grid = gridOf(room, &depth, &truth);
  const int cells = grid.width * grid.height;
  std::vector<uint8_t> fg(cells);
  skeltrack::BackgroundModel empty;
  empty.configure(cells);
  empty.classify(grid, room.floorPlane(), fg.data());
  // Last frame: users 5 and 9, each a little off (shifted by a few cells towards the other).
  const std::vector<uint16_t> cell = cellTruth(grid, truth);
  std::vector<uint16_t> prev(cells, 0);
  for (int i = 0; i < cells; ++i) {
    const int x = i % grid.width;
    const int from = std::clamp(x + (cell[i] == 1 ? -3 : 3), 0, grid.width - 1) + (i - x);
    prev[i] = cell[from] == 1 ? 5 : cell[from] == 2 ? 9 : 0;
  }
  skeltrack::Segmenter seg;
  seg.configure(cells);
  seg.run(grid, fg.data(), room.floorPlane(), prev.data(), grid.z.data());
  for (const auto& [label, user] : {std::pair<uint16_t, uint16_t>{1, 5}, {2, 9}}) {
    int inside = 0, total = 0;
    for (int i = 0; i < cells; ++i) {
      if (cell[i] != label) continue;
      ++total;
      const uint16_t r = seg.regionMap()[i];
      inside += r && seg.regions()[r - 1].seedUser == user;
    }
    EXPECT_GT(double(inside) / total, 0.95) << "person " << label;
  }
}

// Identity on hand-made regions: one person seen, gone, back, gone for good;
// then a blip and two new people.
TEST(Identity, EventsThroughExitReEntryAndLoss) {
  skeltrack::IdentityTracker ids;
  ids.setLostTimeout(1.0);
  skeltrack::Region someone;
  someone.person = true;
  someone.cells = 2000;
  someone.center = {0, 0, 2500};
  someone.cutRight = true;  // at the side of the view: leaving, not hidden
  std::vector<skeltrack::Region> regions;
  std::vector<UserEvent> events;
  struct Step { double atS; bool present; float xMm; std::vector<UserEvent> expected; };
  const std::vector<Step> steps = {
      {0.0, true, 0, {}},                                   // a candidate...
      {0.033, true, 0, {}},
      {0.067, true, 0, {{UserEvent::NewUser, 1}}},         // ...seen in three frames
      {0.1, false, 0, {}},                                  // a flicker: no Exit yet
      {0.2, true, 50, {}},
      {0.3, false, 0, {}},
      {0.6, false, 0, {{UserEvent::Exit, 1}}},             // gone for 0.4 s
      {0.9, true, 300, {{UserEvent::ReEnter, 1}}},         // back near where it left
      {1.0, false, 0, {}},
      {1.5, false, 0, {{UserEvent::Exit, 1}}},
      {2.0, false, 0, {{UserEvent::LostUser, 1}}},         // the time-out from the last sighting
      {2.1, true, 300, {}},                                 // a blip: never a user...
      {2.25, false, 0, {}},
      {2.3, true, 300, {}},
      {2.333, true, 300, {}},
      {2.367, true, 300, {{UserEvent::NewUser, 3}}},       // ...and ids are never reused
      {2.4, false, 0, {}},
      {2.7, true, 1900, {{UserEvent::Exit, 3}}},           // too far from 3: someone else...
      {2.733, true, 1900, {}},
      {2.767, true, 1900, {{UserEvent::NewUser, 4}}},      // ...once confirmed
  };

  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "at " << s.atS << " s");
    regions.clear();
    if (s.present) {
      someone.center.x = s.xMm;
      regions.push_back(someone);
    }
    events.clear();
    ids.update(regions, s.atS, &events);
    ASSERT_EQ(events.size(), s.expected.size());
    for (size_t k = 0; k < events.size(); ++k) {
      EXPECT_EQ(events[k].kind, s.expected[k].kind);
      EXPECT_EQ(events[k].user, s.expected[k].user);
    }
  }
}

}  // namespace
