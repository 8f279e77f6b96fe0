#include "testing/vabo/faults.h"

#include <gtest/gtest.h>

namespace testing_vabo {
namespace {

TEST(ParseFaults, Documents) {
  auto one = ParseFaults(R"({"method":"PUT","path":"/k*","times":2,"status":503,"code":"SlowDown"})");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].method, "PUT");
  EXPECT_EQ((*one)[0].times, 2);
  EXPECT_EQ((*one)[0].status, 503);
  EXPECT_EQ((*one)[0].code, "SlowDown");
  EXPECT_FALSE((*one)[0].body.has_value());

  auto many = ParseFaults(R"({"faults":[{"drop":true},{"bad_crc":true,"body":"x"},{"delay_ms":5}]})");
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  ASSERT_EQ(many->size(), 3u);
  EXPECT_TRUE((*many)[0].drop);
  EXPECT_TRUE((*many)[1].bad_crc);
  EXPECT_EQ((*many)[1].body, "x");
  EXPECT_EQ((*many)[2].delay_ms, 5);

  auto etags = ParseFaults(R"({"faults":[{"bad_etag":true},{"omit_etag":true}]})");
  ASSERT_TRUE(etags.has_value()) << etags.error().Text();
  ASSERT_EQ(etags->size(), 2u);
  EXPECT_TRUE((*etags)[0].bad_etag && !(*etags)[0].omit_etag);
  EXPECT_TRUE((*etags)[1].omit_etag && !(*etags)[1].bad_etag);
  auto again = ParseFaults(FaultsToJson(*etags));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_TRUE((*again)[0].bad_etag && (*again)[1].omit_etag);
}

TEST(ParseFaults, RefusesBadDocuments) {
  const char* bad[] = {
      "",                                  // not JSON
      "[1]",                               // not an object
      R"({"status":503,"tims":2})",        // unknown field
      R"({"status":"503"})",               // wrong type
      R"({"status":99})",                  // no such status
      R"({"status":503,"times":0})",       // applies to nothing
      R"({"method":"GET"})",               // no effect
      R"({"delay_ms":-1})",                // negative delay
      R"({"faults":{"drop":true}})",       // not an array
      R"({"faults":[],"drop":true})",      // mixed forms
  };
  for (const char* doc : bad) EXPECT_FALSE(ParseFaults(doc).has_value()) << doc;
}

TEST(FaultTable, TakesMatchingFaultsForTheirCount) {
  FaultTable t;
  FaultSpec put;
  put.method = "PUT";
  put.path = "/big*";
  put.times = 2;
  put.status = 500;
  ASSERT_TRUE(t.Add(put).has_value());
  FaultSpec any;
  any.bad_crc = true;
  any.times = 2;
  ASSERT_TRUE(t.Add(any).has_value());

  EXPECT_FALSE(t.Take("GET", "/big").value().status);           // only the catch-all matches a GET
  EXPECT_EQ(t.Take("PUT", "/big/1").value().status, 500);
  EXPECT_EQ(t.Take("PUT", "/big/2").value().status, 500);
  EXPECT_TRUE(t.Take("PUT", "/big/3").value().bad_crc);         // the first fault is used up
  EXPECT_FALSE(t.Take("PUT", "/big/4").has_value());
  EXPECT_TRUE(t.Pending().empty());

  FaultSpec none;
  EXPECT_FALSE(t.Add(none).has_value());
  ASSERT_TRUE(t.Add(put).has_value());
  t.Clear();
  EXPECT_FALSE(t.Take("PUT", "/big").has_value());
}

TEST(FaultTable, JsonRoundTrip) {
  FaultSpec f;
  f.method = "POST";
  f.path = "*uploadId=*";
  f.status = 200;
  f.body = "<Error/>";
  f.times = 3;
  auto back = ParseFaults(FaultsToJson({f}));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].path, f.path);
  EXPECT_EQ((*back)[0].body, f.body);
  EXPECT_EQ((*back)[0].times, 3);
}

}  // namespace
}  // namespace testing_vabo
