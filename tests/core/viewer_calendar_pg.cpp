#include "core/viewer_calendar.hpp"

#include <gtest/gtest.h>

#include "core/model/users.hpp"
#include "support/db_engines.hpp"

namespace tarvo::core {
namespace {

class ViewerCalendarTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    db::create_all(database(), user_tables());
  }
  int64_t sub_admin(std::optional<std::string> calendar) {
    db::UnitOfWork uow(database());
    SubAdmin s;
    s.username = "r" + std::to_string(++made_);
    s.password_hash = "x";
    s.calendar_system = calendar;
    sub_admins().insert(uow, s);
    uow.commit();
    return s.id;
  }
  std::string viewer(const pyjson::Json& session) {
    return resolve_calendar_system(&session, &database());
  }
  int made_ = 0;
};

TEST_P(ViewerCalendarTest, SubAdminsUseTheirOwnSettingOthersTheDocument) {
  EXPECT_EQ(viewer({{"user_role", "main_admin"}}), "gregorian");  // no settings file
  root().write("/root/settings.json", R"({"calendar_system": "jalali"})");
  EXPECT_EQ(viewer({{"user_role", "main_admin"}}), "jalali");
  EXPECT_EQ(viewer(pyjson::Json::object()), "jalali");                    // a visitor
  EXPECT_EQ(resolve_calendar_system(nullptr, &database()), "gregorian");  // no request

  EXPECT_EQ(viewer({{"user_role", "sub_admin"}, {"sub_admin_id", sub_admin("")}}), "gregorian");
  EXPECT_EQ(viewer({{"user_role", "sub_admin"}, {"sub_admin_id", sub_admin(std::nullopt)}}),
            "gregorian");
  EXPECT_EQ(viewer({{"user_role", "sub_admin"}, {"sub_admin_id", 999}}), "gregorian");
  root().write("/root/settings.json", R"({"calendar_system": "gregorian"})");
  EXPECT_EQ(viewer({{"user_role", "sub_admin"}, {"sub_admin_id", sub_admin("jalali")}}), "jalali");
}

TARVO_ON_BOTH_ENGINES(ViewerCalendarTest);

TEST(JalaliDateFilter, BothCalendars) {
  using J = pyjson::Json;
  timeutil::DateTime noon{2024, 3, 20, 10, 0, 0, 0};
  struct Case {
    FilterValue value;
    bool names;
    std::optional<std::string> gregorian, jalali;
  } cases[] = {
      {J(nullptr), false, std::nullopt, std::nullopt},
      {J(""), false, "", ""},
      {J("2024-03-20 10:00"), false, "2024-03-20 10:00", "۱۴۰۳/۰۱/۰۱"},
      {J("2024-03-20 10:00"), true, "2024-03-20 10:00", "۱ فروردین ۱۴۰۳"},
      {J("not a date"), false, "not a date", "not a date"},
      {J(5), false, "5", ""},
      {noon, false, "2024-03-20", "۱۴۰۳/۰۱/۰۱"},
      {timeutil::Date{2024, 3, 20}, true, "2024-03-20", "۱ فروردین ۱۴۰۳"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jalali_date_filter(c.value, c.names, "gregorian"), c.gregorian);
    EXPECT_EQ(jalali_date_filter(c.value, c.names, "jalali"), c.jalali);
  }
}

}  // namespace
}  // namespace tarvo::core
