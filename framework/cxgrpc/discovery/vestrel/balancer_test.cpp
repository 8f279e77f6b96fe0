/*
 * Table-driven checks of three free functions: the choice of the sync interval, the copying of
 * call metadata into source metadata, and the mapping of a gRPC status code to a call's return
 * status. Each test walks its own local array and calls one function per row, so rows share no
 * state and can be added or reordered freely.
 */
#include "framework/cxgrpc/discovery/vestrel/balancer.h"

#include <gtest/gtest.h>

namespace cxgrpc::discovery::vestrel {
namespace {

using std::chrono::milliseconds;
using Metadata = std::vector<std::pair<std::string, std::string>>;
using Prefixes = std::optional<std::vector<std::string>>;

TEST(BalancerRules, SyncIntervalDefaultsToFiveSecondsAndAnUpdateWithoutOneKeepsTheLast) {
  struct Case {
    std::optional<milliseconds> current, configured;
    milliseconds want;
  } cases[] = {
      {std::nullopt, std::nullopt, milliseconds(5000)},        // never told: 5 s
      {std::nullopt, milliseconds(0), milliseconds(5000)},     // zero: 5 s
      {std::nullopt, milliseconds(-20), milliseconds(5000)},   // below zero: 5 s
      {std::nullopt, milliseconds(250), milliseconds(250)},
      {milliseconds(250), std::nullopt, milliseconds(250)},    // an update without one keeps it
      {milliseconds(250), milliseconds(900), milliseconds(900)},
  };
  for (const Case& c : cases) {
    // An absent value prints as -1 in the failure text; the negative row uses -20, so the two
    // cannot be confused.
    EXPECT_EQ(SyncInterval(c.current, c.configured), c.want)
        << "current " << (c.current ? c.current->count() : -1) << ", configured "
        << (c.configured ? c.configured->count() : -1);
  }
}

TEST(BalancerRules, SourceMetadataStripsTheFirstMatchingPrefixInListOrder) {
  struct Case {
    const char* name;
    Metadata call;
    // Optional because absent and empty differ: absent copies every key, an empty list copies
    // none.
    Prefixes prefixes;
    // A map, so the order of the call's pairs does not matter and a repeated key has one slot: k
    // with v1 then v2 is expected as v1.
    std::map<std::string, std::string> want;
  } cases[] = {
      {"first prefix in list order wins", {{"x-a-user", "u1"}}, std::vector<std::string>{"x-a-", "x-"}, {{"user", "u1"}}},
      {"list order, not the longest", {{"x-a-user", "u1"}}, std::vector<std::string>{"x-", "x-a-"}, {{"a-user", "u1"}}},
      {"keys matching no prefix are left out", {{"x-a-user", "u1"}, {"trace", "t"}}, std::vector<std::string>{"x-"},
       {{"a-user", "u1"}}},
      {"no prefixes: every key with its first value", {{"k", "v1"}, {"k", "v2"}, {"j", "w"}}, std::nullopt,
       {{"k", "v1"}, {"j", "w"}}},
      {"an empty prefix list copies nothing", {{"k", "v"}}, std::vector<std::string>{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SourceMetadata(c.call, c.prefixes), c.want) << c.name;
}

TEST(BalancerRules, OnlyUnavailableAndDeadlineExceededCountAsFailures) {
  struct Case {
    grpc::StatusCode code;
    // 2 for a counted failure and 1 for the rest, which includes errors such as INTERNAL as well
    // as OK.
    int want;
  } cases[] = {
      {grpc::StatusCode::OK, 1},          {grpc::StatusCode::NOT_FOUND, 1},
      {grpc::StatusCode::INTERNAL, 1},    {grpc::StatusCode::CANCELLED, 1},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, 1}, {grpc::StatusCode::UNAVAILABLE, 2},
      {grpc::StatusCode::DEADLINE_EXCEEDED, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CallRetStatus(c.code), c.want) << "code " << static_cast<int>(c.code);
}

}  // namespace
}  // namespace cxgrpc::discovery::vestrel
