#include "sources/common/json_int.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace sources::common {
namespace {

// What value() reads stays as it reads it; a number that an int64_t (or an int) cannot hold, a
// fraction or exponent among them, is refused with a text naming the field.
TEST(JsonInt, ReadsAsValueDoesAndRefusesWhatTheTypeCannotHold) {
  struct Case {
    std::string body;
    std::optional<int64_t> wide;  // nullopt: refused
    std::optional<int> narrow;
  } cases[] = {
      {R"({})", 7, 7},
      {R"({"n":12})", 12, 12},
      {R"({"n":-12})", -12, -12},
      {R"({"n":12.9})", 12, 12},
      {R"({"n":-12.9})", -12, -12},
      {R"({"n":9223372036854775807})", INT64_MAX, -1},
      {R"({"n":-9223372036854775808})", INT64_MIN, 0},
      {R"({"n":-9.223372036854775808e18})", INT64_MIN, std::nullopt},
      {R"({"n":9.223372036854775807e18})", std::nullopt, std::nullopt},
      {R"({"n":1e300})", std::nullopt, std::nullopt},
      {R"({"n":-1e300})", std::nullopt, std::nullopt},
      {R"({"n":2147483647.5})", 2147483647, 2147483647},
      {R"({"n":2147483648.0})", 2147483648, std::nullopt},
      {R"({"n":-2147483648.0})", -2147483648, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto j = nlohmann::json::parse(c.body);
    if (c.wide) {
      EXPECT_EQ(JsonInt(j, "n", int64_t{7}), *c.wide);
    } else {
      try {
        (void)JsonInt(j, "n", int64_t{7});
        ADD_FAILURE() << "read";
      } catch (const std::out_of_range& e) {
        EXPECT_EQ(std::string(e.what()).rfind("n ", 0), 0u) << e.what();
      }
    }
    if (c.narrow) {
      EXPECT_EQ(JsonInt(j, "n", 7), *c.narrow);
    } else {
      EXPECT_THROW((void)JsonInt(j, "n", 7), std::out_of_range);
    }
  }
  // What value() refuses, it still refuses with its own error.
  EXPECT_THROW((void)JsonInt(nlohmann::json::parse(R"({"n":"12"})"), "n", int64_t{0}), nlohmann::json::type_error);
  EXPECT_THROW((void)JsonInt(nlohmann::json::parse(R"({"n":null})"), "n", int64_t{0}), nlohmann::json::type_error);
  EXPECT_THROW((void)JsonInt(nlohmann::json::parse("[1]"), "n", int64_t{0}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace sources::common
