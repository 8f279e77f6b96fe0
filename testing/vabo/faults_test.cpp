/*
 * Checks the fault documents and the fault table without a server. The ParseFaults tests read
 * JSON, compare fields and often send the result through FaultsToJson and back, so that a field
 * lost in either direction shows up. The FaultTable tests add faults and then call Take and Peek
 * in a fixed order; each expectation depends on the counts left by the calls before it.
 */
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
  // An absent body must stay distinct from an empty one, which is a valid answer body.
  EXPECT_FALSE((*one)[0].body.has_value());

  // The second fault has a body but no status; it is accepted because `bad_crc` already counts as
  // an effect.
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

TEST(ParseFaults, CutsMisstatedTotalsAndSkips) {
  auto parsed = ParseFaults(R"({"faults":[{"method":"GET","skip":2,"cut_after":100},{"range_total":12345}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].skip, 2);
  EXPECT_EQ((*parsed)[0].cut_after, 100u);
  EXPECT_FALSE((*parsed)[0].range_total.has_value());
  EXPECT_EQ((*parsed)[1].range_total, 12345u);
  EXPECT_FALSE((*parsed)[1].cut_after.has_value());
  // The round trip must also keep absent counts absent: a `cut_after` written as 0 would cut the
  // whole body instead of nothing.
  auto again = ParseFaults(FaultsToJson(*parsed));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)[0].skip, 2);
  EXPECT_EQ((*again)[0].cut_after, 100u);
  EXPECT_EQ((*again)[1].range_total, 12345u);
  EXPECT_FALSE((*again)[1].cut_after.has_value());
}

TEST(ParseFaults, ResetAfterPartOfTheBody) {
  // The "&" after the 3 keeps the pattern from matching part 30 or 31.
  auto parsed = ParseFaults(R"({"method":"PUT","path":"*partNumber=3&*","reset_after":4096})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ((*parsed)[0].reset_after, 4096u);
  auto again = ParseFaults(FaultsToJson(*parsed));
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)[0].reset_after, 4096u);
  EXPECT_FALSE(ParseFaults(R"({"reset_after":-1})").has_value());
}

// Syntax, type and unknown-field errors surface as exceptions inside ParseFaults, range and
// no-effect errors through Validate. Both must end as a failed Result.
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
      R"({"drop":true,"skip":-1})",        // negative skip
      R"({"skip":1})",                     // no effect
      R"({"cut_after":-5})",               // not a count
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

  // A status of 0 shows that the PUT fault did not apply. This call uses one of the catch-all's
  // two, which leaves exactly one for the PUT to /big/3 below.
  EXPECT_FALSE(t.Take("GET", "/big").value().status);           // only the catch-all matches a GET
  EXPECT_EQ(t.Take("PUT", "/big/1").value().status, 500);
  EXPECT_EQ(t.Take("PUT", "/big/2").value().status, 500);
  EXPECT_TRUE(t.Take("PUT", "/big/3").value().bad_crc);         // the first fault is used up
  EXPECT_FALSE(t.Take("PUT", "/big/4").has_value());
  EXPECT_TRUE(t.Pending().empty());

  // A default FaultSpec names no effect, so Add must refuse it just as parsing does.
  FaultSpec none;
  EXPECT_FALSE(t.Add(none).has_value());
  ASSERT_TRUE(t.Add(put).has_value());
  t.Clear();
  EXPECT_FALSE(t.Take("PUT", "/big").has_value());
}

TEST(FaultTable, RangeGlobNarrowsTheMatch) {
  FaultTable t;
  FaultSpec second;
  second.method = "GET";
  second.range = "bytes=1048576-*";
  second.times = 5;
  second.status = 500;
  ASSERT_TRUE(t.Add(second).has_value());
  // Without a Range field the text to match is empty, and the pattern needs at least
  // "bytes=1048576-".
  EXPECT_FALSE(t.Take("GET", "/big").has_value());                       // no Range field
  EXPECT_FALSE(t.Take("GET", "/big", "bytes=0-1048575").has_value());
  // Peek must not use up a call or change what the next Take returns.
  EXPECT_TRUE(t.Peek("GET", "/big", "bytes=1048576-2097151").has_value());
  EXPECT_EQ(t.Take("GET", "/big", "bytes=1048576-2097151").value().status, 500);
  // One of the five calls is spent, so the fault is still pending and its range pattern can be
  // checked after a round trip.
  auto back = ParseFaults(FaultsToJson(t.Pending()));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].range, "bytes=1048576-*");
}

TEST(FaultTable, SkippedRequestsPassToLaterFaults) {
  FaultTable t;
  // Skip goes from 2 to 1 on the first GET of /k, stays 1 for /other, and reaches 0 on the second
  // GET of /k. Only the third is dropped.
  ASSERT_TRUE(t.Add({.method = "GET", .path = "/k", .skip = 2, .drop = true}).has_value());
  // Has no path and a single call, so it takes the first GET and is gone before the GET of /other.
  ASSERT_TRUE(t.Add({.method = "GET", .status = 503}).has_value());
  ASSERT_TRUE(t.Add({.method = "HEAD", .hook = [] {}}).has_value());  // a hook alone is an effect

  EXPECT_EQ(t.Peek("GET", "/k").value().status, 503);  // the skipping fault is passed over
  EXPECT_EQ(t.Take("GET", "/k").value().status, 503);  // counted by the first, taken by the second
  EXPECT_FALSE(t.Take("GET", "/other").has_value());   // another path is not counted
  EXPECT_FALSE(t.Take("GET", "/k").has_value());       // the second GET of /k passes
  EXPECT_TRUE(t.Peek("GET", "/k").value().drop);
  EXPECT_TRUE(t.Take("GET", "/k").value().drop);       // the third is cut
  EXPECT_FALSE(t.Take("GET", "/k").has_value());
  EXPECT_TRUE(static_cast<bool>(t.Take("HEAD", "/k").value().hook));
  EXPECT_TRUE(t.Pending().empty());
}

// Covers a raw body sent with status 200, and a pattern over the query, whose "*" and "=" must
// come back unchanged.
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
