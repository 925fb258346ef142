// The id table of the control device's client (zr/os/adapter_ring.h): the
// requests under way by id, against a plain map through long runs of
// inserts and removals, with ids that share home entries, runs that wrap
// the table's end, and growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "zr/os/adapter_ring.h"

namespace zr::os::adapter_ring {
namespace {

// The table's contents as a map.
std::map<uint32_t, int> Contents(const IdTable<int>& t) {
  std::map<uint32_t, int> out;
  t.ForEach([&](uint32_t id, int v) { out[id] = v; });
  return out;
}

TEST(IdTable, AgreesWithAMapThroughInsertsAndRemovals) {
  // Each case draws ids from its own range: a window of sequential ids as
  // the device uses them, a few ids over and over, and ids spread over the
  // whole range (which collide and wrap the table's end).
  struct Case {
    const char* name;
    uint32_t low, span;
    size_t most;  // entries kept at most before removals win
  } const cases[] = {
      {"sequential window", 1, 200, 150},
      {"few ids", 1, 8, 8},
      {"whole range", 1, 0xfffffffe, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    IdTable<int> table;
    std::map<uint32_t, int> model;
    std::vector<uint32_t> ids;
    for (int step = 0; step < 20000; ++step) {
      const bool insert = model.size() < c.most && (model.empty() || rng() % 3 != 0);
      if (insert) {
        const uint32_t id = c.low + static_cast<uint32_t>(rng() % c.span);
        table.Insert(id, step);
        model[id] = step;
      } else {
        // Mostly an id that is there, sometimes one that is not.
        uint32_t id = c.low + static_cast<uint32_t>(rng() % c.span);
        if (!model.empty() && rng() % 4 != 0) {
          auto it = model.begin();
          std::advance(it, static_cast<long>(rng() % model.size()));
          id = it->first;
        }
        int got = -1;
        const bool there = model.count(id) != 0;
        ASSERT_EQ(table.Take(id, &got), there) << "step " << step << " id " << id;
        if (there) {
          EXPECT_EQ(got, model[id]);
          model.erase(id);
        }
      }
      ASSERT_EQ(table.size(), model.size()) << "step " << step;
      if (step % 997 == 0) {
        ASSERT_EQ(Contents(table), model) << "step " << step;
      }
    }
    EXPECT_EQ(Contents(table), model);
    // Everything left comes out once.
    for (const auto& [id, v] : model) {
      int got = -1;
      EXPECT_TRUE(table.Take(id, &got));
      EXPECT_EQ(got, v);
      EXPECT_FALSE(table.Take(id, nullptr));
    }
    EXPECT_EQ(table.size(), 0u);
  }
}

TEST(IdTable, IdZeroIsNeverStoredAndClearEmptiesIt) {
  IdTable<int> table;
  table.Insert(0, 1);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.Take(0, nullptr));
  for (uint32_t id = 1; id <= 100; ++id) table.Insert(id, static_cast<int>(id));
  table.Insert(5, 55);  // the same id again replaces its value
  EXPECT_EQ(table.size(), 100u);
  int got = 0;
  EXPECT_TRUE(table.Take(5, &got));
  EXPECT_EQ(got, 55);
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(Contents(table).empty());
  EXPECT_FALSE(table.Take(7, nullptr));
}

}  // namespace
}  // namespace zr::os::adapter_ring
