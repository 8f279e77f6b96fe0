/*
 * Checks the wire helpers by fixed inputs and expected outputs, without a server or any shared
 * state. The range, glob and precondition tests walk tables of cases, where a new case is one more
 * row, and attach the failing input to the message. The remaining tests compare single calls
 * directly, including malformed escapes and dates that must be refused.
 */
#include "testing/vabo/wire.h"

#include <gtest/gtest.h>

namespace testing_vabo {
namespace {

// Most rows use ten bytes, so the valid offsets are 0 to 9 and "bytes=10-" is the first start out
// of reach. The row of size 0 shows that even "bytes=0-" cannot be met by an empty object.
TEST(ResolveRange, FormsAgainstATenByteObject) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeOutcome outcome;
    uint64_t first, last;
  } cases[] = {
      {"", 10, RangeOutcome::Whole, 0, 0},
      {"bytes=0-4", 10, RangeOutcome::Partial, 0, 4},
      {"bytes=3-", 10, RangeOutcome::Partial, 3, 9},
      {"bytes=-3", 10, RangeOutcome::Partial, 7, 9},
      {"bytes=-30", 10, RangeOutcome::Partial, 0, 9},
      {"bytes=5-100", 10, RangeOutcome::Partial, 5, 9},  // the end is clipped
      {"bytes=9-9", 10, RangeOutcome::Partial, 9, 9},
      {"bytes=10-", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=10-20", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=-0", 10, RangeOutcome::Unsatisfiable, 0, 0},
      {"bytes=4-2", 10, RangeOutcome::Whole, 0, 0},      // invalid: ignored
      {"bytes=0-1,3-4", 10, RangeOutcome::Whole, 0, 0},  // several ranges: whole object
      {"items=0-1", 10, RangeOutcome::Whole, 0, 0},
      {"bytes=a-b", 10, RangeOutcome::Whole, 0, 0},
  };
  for (const auto& c : cases) {
    // The 99s match no expected bound, so a Partial result that failed to write the range would
    // show up.
    ByteRange r{99, 99};
    EXPECT_EQ(ResolveRange(c.header, c.size, &r), c.outcome) << c.header;
    // The bounds in the other rows are placeholders and are not compared.
    if (c.outcome == RangeOutcome::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

// "/a*c" on "/abcbc" needs backtracking, since the first "c" is not the end of the text. "/a"
// against "/ab" shows that a pattern must cover the whole text.
TEST(GlobMatch, StarsAndLiterals) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "/anything", true},          {"*", "", true},
      {"/a", "/a", true},               {"/a", "/ab", false},
      {"/a*", "/abc?uploads", true},    {"*uploadId=*", "/k?partNumber=1&uploadId=x", true},
      {"*uploadId=*", "/k?uploads", false}, {"/a*c", "/abcbc", true},
      {"/a*c", "/abcb", false},         {"**x", "yx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Encodings, DecodeAndEncode) {
  EXPECT_EQ(PercentDecode("a%2Fb%20c+d", false), "a/b c+d");
  EXPECT_EQ(PercentDecode("a%2Fb%20c+d", true), "a/b c d");
  // "%zz" has no hexadecimal digits and "%4" is cut short; both stay as written.
  EXPECT_EQ(PercentDecode("bad%zzend%4", false), "bad%zzend%4");
  EXPECT_EQ(SafeEncode("a/b c*!'()~._-"), "a%2Fb%20c%2A%21%27%28%29~._-");
  EXPECT_EQ(ListingEncode("dir/a b+c"), "dir/a%20b%2Bc");
  // One character of three UTF-8 bytes, each above 0x7F, gives three escapes; this would catch a
  // sign error in the digit lookup.
  EXPECT_EQ(SafeEncode("\xe4\xb8\xad"), "%E4%B8%AD");
}

TEST(ParseQuery, KeysWithoutValuesAndDecoding) {
  QueryParams p = ParseQuery("uploads&prefix=a%2Fb+c&&max-keys=5&x=");
  // The query has five items between its "&" signs, but the empty one from "&&" is dropped, which
  // leaves four.
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0], (std::pair<std::string, std::string>("uploads", "")));
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>("prefix", "a/b c")));
  EXPECT_EQ(*FindParam(p, "max-keys"), "5");
  EXPECT_EQ(*FindParam(p, "x"), "");
  // A missing name gives null, unlike "x=" above, which is present with an empty value.
  EXPECT_EQ(FindParam(p, "marker"), nullptr);
}

TEST(XmlEscape, SpecialCharactersOnly) {
  // The byte 0x01 passes through unescaped, and the "&" of each entity written is not escaped
  // again.
  EXPECT_EQ(XmlEscape("a<b>&\"'\x01"), "a&lt;b&gt;&amp;&quot;&apos;\x01");
}

TEST(Times, Formats) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123LL));
  EXPECT_EQ(IsoTime(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(HttpDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  std::chrono::system_clock::time_point back;
  ASSERT_TRUE(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT", &back));
  // HttpDate drops the 123 milliseconds, so the way back yields the time floored to whole seconds.
  EXPECT_EQ(back, std::chrono::floor<std::chrono::seconds>(t));
  EXPECT_FALSE(ParseHttpDate("yesterday", &back));
  EXPECT_FALSE(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT trailing", &back));
}

TEST(PreconditionsHold, IfMatchThenIfUnmodifiedSince) {
  const std::string etag = "\"abc\"";
  const auto modified = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123LL));
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";  // the modification time, in whole seconds
  struct Case {
    // An empty optional stands for a header the request does not carry; an empty string is a
    // header that is present, and as If-Match it matches nothing.
    std::optional<std::string> if_match, since;
    std::string etag;
    bool known_time;
    bool holds;
  } cases[] = {
      {std::nullopt, std::nullopt, etag, true, true},
      {"\"abc\"", std::nullopt, etag, true, true},
      {" \"x\", \"abc\" ", std::nullopt, etag, true, true},
      {"\"a,b\", \"abc\"", std::nullopt, etag, true, true},  // a comma inside a tag
      {"\"a,b\"", std::nullopt, "\"a,b\"", true, true},
      {"\"abd\"", std::nullopt, etag, true, false},
      {"abc", std::nullopt, etag, true, false},          // unquoted: not the tag as answered
      {"W/\"abc\"", std::nullopt, etag, true, false},    // weak: never by strong comparison
      {"\"abc\"", std::nullopt, "W/\"abc\"", true, false},
      {"*", std::nullopt, etag, true, true},
      {"*", std::nullopt, "", false, true},
      {"\"abc\"", std::nullopt, "", true, false},       // an object without a tag
      {"", std::nullopt, etag, true, false},
      {std::nullopt, at, etag, true, true},
      {std::nullopt, "Wed, 15 Nov 2023 00:00:00 GMT", etag, true, true},
      {std::nullopt, "Tue, 14 Nov 2023 22:13:19 GMT", etag, true, false},
      {std::nullopt, "not a date", etag, true, true},   // ignored
      {std::nullopt, at, etag, false, false},           // no time to compare
      {"\"abc\"", "Tue, 14 Nov 2023 22:13:19 GMT", etag, true, true},   // If-Match decides
      {"\"abd\"", "Wed, 15 Nov 2023 00:00:00 GMT", etag, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_match.value_or("(none)") + " | " + c.since.value_or("(none)") + " | " + c.etag);
    // The pointers refer to strings inside the table row, which outlives the call.
    EXPECT_EQ(PreconditionsHold(c.if_match ? &*c.if_match : nullptr, c.since ? &*c.since : nullptr, c.etag,
                                c.known_time ? std::optional(modified) : std::nullopt),
              c.holds);
  }
}

}  // namespace
}  // namespace testing_vabo
