/*
 * Pins the code-to-text tables of both schema versions and the constants behind them. The table
 * sizes are fixed first; then a parameterised suite sends one code at a time through the map from
 * code2info and through CodeInfo, so the raw table and the lookup function have to agree. An
 * absent code shows up in two forms: nullopt from the map and an empty text from CodeInfo. The
 * last test ties named constants to their numbers, partly at compile time.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vestrel-server-api/api/v1/model/codes.h"
#include "vestrel-server-api/api/v2/model/codes.h"

namespace {

// The sizes count distinct codes that have a text: the builder skips rows without one, and a
// repeated number keeps its first text. Version 2 is one entry shorter, which fits 400149 standing
// in version 1 alone.
TEST(ResultCodes, TableSizes) {
  EXPECT_EQ(api::v1::model::code2info().size(), 120u);
  EXPECT_EQ(api::v2::model::code2info().size(), 119u);
}

struct TextCase {
  uint32_t code;
  std::optional<std::string> v1;  // nullopt: no entry
  std::optional<std::string> v2;
};

class ResultCodeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ResultCodeText, BothTables) {
  const TextCase& c = GetParam();
  // Keeps an absent code apart from an empty text, which CodeInfo cannot do because it returns an
  // empty view for both.
  auto look = [&](const std::map<uint32_t, std::string>& t) -> std::optional<std::string> {
    auto it = t.find(c.code);
    if (it == t.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(look(api::v1::model::code2info()), c.v1) << c.code;
  EXPECT_EQ(look(api::v2::model::code2info()), c.v2) << c.code;
  // For 123456 the expected nullopt becomes an empty text here, matching what CodeInfo gives for a
  // code outside the table.
  EXPECT_EQ(api::v1::model::CodeInfo(c.code), c.v1.value_or("")) << c.code;
  EXPECT_EQ(api::v2::model::CodeInfo(c.code), c.v2.value_or("")) << c.code;
}

// Wraps the text in an optional that holds a value, so it stands for "present" in either column.
std::optional<std::string> Both(const char* s) { return std::string(s); }

INSTANTIATE_TEST_SUITE_P(
    Codes, ResultCodeText,
    ::testing::Values(
        // Derived from the constant's name.
        TextCase{200000, Both("execute success"), Both("execute success")},
        TextCase{400100, Both("invalid request id"), Both("invalid request id")},
        TextCase{400183, Both("invalid platform qps"), Both("invalid platform qps")},
        TextCase{500002, Both("cmdb plugin exception"), Both("cmdb plugin exception")},
        TextCase{400170, Both("services existed mesh"), Both("services existed mesh")},
        TextCase{500000, Both("execute exception"), Both("execute exception")},
        TextCase{400301, Both("not found service"), Both("not found service")},
        TextCase{400201, Both("existed resource"), Both("existed resource")},
        TextCase{400202, Both("not found resource"), Both("not found resource")},
        TextCase{401000, Both("unauthorized"), Both("unauthorized")},
        TextCase{400180, Both("invalid platform id"), Both("invalid platform id")},
        TextCase{400207, Both("exist released config"), Both("exist released config")},
        TextCase{500001, Both("store layer exception"), Both("store layer exception")},
        // Given texts.
        TextCase{200001, Both("discover data is no change"), Both("discover data is no change")},
        TextCase{400127, Both("invalid service CMDB"), Both("invalid service CMDB")},
        TextCase{400140, Both("server not open health check"), Both("server not open health check")},
        TextCase{400142, Both("instance can only heartbeat 1 time per second"),
                 Both("instance can only heartbeat 1 time per second")},
        TextCase{400190, Both("invalid flux ratelimit id"), Both("invalid flux ratelimit id")},
        TextCase{403001, Both("server limit the ip access"), Both("server limit the ip access")},
        TextCase{404001, Both("not found the host cmdb"), Both("not found the host cmdb")},
        TextCase{500007, Both("heartbeat execute exception"), Both("heartbeat execute exception")},
        // Version 1 only, and codes without a text.
        TextCase{400149, Both("invalid weight factor"), std::nullopt},
        TextCase{400214, std::nullopt, std::nullopt},
        TextCase{400169, std::nullopt, std::nullopt},
        TextCase{123456, std::nullopt, std::nullopt}));

TEST(ResultCodes, ConstantsAgreeAcrossVersions) {
  static_assert(api::v1::model::ExecuteSuccess == 200000 && api::v2::model::ExecuteSuccess == 200000);
  // Two names share 400170, yet a table holds one text per number: "services existed mesh",
  // derived from the second name.
  static_assert(api::v1::model::InvalidAnnotation == api::v1::model::ServicesExistedMesh);
  static_assert(api::v1::model::InvalidWeightFactor == 400149);
  static_assert(api::v1::model::InvalidInstanceSliceLabel == 400169);
  static_assert(api::v2::model::ServiceExistedFluxRateLimits == 400214);
  EXPECT_EQ(api::v1::model::HeartbeatExceedLimit, 400142u);
  EXPECT_EQ(api::v2::model::NotFoundService, 400301u);
}

}  // namespace
