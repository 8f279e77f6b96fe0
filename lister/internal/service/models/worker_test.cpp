// Worker records: address forms, per-job look-ups that hand out copies, and the JSON forms.
#include "lister/internal/service/models/worker.h"

#include <gtest/gtest.h>

#include <string>

namespace lister::service::models {
namespace {

// Checks the worker record in memory and its JSON forms. The address test compares Addr and Url
// for odd inputs, and the look-up test stores two job records and edits what the look-ups return.
// The JSON tests first write and read back full records, then feed the readers partial and
// malformed text. Each test builds its own values, so they share no state and can run in any
// order.
TEST(WorkerInfo, AddrAndUrl) {
  struct Case {
    std::string ip;
    int64_t port;
    std::string addr;
  } cases[] = {
      {"10.0.0.5", 9000, "10.0.0.5:9000"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"", 1949, ":1949"},
      {"fe80::1", 80, "fe80::1:80"},  // "%s:%d" as it stands: no brackets
  };
  for (const auto& c : cases) {
    WorkerInfo w;
    w.Ip = c.ip;
    w.Port = c.port;
    EXPECT_EQ(w.Addr(), c.addr);
    EXPECT_EQ(w.Url(), "http://" + c.addr);
  }
}

// A job without a record gives nullopt, and a worker without jobs gives an empty map, so callers
// need no separate existence check.
TEST(WorkerInfo, TaskInfoLookupsAreCopies) {
  WorkerInfo w;
  EXPECT_EQ(w.GetWorkerTaskInfoByTaskId("job-x"), std::nullopt);
  EXPECT_TRUE(w.GetTaskInfo().empty());

  WorkerTaskInfo a{100, 200, 0.5, 0.25, 3, 4096, {1, 2, 3}, 1700000000};
  WorkerTaskInfo b{1, 2, 0, 0, 0, 0, {}, 5};
  w.TaskInfo.Store("job-a", a);
  w.TaskInfo.Store("job-b", b);

  auto got = w.GetWorkerTaskInfoByTaskId("job-a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, a);
  // Edits both the vector and a plain number, so a look-up that shared only the FragSet storage
  // would fail too.
  got->FragSet.push_back(99);
  got->SpeedInUse = -1;
  EXPECT_EQ(w.GetWorkerTaskInfoByTaskId("job-a"), a) << "the stored record changed through a copy";

  auto all = w.GetTaskInfo();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("job-a"), a);
  EXPECT_EQ(all.at("job-b"), b);
  all.at("job-b").LastHeart = 0;
  EXPECT_EQ(w.GetWorkerTaskInfoByTaskId("job-b"), b);
  EXPECT_EQ(w.GetWorkerTaskInfoByTaskId("job-c"), std::nullopt);
}

TEST(WorkerJson, TaskInfoAndSpeedInfoRoundTrip) {
  // The largest signed 64-bit value would be rounded if the numbers passed through a double, so it
  // shows that FragSet stays integral in both directions.
  WorkerTaskInfo t{100, 200, 0.5, 0.25, 3, 4096, {7, -1, 9223372036854775807}, 1700000000};
  const std::string json = WorkerTaskInfoToJson(t);
  EXPECT_EQ(json,
            R"({"SpeedInUse":100,"SpeedAllocated":200,"FailRate":0.5,"TimeoutRate":0.25,"ConcurrentFileNum":3,)"
            R"("ConcurrentFileSize":4096,"FragSet":[7,-1,9223372036854775807],"LastHeart":1700000000})");
  auto back = WorkerTaskInfoFromJson(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, t);

  WorkerSpeedInfo s{131072, 1310720};
  EXPECT_EQ(WorkerSpeedInfoToJson(s), R"({"SpeedInUse":131072,"SpeedLimit":1310720})");
  auto sback = WorkerSpeedInfoFromJson(WorkerSpeedInfoToJson(s));
  ASSERT_TRUE(sback.has_value());
  EXPECT_EQ(*sback, s);
}

TEST(WorkerJson, ReadingRules) {
  // Absent keys keep zero, a null FragSet reads as empty, the whole number 1 is accepted for a
  // rate, and the unknown key is ignored.
  auto partial = WorkerTaskInfoFromJson(R"({"SpeedInUse":5,"FragSet":null,"FailRate":1,"Other":"x"})");
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(*partial, (WorkerTaskInfo{5, 0, 1.0, 0, 0, 0, {}, 0}));
  auto speed = WorkerSpeedInfoFromJson("{}");
  ASSERT_TRUE(speed.has_value());
  EXPECT_EQ(*speed, WorkerSpeedInfo{});

  // One wrong part refuses the whole text: a non-object, a quoted or fractional integer, a wrong
  // array element, or 2^64-1, which is past the signed 64-bit range.
  const char* badTask[] = {"", "[]", R"({"SpeedInUse":"5"})", R"({"SpeedInUse":1.5})", R"({"FailRate":"x"})",
                           R"({"FragSet":[1,"2"]})", R"({"FragSet":{}})", R"({"LastHeart":18446744073709551615})"};
  for (const char* b : badTask) EXPECT_FALSE(WorkerTaskInfoFromJson(b).has_value()) << b;
  // Null is refused as the whole document, although it is accepted above as the value of FragSet.
  const char* badSpeed[] = {"null", R"({"SpeedLimit":true})", R"({"SpeedInUse":2.5})"};
  for (const char* b : badSpeed) EXPECT_FALSE(WorkerSpeedInfoFromJson(b).has_value()) << b;
}

}  // namespace
}  // namespace lister::service::models
