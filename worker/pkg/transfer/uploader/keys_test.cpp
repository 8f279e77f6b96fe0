/*
 * Checks the key, storage class and header rules through the public functions, mostly as tables
 * with one row per case. Failures are judged by the error and by counting log lines in a sink, so
 * the log messages' names are part of what is tested. The dealHeader tests look at both results of
 * a call: the returned options and the caller's metadata map, which is changed along the way.
 */
#include "worker/pkg/transfer/uploader/keys.h"

#include <gtest/gtest.h>

#include <memory>

#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"

namespace worker::transfer::uploader {
namespace {

// The sink must be declared before the logger, since members are initialised in that order and the
// logger is built on it. A fresh object starts the counts at zero.
struct Logged {
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger logger = cx_logger::NewConsoleLogger(sink);
};

// Only leading slashes go: "/dst/" becomes "dst/", and the trailing one is left for GetPutPath to
// clean.
Config WithSavePath(std::string savePath) {
  Config c;
  while (savePath.starts_with('/')) savePath.erase(0, 1);  // as New stores it
  c.SavePath = std::move(savePath);
  return c;
}

// "x/../../sub/y" under "dst/sub" climbs out to "dst" and comes back in, and is accepted because
// only the cleaned key counts. A lone "/" without a prefix cleans to "/" and gets its trailing
// slash back, hence "//".
TEST(GetPutPath, KeysOfPlainSources) {
  struct Row {
    std::string savePath, source, key;
  } rows[] = {
      {"", "a/b", "a/b"},         {"dst", "a/b", "dst/a/b"}, {"/dst/", "a/b", "dst/a/b"},
      {"dst", "a//b/./c/", "dst/a/b/c/"}, {"", "/a", "/a"},    {"dst", "/a", "dst/a"},
      {"", "/", "//"},            {"dst", "/", "dst/"},      {"", "", ""},
      {"dst", "a/b/", "dst/a/b/"}, {"dst", "a/../b", "dst/b"}, {"dst/sub", "x/../../sub/y", "dst/sub/y"},
  };
  Logged l;
  for (const auto& r : rows) {
    auto key = GetPutPath(WithSavePath(r.savePath), r.source, l.logger);
    ASSERT_TRUE(key.has_value()) << r.savePath << " + " << r.source << ": " << key.error().Text();
    EXPECT_EQ(*key, r.key) << r.savePath << " + " << r.source;
  }
}

// "a/../../x" under "dst" cancels both "a" and "dst" and leaves "x". "../dstx/y" gives "dstx/y",
// which shares the letters of the prefix but not the segment.
TEST(GetPutPath, KeysThatLeaveTheSavePathAreRefused) {
  struct Row {
    std::string savePath, source;
  } rows[] = {
      {"dst", "../x"}, {"dst", "a/../../x"}, {"dst", ".."}, {"", "../x"}, {"", "a/../../x"},
      {"dst/sub", "../other/x"}, {"dst", "../dstx/y"},
  };
  Logged l;
  for (const auto& r : rows) {
    auto key = GetPutPath(WithSavePath(r.savePath), r.source, l.logger);
    ASSERT_FALSE(key.has_value()) << r.savePath << " + " << r.source << " gave " << *key;
    EXPECT_EQ(key.error().Message(), kInvalidFilePath);
    EXPECT_TRUE(key.error().Is(cx_common::ErrorKind::kInvalidArgument));
  }
  // One logger serves the whole table, so the count equals the number of rows only if each refusal
  // is logged exactly once.
  EXPECT_EQ(l.sink->Count("PutPathOutsideSavePath"), std::size(rows));
}

// The "%zz" sits in the query and is never decoded, so that row succeeds. "d%2Fe/f/" shows an
// escaped slash turning into a separator and the trailing slash being dropped, unlike for plain
// sources. URLs without a path give the bare prefix.
TEST(GetPutPath, UrlLists) {
  struct Row {
    std::string url;
    int32_t pathConf;
    std::string key;
  } rows[] = {
      {"http://h.example.com/dir/a%20b.txt", 0, "dst/dir/a b.txt"},
      {"http://h.example.com/dir/a%20b.txt?x=1&y=%zz#frag", 0, "dst/dir/a b.txt"},
      {"http://h.example.com/dir/a%20b.txt", 1, "dst/a b.txt"},
      {"https://h.example.com:8443/dir/a%20b.txt?v=2", 1, "dst/a b.txt"},
      {"http://h.example.com/", 0, "dst"},
      {"http://h.example.com", 0, "dst"},
      {"http://h.example.com/one", 1, "dst/one"},
      {"http://h.example.com/d%2Fe/f/", 0, "dst/d/e/f"},
  };
  Logged l;
  for (const auto& r : rows) {
    Config c = WithSavePath("dst");
    c.IsUrlSrcPlat = true;
    c.PathConf = r.pathConf;
    auto key = GetPutPath(c, r.url, l.logger);
    ASSERT_TRUE(key.has_value()) << r.url << ": " << key.error().Text();
    EXPECT_EQ(*key, r.key) << r.url << " PathConf " << r.pathConf;
  }
}

// The last URL parses well; its decoded path "../../x" joins to "dst/../../x", cleans to "../x"
// and is refused by the prefix check.
TEST(GetPutPath, UrlListsThatDoNotParseOrLeaveThePrefixFail) {
  struct Row {
    std::string url;
    std::string_view error;  // a part of the error's text
  } rows[] = {
      {"http://h.example.com/a%zzb", "invalid URL escape"},
      {"http://h.example.com/a\nb", "control character"},
      {"http://h.example.com:80x/a", "invalid port"},
      {"://h/a", "missing protocol scheme"},
      {"http://h.example.com/%2e%2e/%2e%2e/x", kInvalidFilePath},
  };
  Logged l;
  for (const auto& r : rows) {
    Config c = WithSavePath("dst");
    c.IsUrlSrcPlat = true;
    auto key = GetPutPath(c, r.url, l.logger);
    ASSERT_FALSE(key.has_value()) << r.url << " gave " << *key;
    // Searches for a part of the text, because the parser puts its own words before the reason.
    EXPECT_NE(key.error().Text().find(r.error), std::string::npos) << r.url << ": " << key.error().Text();
  }
  // Four of the five rows fail in parsing; the fifth is logged as a path outside SavePath.
  EXPECT_EQ(l.sink->Count("ParseUrlPathError"), 4u);
}

// A listed type overrides the source's class (type 1 turns ARCHIVE into STANDARD), while 0, 3 and
// 7 follow the source. "maz" in small letters is not a multi-zone bucket, so the prefix is taken
// off.
TEST(ProcessStorageClass, ByStorageTypeAndBucketType) {
  struct Row {
    int32_t storageType;
    std::string bucketType, source, want;
  } rows[] = {
      {1, "", "ARCHIVE", "STANDARD"},
      {2, "", "", "STANDARD_IA"},
      {4, "", "", "ARCHIVE"},
      {5, "", "", "INTELLIGENT_TIERING"},
      {6, "", "", "COLD"},
      {0, "", "ARCHIVE", "ARCHIVE"},
      {3, "", "COLD", "COLD"},
      {7, "", "", "STANDARD"},
      {0, "", "", "STANDARD"},
      {0, "MAZ", "", "MAZ_STANDARD"},
      {2, "MAZ", "", "MAZ_STANDARD_IA"},
      {0, "MAZ", "MAZ_STANDARD", "MAZ_STANDARD"},
      {0, "", "MAZ_STANDARD", "STANDARD"},
      {0, "maz", "MAZ_STANDARD_IA", "STANDARD_IA"},
  };
  for (const auto& r : rows) {
    Config c;
    c.StorageType = r.storageType;
    c.BucketType = r.bucketType;
    HeaderMap h;
    // An empty source leaves the header out, which tests the fall back to STANDARD.
    if (!r.source.empty()) h.Set("StorageClass", r.source);
    EXPECT_EQ(processStorageClass(c, h), r.want) << r.storageType << " " << r.bucketType << " " << r.source;
  }
}

// Etag, Crc64 and ContentMd5 are there as headers that dealHeader does not read; the test below
// checks that the MD5 stays out of the options.
HeaderMap SourceHeader() {
  HeaderMap h;
  h.Set("ContentLength", "1234");
  h.Set("StorageClass", "STANDARD_IA");
  h.Set("CacheControl", "no-cache");
  h.Set("ContentDisposition", "attachment");
  h.Set("ContentEncoding", "gzip");
  h.Set("ContentType", "text/plain");
  h.Set("Expires", "Thu, 01 Jan 2037 00:00:00 GMT");
  h.Set("Etag", "\"abc\"");
  h.Set("Crc64", "99");
  h.Set("ContentMd5", "xyz");
  return h;
}

// The marker text keeps "no metadata at all" apart from an empty value, and avoids reading through
// an unset optional.
std::string MetaValue(const trelkit::ObjectPutHeaderOptions& o, std::string_view name) {
  return o.XVaboMetaXXX ? o.XVaboMetaXXX->Get(name) : std::string("<no metadata>");
}

TEST(DealHeader, ByMigrationHeaderType) {
  // 0 is the type of a job that names no header mode, nearly every job: its headers travel as
  // with 1, and nothing is logged for it; a type outside 0 to 3 travels as 1 with a warning.
  struct Row {
    int32_t type;
    bool warned;
  } rows[] = {{0, false}, {1, false}, {2, false}, {3, false}, {9, true}, {-1, true}};
  for (const auto& [type, warned] : rows) {
    // Made anew for each type, so a warning from one row cannot be counted in the next.
    Logged l;
    Config c;
    c.MigrationHeaderType = type;
    // Given in small letters and read back in canonical form below. The tagging header has no
    // metadata prefix, yet travels in the same map.
    c.NewHeaders = {{"x-vabo-meta-added", "new"}, {"x-vabo-tagging", "k=v"}};
    HeaderMap meta;
    meta.Set("x-vabo-meta-color", "red");
    auto o = dealHeader(c, SourceHeader(), meta, l.logger);
    SCOPED_TRACE("type " + std::to_string(type));
    EXPECT_EQ(o.ContentLength, 1234);
    EXPECT_EQ(o.XVaboStorageClass, "STANDARD_IA");
    EXPECT_TRUE(o.ContentMD5.empty());  // the source's MD5 reaches Put on its own
    EXPECT_EQ(l.sink->Count("MigrationHeaderTypeUnknown"), warned ? 1u : 0u);
    // Counts warnings of any kind, so it also catches one under another name. Type 3 stays silent
    // here because its rename list is empty.
    EXPECT_EQ(l.sink->Count("\tWARN\t"), warned ? 1u : 0u) << l.sink->Text();
    if (type == 2) {
      EXPECT_EQ(o.CacheControl, "");
      EXPECT_EQ(o.ContentType, "");
      EXPECT_EQ(o.Expires, "");
      EXPECT_FALSE(o.XVaboMetaXXX.has_value());
      continue;
    }
    EXPECT_EQ(o.CacheControl, "no-cache");
    EXPECT_EQ(o.ContentDisposition, "attachment");
    EXPECT_EQ(o.ContentEncoding, "gzip");
    EXPECT_EQ(o.ContentType, "text/plain");
    EXPECT_EQ(o.Expires, "Thu, 01 Jan 2037 00:00:00 GMT");
    EXPECT_EQ(MetaValue(o, "X-Vabo-Meta-Color"), "red");
    EXPECT_EQ(MetaValue(o, "X-Vabo-Meta-Added"), "new");
    EXPECT_EQ(MetaValue(o, "X-Vabo-Tagging"), "k=v");
    EXPECT_EQ(meta.Get("X-Vabo-Meta-Added"), "new");  // the caller's map holds what was added
  }
}

// Each text fails at another point: "12a" leaves a rest, "-5" parses but is negative, "abc" and "
// 7" do not start with a digit, and "" stands for a missing header.
TEST(DealHeader, SizeThatIsNotADecimalNumberIsZero) {
  for (std::string bad : {"", "12a", "-5", "abc", " 7"}) {
    Logged l;
    HeaderMap h;
    if (!bad.empty()) h.Set("ContentLength", bad);
    HeaderMap meta;
    EXPECT_EQ(dealHeader(Config{}, h, meta, l.logger).ContentLength, 0) << bad;
  }
}

TEST(DealHeader, HeadersTheClientWritesItselfAreIgnoredWithAWarning) {
  Logged l;
  Config c;
  c.MigrationHeaderType = 1;
  // Seven of the eight names are owned, in mixed case to show that case does not matter; only the
  // metadata entry may get through.
  c.NewHeaders = {{"authorization", "q-sign-algorithm=sha1&secret"}, {"Host", "evil.example.com"},
                  {"CONTENT-LENGTH", "1"},                            {"Date", "x"},
                  {"x-vabo-date", "x"},                               {"X-Vabo-Content-Sha256", "x"},
                  {"x-vabo-security-token", "t"},                     {"x-vabo-meta-kept", "yes"}};
  HeaderMap meta;
  auto o = dealHeader(c, HeaderMap{}, meta, l.logger);
  ASSERT_TRUE(o.XVaboMetaXXX.has_value());
  EXPECT_EQ(o.XVaboMetaXXX->size(), 1u);
  EXPECT_EQ(MetaValue(o, "X-Vabo-Meta-Kept"), "yes");
  EXPECT_EQ(l.sink->Count("NewHeaderIgnored"), 7u);
  // The refused value is not written out: an Authorization value is a credential.
  EXPECT_EQ(l.sink->Count("secret"), 0u);
}

TEST(DealHeader, MetadataRenames) {
  struct Row {
    std::string name;
    std::string migrationHeader;
    // Every row starts from a = 1 and c = 3, so an untouched entry must appear here as well.
    std::vector<std::pair<std::string, std::string>> want;  // the metadata afterwards
    // The number of entries skipped with a warning, and of lists whose decoding reported an error.
    // The wrong type row has one of each: the bad origin is reported, then its entry is skipped as
    // empty, and c still moves to e.
    size_t notExcept = 0, decodeErrors = 0;
  } rows[] = {
      {"prefixed origin moves", R"([{"origin":"x-vabo-meta-a","vabo":"b"}])", {{"X-Vabo-Meta-B", "1"}, {"X-Vabo-Meta-C", "3"}}},
      {"bare names move", R"([{"origin":"a","vabo":"x-vabo-meta-z"}])", {{"X-Vabo-Meta-C", "3"}, {"X-Vabo-Meta-Z", "1"}}},
      {"keys match without case", R"([{"ORIGIN":"a","Vabo":"b"}])", {{"X-Vabo-Meta-B", "1"}, {"X-Vabo-Meta-C", "3"}}},
      {"equal names change nothing", R"([{"origin":"a","vabo":"x-vabo-meta-a"}])", {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-C", "3"}}},
      {"empty destination is skipped", R"([{"origin":"a","vabo":""},{"origin":"c","vabo":"d"}])",
       {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-D", "3"}}, 1},
      {"missing origin is skipped", R"([{"vabo":"b"}])", {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-C", "3"}}, 1},
      {"absent origin changes nothing", R"([{"origin":"nope","vabo":"b"}])", {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-C", "3"}}},
      {"not JSON", R"([{"origin":)", {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-C", "3"}}, 0, 1},
      {"a wrong type keeps the rest", R"([{"origin":5,"vabo":"b"},{"origin":"c","vabo":"e"}])",
       {{"X-Vabo-Meta-A", "1"}, {"X-Vabo-Meta-E", "3"}}, 1, 1},
      {"chained renames in order", R"([{"origin":"a","vabo":"b"},{"origin":"b","vabo":"q"}])",
       {{"X-Vabo-Meta-C", "3"}, {"X-Vabo-Meta-Q", "1"}}},
  };
  for (const auto& r : rows) {
    Logged l;
    Config c;
    c.MigrationHeaderType = 3;
    c.MigrationHeader = r.migrationHeader;
    HeaderMap meta;
    meta.Set("x-vabo-meta-a", "1");
    meta.Set("x-vabo-meta-c", "3");
    auto o = dealHeader(c, HeaderMap{}, meta, l.logger);
    // Built with Set like the metadata itself, so names are compared in the same form. Comparing
    // whole maps also shows that no renamed origin stays behind.
    HeaderMap want;
    for (const auto& [k, v] : r.want) want.Set(k, v);
    EXPECT_EQ(meta, want) << r.name;
    ASSERT_TRUE(o.XVaboMetaXXX.has_value());
    // The options hold a copy of the map, so its size is checked too; a leftover entry there would
    // not show in the value checks.
    EXPECT_EQ(o.XVaboMetaXXX->size(), r.want.size()) << r.name;
    for (const auto& [k, v] : r.want) EXPECT_EQ(MetaValue(o, k), v) << r.name;
    EXPECT_EQ(l.sink->Count("MigrationHeaderCustomTypeNotExcept"), r.notExcept) << r.name;
    EXPECT_EQ(l.sink->Count("MigrationHeaderCustomTypeError"), r.decodeErrors) << r.name;
  }
}

// The rename list is valid and would match, so only the type keeps it from being applied.
TEST(DealHeader, RenamesOnlyApplyToTypeThree) {
  Logged l;
  Config c;
  c.MigrationHeaderType = 1;
  c.MigrationHeader = R"([{"origin":"a","vabo":"b"}])";
  HeaderMap meta;
  meta.Set("x-vabo-meta-a", "1");
  auto o = dealHeader(c, HeaderMap{}, meta, l.logger);
  EXPECT_EQ(MetaValue(o, "X-Vabo-Meta-A"), "1");
  EXPECT_FALSE(o.XVaboMetaXXX->Has("X-Vabo-Meta-B"));
}

}  // namespace
}  // namespace worker::transfer::uploader
