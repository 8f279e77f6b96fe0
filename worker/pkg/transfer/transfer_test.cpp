/*
 * Pins down the header map's naming rules and the transfer helpers' contracts with in-memory
 * values only, so no source or destination service is needed. Most rules with many edge cases are
 * tables whose rows carry an input and the expected outcome, with the input or a row name printed
 * on failure. The metadata cases each start from one valid record and change it, so a rejection
 * can be traced to that change.
 */
#include "worker/pkg/transfer/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker/pkg/transfer/header_map.h"

namespace worker::transfer {
namespace {

// A name that holds a character not allowed in header names, such as a space or a colon, comes
// back untouched instead of being partly recased.
TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x-vabo-meta-color", "X-Vabo-Meta-Color"},
      {"CONTENT-TYPE", "Content-Type"},
      {"etag", "Etag"},
      {"ContentMd5", "Contentmd5"},     // no hyphen: one word
      {"-a-", "-A-"},
      {"x--y", "X--Y"},
      {"1st-2nd", "1st-2nd"},            // digits have no case
      {"my header", "my header"},        // a space: kept exactly as given
      {"My Header", "My Header"},
      {"a:b", "a:b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},    // not a header name either
      {"", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want) << "input \"" << c.in << "\"";
}

// Both spellings must land in one entry, with the values in the order they were added.
TEST(HeaderMap, NamesCompareInCanonicalForm) {
  HeaderMap h;
  h.Add("x-vabo-meta-color", "red");
  h.Add("X-VABO-META-COLOR", "blue");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("X-Vabo-Meta-Color"), "red");  // the first value
  EXPECT_EQ(h.Values("x-vabo-meta-COLOR"), (std::vector<std::string>{"red", "blue"}));
  // All() shows the stored key itself, which code that walks the map and compares prefixes depends
  // on.
  ASSERT_EQ(h.All().count("X-Vabo-Meta-Color"), 1u);  // stored canonical
}

TEST(HeaderMap, ANameWithASpaceIsKeptAsItIs) {
  HeaderMap h;
  h.Set("my header", "1");
  EXPECT_TRUE(h.Has("my header"));
  // Since neither spelling is recased, the two differ as plain text and count as separate names.
  EXPECT_FALSE(h.Has("My Header"));  // no canonical form to meet in
  EXPECT_EQ(h.All().begin()->first, "my header");
}

// Each call spells the name differently, so replacing and deleting are shown to go through the
// canonical form too.
TEST(HeaderMap, SetReplacesEveryValueAndDelRemovesTheName) {
  HeaderMap h;
  h.Add("Etag", "a");
  h.Add("etag", "b");
  h.Set("ETAG", "c");
  EXPECT_EQ(h.Values("Etag"), std::vector<std::string>{"c"});
  h.Del("eTag");
  EXPECT_FALSE(h.Has("Etag"));
  EXPECT_TRUE(h.empty());
}

// Get answers an empty text in both cases, so only Has and Values can tell them apart; the check
// for required metadata keys needs that difference.
TEST(HeaderMap, PresentButEmptyDiffersFromAbsent) {
  HeaderMap h;
  h.Set("Crc64", "");
  EXPECT_TRUE(h.Has("Crc64"));
  EXPECT_EQ(h.Get("Crc64"), "");
  EXPECT_FALSE(h.Has("ContentMd5"));
  EXPECT_EQ(h.Get("ContentMd5"), "");
  EXPECT_TRUE(h.Values("ContentMd5").empty());
  EXPECT_EQ(h.Values("Crc64"), std::vector<std::string>{""});
}

TEST(ChunkRange, Table) {
  struct Case {
    int64_t start, end;
    std::optional<std::string> want;
  };
  // Both offsets are inclusive: 0-8388607 is exactly 8 MiB, and the next chunk starts at 8388608.
  const std::vector<Case> cases = {
      {0, 0, std::nullopt},  // an empty or one-byte file: the whole object, never "bytes=0-0"
      {0, 1, "bytes=0-1"},
      {0, 8388607, "bytes=0-8388607"},
      {8388608, 9000000, "bytes=8388608-9000000"},
  };
  for (const Case& c : cases) {
    TaskChunkNode tn;
    tn.Start = c.start;
    tn.End = c.end;
    EXPECT_EQ(ChunkRange(tn), c.want) << c.start << "-" << c.end;
  }
}

// A record that passes CheckSourceMeta, for the cases below to alter.
SourceMeta GoodMeta() {
  SourceMeta m;
  // Every known key is first present but empty, so a case that deletes one tests absence and not a
  // missing value.
  for (std::string_view key : kSourceHeaderKeys) m.header.Set(key, "");
  m.header.Set("StorageClass", "STANDARD");
  m.header.Set("ContentLength", "42");
  m.header.Set("LastModified", "Mon, 02 Jan 2006 15:04:05 GMT");
  // Given in lower case on purpose: the map stores it as X-Vabo-Meta-Owner, which then meets the
  // case-sensitive prefix test.
  m.meta.Set("x-vabo-meta-owner", "ann");
  m.size = 42;
  return m;
}

TEST(CheckSourceMeta, HoldsDownloadersToTheContract) {
  struct Case {
    const char* name;
    std::function<void(SourceMeta&)> spoil;  // null: left as it is
    bool ok;
  };
  // Rows change the length and the size together where one alone would trip a different check:
  // with "-1" in both, they agree and only the sign is at fault. "0x2a" is 42 in hexadecimal, so
  // it equals the size in value but not in text.
  const std::vector<Case> cases = {
      {"every key present", nullptr, true},
      {"empty values count as present", [](SourceMeta& m) { m.header.Set("Crc64", ""); }, true},
      {"no Crc64 key: read as empty", [](SourceMeta& m) { m.header.Del("Crc64"); }, true},
      {"no LastModified key: read as empty", [](SourceMeta& m) { m.header.Del("LastModified"); }, true},
      {"no StorageClass key", [](SourceMeta& m) { m.header.Del("StorageClass"); }, false},
      {"no ContentLength key", [](SourceMeta& m) { m.header.Del("ContentLength"); }, false},
      {"no length told, size 0", [](SourceMeta& m) { m.size = 0; m.header.Set("ContentLength", ""); }, true},
      {"no length told, size not 0", [](SourceMeta& m) { m.header.Set("ContentLength", ""); }, false},
      {"size and ContentLength differ", [](SourceMeta& m) { m.size = 43; }, false},
      {"ContentLength not decimal", [](SourceMeta& m) { m.header.Set("ContentLength", "0x2a"); }, false},
      {"negative size", [](SourceMeta& m) { m.size = -1; m.header.Set("ContentLength", "-1"); }, false},
      {"metadata without the prefix", [](SourceMeta& m) { m.meta.Set("owner", "ann"); }, false},
      {"metadata of the bare prefix", [](SourceMeta& m) { m.meta.Set("x-vabo-meta-", "x"); }, false},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps one row's change from leaking into the next.
    SourceMeta m = GoodMeta();
    if (c.spoil) c.spoil(m);
    // Only success or failure is compared, so the wording of the errors is free to change.
    EXPECT_EQ(CheckSourceMeta(m).has_value(), c.ok) << c.name;
  }
}

// Covers too few digests, too many, an upper-case one and one of 31 characters; the failing digest
// stands last, so the check has to go past a good first one.
TEST(CheckSampleDigests, OneLowerCaseHexDigestPerRange) {
  const std::string d1 = "5eb63bbbe01eeed093cb22bb8f5acdc3";
  const std::string d2 = "d41d8cd98f00b204e9800998ecf8427e";
  const std::vector<std::string> ranges = {"0-9", "100-199"};
  EXPECT_TRUE(CheckSampleDigests(ranges, {d1, d2}).has_value());
  EXPECT_FALSE(CheckSampleDigests(ranges, {d1}).has_value());
  EXPECT_FALSE(CheckSampleDigests(ranges, {d1, d2, d1}).has_value());
  EXPECT_FALSE(CheckSampleDigests(ranges, {d1, "5EB63BBBE01EEED093CB22BB8F5ACDC3"}).has_value());
  EXPECT_FALSE(CheckSampleDigests(ranges, {d1, d2.substr(1)}).has_value());
  // No ranges and no digests agree in count, so an empty sample passes.
  EXPECT_TRUE(CheckSampleDigests({}, {}).has_value());
}

TEST(PartsInfo, SortsByPartNumber) {
  // The tags follow the part numbers alphabetically, so reading a, b, c afterwards shows that
  // whole records moved and not just their numbers.
  PartsInfo parts = {{3, 10, "c"}, {1, 10, "a"}, {2, 5, "b"}};
  SortPartsInfo(parts);
  // ASSERT, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].ETag, "a");
  EXPECT_EQ(parts[1].ETag, "b");
  EXPECT_EQ(parts[2].ETag, "c");
}

// Entries and error are checked independently, since a row may expect both: the origin of 5 gives
// an error, an empty origin beside its kept "b", and an intact second entry.
TEST(DecodeCustomHeaders, DecodesAsFarAsItCan) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<CustomHeader> want;
    bool err;
  };
  // Broken JSON and a JSON object both give no entries plus an error, whereas an empty array gives
  // no entries and no error.
  const std::vector<Case> cases = {
      {"two entries", R"([{"origin":"x-vabo-meta-a","vabo":"b"},{"origin":"c","vabo":"d"}])",
       {{"x-vabo-meta-a", "b"}, {"c", "d"}}, false},
      {"keys in any case, others ignored", R"([{"ORIGIN":"a","Vabo":"b","extra":1}])", {{"a", "b"}}, false},
      {"a later key wins", R"([{"origin":"a","Origin":"z","vabo":"b"}])", {{"z", "b"}}, false},
      {"null fields stay empty", R"([{"origin":null,"vabo":"b"}])", {{"", "b"}}, false},
      {"a wrong type empties only that field", R"([{"origin":5,"vabo":"b"},{"origin":"c","vabo":"d"}])",
       {{"", "b"}, {"c", "d"}}, true},
      {"an element that is not an object", R"([7,{"origin":"c","vabo":"d"}])", {{"", ""}, {"c", "d"}}, true},
      {"not JSON", "[{", {}, true},
      {"not an array", R"({"origin":"a","vabo":"b"})", {}, true},
      {"empty array", "[]", {}, false},
  };
  for (const Case& c : cases) {
    const DecodedCustomHeaders got = DecodeCustomHeaders(c.text);
    EXPECT_EQ(got.entries, c.want) << c.name;
    EXPECT_EQ(got.err.has_value(), c.err) << c.name;
  }
}

}  // namespace
}  // namespace worker::transfer
