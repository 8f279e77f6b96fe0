/*
 * Feeds known calls into the counters, drains them, and checks the monitor records and log lines
 * built from the result. The API test goes through ApiCounters and MakeApiRecord, the service test
 * through InstanceCallWindows and MakeServiceRecords, and both take the reporter's identity from
 * one helper. Record ids are random, so they are checked by shape, and the expected log lines copy
 * the id from the record itself.
 */
#include "vestrel/pkg/plugin/statreporter/monitor/records.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vestrel::plugin::statreporter::monitor {
namespace {

using namespace std::chrono_literals;

Reporter Who() {
  Reporter w;
  w.clientHost = "10.1.2.3";
  w.token.set_uid("0D3F1A52-6C1B-4C8E-9D2E-7A1B2C3D4E5F");
  w.token.set_pid(42);
  return w;
}

// Code 0 takes the success path, so a failed call with code 0 can't be made with this helper.
model::APICallResult Call(int32_t code, std::chrono::milliseconds delay) {
  model::APICallResult r(model::ApiGetOneInstance);
  if (code == 0) r.SetSuccess(delay);
  else r.SetFail(code, delay);
  return r;
}

// A version-4 UUID in upper-case text: 8-4-4-4-12 hexadecimal digits, version 4, variant 8 to B.
bool IsUuid(std::string_view s) {
  // The fixed indexes 14 and 19 in the last check rely on this length.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash at the four places and a stray dash anywhere
    // else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return s[14] == '4' && std::string_view("89AB").find(s[19]) != std::string_view::npos;
}

TEST(ApiRecords, OneWindowOfLookupsGivesOneRecordPerCodeWithItsKindOfFailure) {
  ApiCounters counters;
  // The calls go in as 1004, 0, 1001, while the expected records come out as success, 1001, 1004:
  // the drain order does not follow the order of the calls.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(counters.Add(Call(1004, 70ms)));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(counters.Add(Call(0, 55ms)));
  ASSERT_TRUE(counters.Add(Call(1001, 10ms)));
  std::vector<v1::SDKAPIStatistics> records;
  for (const auto& c : counters.Drain()) records.push_back(MakeApiRecord(c, Who()));
  ASSERT_EQ(records.size(), 3u);

  struct Want {
    const char* code;
    bool success;
    v1::APIResultType result;
    const char* range;
    uint32_t count;
  };
  // Calls with the same code and delay range merge: three 1004 failures of 70 ms fall in
  // [50ms,100ms) and give one record with count 3.
  const Want want[] = {
      {"Success", true, v1::Success, "[50ms,100ms)", 2},
      {"ErrCodeAPIInvalidArgument", false, v1::UserFail, "[0ms,50ms)", 1},
      {"ErrCodeAPITimeoutError", false, v1::VestrelFail, "[50ms,100ms)", 3},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(want[i].code);
    const auto& r = records[i];
    // An assertion, not an expectation: substr(3) on the next line throws if the id is shorter
    // than the prefix.
    ASSERT_TRUE(r.id().value().starts_with("sdk"));
    EXPECT_TRUE(IsUuid(std::string_view(r.id().value()).substr(3))) << r.id().value();
    EXPECT_EQ(r.key().sdk_api().value(), "Consumer::GetOneInstance");
    EXPECT_EQ(r.key().res_code().value(), want[i].code);
    EXPECT_EQ(r.key().success().value(), want[i].success);
    EXPECT_EQ(r.key().result(), want[i].result);
    EXPECT_EQ(r.key().delay_range().value(), want[i].range);
    EXPECT_EQ(r.key().client_host().value(), "10.1.2.3");
    EXPECT_EQ(r.key().client_version().value(), "2.5.12");
    EXPECT_EQ(r.key().client_type().value(), "vestrel-cpp");
    EXPECT_EQ(r.key().uid(), Who().token.uid());
    EXPECT_EQ(r.value().total_request_per_minute().value(), want[i].count);
  }
  EXPECT_NE(records[0].id().value(), records[1].id().value());
  EXPECT_EQ(ApiRecordText(records[2]),
            "uid: 0D3F1A52-6C1B-4C8E-9D2E-7A1B2C3D4E5F | id: " + records[2].id().value() +
                " | client_type: vestrel-cpp | client_version: 2.5.12 | api: Consumer::GetOneInstance | ret_code: "
                "ErrCodeAPITimeoutError | success: false | result_type: VestrelFail | delay_range: [50ms,100ms) | "
                "total_requests_in_minute: 3");
}

TEST(ServiceRecords, SuccessAndFailureGoAsTwoRecordsWithDelaysInWholeMilliseconds) {
  InstanceCallWindows w;
  // Two delays of 1.6 ms add up to 3.2 ms and are reported as 3. Cutting each to whole
  // milliseconds before adding would give 2.
  w.Add(0, false, 1, 1'600'000, 1);
  w.Add(0, false, 1, 1'600'000, 2);
  // One nanosecond short of 11 ms is reported as 10, so the delay is cut, not rounded. It is also
  // the total for the four requests and is not multiplied by them.
  w.Add(0, true, 4, 10'999'999, 3);
  auto counts = w.Drain(4);
  // Successes and failures of code 0 share one drained entry; MakeServiceRecords splits them.
  ASSERT_EQ(counts.size(), 1u);
  auto records = MakeServiceRecords(counts[0], "Test", "orders", "10.0.0.9", 8080, Who());
  ASSERT_EQ(records.size(), 2u);
  const auto& ok = records[0];
  EXPECT_TRUE(ok.id().value().starts_with("svc"));
  EXPECT_TRUE(IsUuid(std::string_view(ok.id().value()).substr(3)));
  EXPECT_TRUE(ok.key().success().value());
  // The getter also returns 0 when the oneof is unset, so the case is checked too.
  EXPECT_EQ(ok.key().res_code_case(), v1::ServiceStatisticsKey::kResCodeInt32);
  EXPECT_EQ(ok.key().res_code_int32(), 0);
  EXPECT_EQ(ok.key().instance_host().value(), "10.0.0.9:8080");
  EXPECT_EQ(ok.value().total_request_per_minute().value(), 2u);
  EXPECT_EQ(ok.value().total_delay_per_minute().value(), 3u);  // 3.2 ms
  EXPECT_EQ(ok.sdk_token().ip(), "10.1.2.3");                  // the token had none
  EXPECT_EQ(ok.sdk_token().pid(), 42u);
  const auto& failed = records[1];
  EXPECT_FALSE(failed.key().success().value());
  EXPECT_EQ(failed.value().total_request_per_minute().value(), 4u);
  EXPECT_EQ(failed.value().total_delay_per_minute().value(), 10u);
  EXPECT_EQ(ServiceRecordText(failed), "id: " + failed.id().value() +
                                           " | caller_host: 10.1.2.3 | namespace: Test | service: orders | "
                                           "instance_host: 10.0.0.9:8080 | resCode: 0 | success: false | "
                                           "total_requests_in_minute: 4 | total_delay_in_minute: 10ms");

  // A configured address stays; a code without failures makes one record.
  Reporter configured = Who();
  configured.token.set_ip("192.168.0.7");
  ServiceCallCount only;
  only.code = 500;
  // Slot 0 holds the successful calls, whatever the code is.
  only.count[0] = 1;
  auto one = MakeServiceRecords(only, "Test", "orders", "h", 1, configured);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].sdk_token().ip(), "192.168.0.7");
  EXPECT_EQ(one[0].key().res_code_int32(), 500);
}

}  // namespace
}  // namespace vestrel::plugin::statreporter::monitor
