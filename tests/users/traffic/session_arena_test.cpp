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

}  // namespace
}  // namespace tarvo::traffic
