// Room for a tick's records and maps: aligned, never shared by two arenas that are alive, and
// kept as long as a record made in it.
#include "users/traffic/session_arena.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::traffic {
namespace {

TEST(SessionArena, RoomIsAlignedAndApartWhateverItsSize) {
  auto first = std::make_shared<SessionArena>();
  SessionArena second;
  std::vector<std::pair<char*, size_t>> taken;
  for (size_t size : {1, 3, 64, 700, 200'000, 5, 61'000, 16}) {
    for (std::pmr::memory_resource* arena : {static_cast<std::pmr::memory_resource*>(first.get()),
                                             static_cast<std::pmr::memory_resource*>(&second)}) {
      for (size_t align : {1, 8, 64}) {
        auto* at = static_cast<char*>(arena->allocate(size, align));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % align, 0u);
        std::memset(at, 0x5a, size);  // the sanitizer checks the room is there
        taken.emplace_back(at, size);
      }
    }
  }
  std::sort(taken.begin(), taken.end());
  for (size_t i = 1; i < taken.size(); ++i)
    EXPECT_LE(taken[i - 1].first + taken[i - 1].second, taken[i].first);
}

TEST(SessionArena, RecordsKeepTheirArena) {
  std::vector<SessionPtr> kept;
  {
    auto arena = std::make_shared<SessionArena>();
    for (int i = 0; i < 500; ++i) {
      SessionPtr record = make_record_in(arena);
      record->username = "user" + std::to_string(i) + std::string(40, 'x');
      kept.push_back(std::move(record));
    }
  }
  // The arena went out of sight but lives with its records.
  EXPECT_EQ(kept[499]->username, "user499" + std::string(40, 'x'));
}

// Fills `arena` with `count` records of one name, held by `records`.
void fill(ArenaBlocks& pool, const std::shared_ptr<SessionArena>& arena,
          std::vector<SessionPtr>& records, int count, const std::string& name) {
  const size_t out_before = pool.out();
  for (int i = 0; i < count; ++i) {
    SessionPtr record = make_record_in(arena);
    record->session_id = name + std::to_string(i) + std::string(60, 'k');
    records.push_back(std::move(record));
  }
  EXPECT_GT(pool.out(), out_before);
}

TEST(SessionArena, BlocksOfAGoneArenaServeTheNextTickAndTheKeptOnesFollowTheTicksSize) {
  ArenaBlocks& pool = ArenaBlocks::shared();
  pool.tick_ended();
  pool.tick_ended();  // nothing kept from other tests
  ASSERT_EQ(pool.kept(), 0u);

  // A tick of two arenas: their blocks are kept when they go.
  std::vector<SessionPtr> first, second;
  fill(pool, std::make_shared<SessionArena>(), first, 3000, "a");
  fill(pool, std::make_shared<SessionArena>(), second, 3000, "b");
  const size_t used = pool.out();
  first.clear();
  second.clear();
  EXPECT_EQ(pool.out(), 0u);
  EXPECT_EQ(pool.kept(), used);
  pool.tick_ended();
  EXPECT_EQ(pool.kept(), used);

  // The next tick takes them, and its records read as written, not as the last tick's.
  std::vector<SessionPtr> again;
  fill(pool, std::make_shared<SessionArena>(), again, 3000, "c");
  EXPECT_LT(pool.kept(), used);
  for (int i = 0; i < 3000; i += 997)
    EXPECT_EQ(std::string_view(again[i]->session_id),
              "c" + std::to_string(i) + std::string(60, 'k'));
  // A record kept past its tick keeps its block out of the pool.
  SessionPtr kept_record = again[5];
  again.clear();
  pool.tick_ended();  // this tick used half as many: the rest goes
  EXPECT_LE(pool.kept(), used - pool.out());
  EXPECT_LT(pool.kept(), used);
  EXPECT_EQ(std::string_view(kept_record->session_id), "c5" + std::string(60, 'k'));
  kept_record.reset();

  // An idle tick lets every kept block go.
  pool.tick_ended();
  pool.tick_ended();
  EXPECT_EQ(pool.kept(), 0u);
  EXPECT_EQ(pool.out(), 0u);
}

}  // namespace
}  // namespace tarvo::traffic
