/*
 * Exercises the object store through its public calls, first in memory and then in a data
 * directory. The helpers carry most tests: Open builds a store, Put and PutPart stream data
 * through a writer that they then hand over, and Read and Names turn an answer into one string
 * that a test can compare. Tests share no store: the listing fixture fills a new one before each
 * of its tests, and directory tests work under their own TempDir. The restart test closes one
 * store before opening another on the same directory, since only what reached the disk may carry
 * over.
 */
#include "testing/support/temp_dir.h"
#include "testing/vabo/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/vabo/crc.h"

namespace fs = std::filesystem;

namespace testing_vabo {
namespace {

using TempDir = testing_support::TempDir;

// The defaults give a memory store without a lower limit on part size. A failed open is recorded
// as a test failure and yields null, so the caller keeps running unless it asserts on the pointer.
std::unique_ptr<Store> Open(const std::string& dir = "", uint64_t min_part = 0) {
  StoreOptions o;
  o.data_dir = dir;
  o.min_part_size = min_part;
  auto s = Store::Open(o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// NewWriter creates a missing bucket here, so tests need no CreateBucket first. The ASSERT macros
// require a void function and leave only this helper, not the test that called it.
void Put(Store& s, const std::string& bucket, const std::string& key, const std::string& data) {
  auto w = s.NewWriter(bucket);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Append(data.data(), data.size()));
  auto r = s.PutObject(bucket, key, std::move(*w), {}, std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

// A refusal comes back as its code in angle brackets, such as "<NoSuchKey>", so one comparison
// checks either the bytes or the error.
std::string Read(Store& s, const std::string& bucket, const std::string& key) {
  auto g = s.GetObject(bucket, key);
  if (!g) return "<" + g.error().code + ">";
  std::string out(g->second->Size(), '\0');
  EXPECT_TRUE(g->second->ReadAt(0, out.data(), out.size()));
  return out;
}

// Objects come before groups whatever their order in the listing, so expected strings must be
// written that way: "a c e [b/] [d/] ", not in key order.
std::string Names(const ListPage& p) {
  std::string out;
  for (const auto& o : p.contents) out += o.key + " ";
  for (const auto& c : p.common_prefixes) out += "[" + c + "] ";
  if (p.truncated) out += "next=" + p.next_marker;
  return out;
}

class StoreListing : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Open();
    // Each object's data is its own key. The set mixes plain keys, a group with a nested group
    // (b/3/) and a group of one (d/).
    for (const char* k : {"a", "b/1", "b/2", "b/3/x", "c", "d/1", "e"}) Put(*store_, "bk-1", k, k);
  }
  std::unique_ptr<Store> store_;
};

// A group counts as one entry towards the maximum and can itself be the marker. With delimiter "/"
// and a maximum of 2, the first page is a and b/, so next_marker is "b/"; resuming from there
// passes over all b/ keys and gives c and d/.
TEST_F(StoreListing, PrefixMarkerDelimiterAndMaxKeys) {
  struct Case {
    const char *prefix, *marker, *delimiter;
    int max;
    const char* want;
  } cases[] = {
      {"", "", "", 1000, "a b/1 b/2 b/3/x c d/1 e "},
      {"b/", "", "", 1000, "b/1 b/2 b/3/x "},
      {"b/", "b/1", "", 1000, "b/2 b/3/x "},
      {"", "", "/", 1000, "a c e [b/] [d/] "},
      {"b/", "", "/", 1000, "b/1 b/2 [b/3/] "},
      {"", "", "", 2, "a b/1 next=b/1"},
      {"", "", "/", 2, "a [b/] next=b/"},
      {"", "b/", "/", 2, "c [d/] next=d/"},  // the group at the marker is not answered again
      {"", "b/2", "/", 1000, "c e [d/] "},    // a marker inside a group skips the group
      {"", "e", "", 1000, ""},
      {"zz", "", "", 1000, ""},
      {"", "", "", 0, ""},
      {"", "", "", 7, "a b/1 b/2 b/3/x c d/1 e "},  // exactly full: not truncated
  };
  for (const auto& c : cases) {
    auto page = store_->List("bk-1", c.prefix, c.marker, c.delimiter, c.max);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(Names(*page), c.want) << "prefix=" << c.prefix << " marker=" << c.marker << " delim=" << c.delimiter
                                    << " max=" << c.max;
  }
}

// With pages of 2, the seven keys take four pages and the five delimited entries take three. The
// delimited text comes out in key order only because each full page holds one object followed by
// one group.
TEST_F(StoreListing, PagingVisitsEveryEntryOnce) {
  for (const char* delim : {"", "/"}) {
    std::string marker, all;
    int pages = 0;
    while (true) {
      auto page = store_->List("bk-1", "", marker, delim, 2);
      ASSERT_TRUE(page.has_value());
      // Rebuilt with truncated off, so that Names leaves out the "next=" text and the pages join
      // into one plain string.
      all += Names(ListPage{page->contents, page->common_prefixes, false, ""});
      ++pages;
      if (!page->truncated) break;
      // An empty marker would start the listing again from the first key.
      ASSERT_FALSE(page->next_marker.empty());
      marker = page->next_marker;
      // Bounds the loop should a marker ever fail to advance.
      ASSERT_LT(pages, 10);
    }
    EXPECT_EQ(all, std::string(delim).empty() ? "a b/1 b/2 b/3/x c d/1 e " : "a [b/] c [d/] e ") << delim;
  }
}

TEST(Store, ObjectLifecycleAndErrors) {
  auto s = Open();
  // The bucket does not exist yet either; with auto-creation on, the answer expected is still
  // about the key.
  EXPECT_EQ(Read(*s, "bk-1", "k"), "<NoSuchKey>");
  Put(*s, "bk-1", "k", "one");
  Put(*s, "bk-1", "k", "two!");
  EXPECT_EQ(Read(*s, "bk-1", "k"), "two!");
  auto g = s->GetObject("bk-1", "k");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->first.size, 4u);
  EXPECT_EQ(g->first.crc64, Crc64("two!"));
  EXPECT_EQ(g->first.etag, "\"" + std::string("9f5b6d9a034d175868bf593885b7dc4e") + "\"");  // MD5 of "two!"
  EXPECT_EQ(s->DeleteBucket("bk-1").error().code, "BucketNotEmpty");
  EXPECT_TRUE(s->DeleteObject("bk-1", "k").has_value());
  EXPECT_TRUE(s->DeleteObject("bk-1", "k").has_value());  // deleting twice is no error
  EXPECT_EQ(Read(*s, "bk-1", "k"), "<NoSuchKey>");
  EXPECT_TRUE(s->DeleteBucket("bk-1").has_value());

  auto w = s->NewWriter("bk-1");
  ASSERT_TRUE(w.has_value());
  (*w)->Append("abc", 3);
  // Sixteen bytes is the length of a raw MD5 digest, so the value has the right form and is
  // refused for not matching "abc".
  auto bad = s->PutObject("bk-1", "k", std::move(*w), {}, std::string(16, 'x'));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "BadDigest");
  EXPECT_EQ(Read(*s, "bk-1", "k"), "<NoSuchKey>");
  EXPECT_EQ(s->NewWriter("Bad_Bucket").error().code, "InvalidBucketName");
}

TEST(Store, NoAutoCreateRefusesUnknownBuckets) {
  StoreOptions o;
  o.auto_create_buckets = false;
  auto s = std::move(*Store::Open(o));
  EXPECT_EQ(s->NewWriter("bk-1").error().code, "NoSuchBucket");
  EXPECT_EQ(s->List("bk-1", "", "", "", 10).error().code, "NoSuchBucket");
  ASSERT_TRUE(s->CreateBucket("bk-1").has_value());
  EXPECT_TRUE(s->NewWriter("bk-1").has_value());
}

// A refused writer is passed on in the same result type, so callers compare error codes without
// caring which of the two calls refused.
ServiceResult<PartMeta> PutPart(Store& s, const std::string& id, int n, const std::string& data,
                                const std::string& key = "big") {
  auto w = s.NewWriter("bk-1");
  if (!w) return std::unexpected(w.error());
  (*w)->Append(data.data(), data.size());
  return s.PutPart("bk-1", key, id, n, std::move(*w), std::nullopt);
}

TEST(Store, MultipartRules) {
  auto s = Open("", 3);
  auto id = s->InitiateUpload("bk-1", "big", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(id.has_value());
  auto p1 = PutPart(*s, *id, 1, "aaaa");
  auto p2 = PutPart(*s, *id, 2, "bb");
  auto p3 = PutPart(*s, *id, 3, "c");
  ASSERT_TRUE(p1 && p2 && p3);
  // An upload id is valid only together with the key it was initiated for.
  EXPECT_EQ(PutPart(*s, *id, 1, "x", "other-key").error().code, "NoSuchUpload");
  EXPECT_EQ(PutPart(*s, "0123", 1, "x").error().code, "NoSuchUpload");

  struct Case {
    std::vector<std::pair<int, std::string>> parts;
    const char* code;
  } refused[] = {
      {{}, "MalformedXML"},
      {{{2, p2->etag}, {1, p1->etag}}, "InvalidPartOrder"},
      {{{1, p1->etag}, {1, p1->etag}}, "InvalidPartOrder"},
      {{{1, p2->etag}}, "InvalidPart"},
      {{{1, p1->etag}, {4, p1->etag}}, "InvalidPart"},
      {{{1, p1->etag}, {2, p2->etag}, {3, p3->etag}}, "EntityTooSmall"},  // part 2 is below 3 bytes
  };
  // All cases run against the same upload, so each refusal must leave it and its parts intact; the
  // successful completion further down depends on that.
  for (const auto& c : refused) {
    auto r = s->CompleteUpload("bk-1", "big", *id, c.parts);
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().code, c.code);
  }
  // A part sent again replaces the earlier one.
  auto p2b = PutPart(*s, *id, 2, "BBB");
  ASSERT_TRUE(p2b.has_value());
  auto listed = s->ListParts("bk-1", "big", *id, 0, 2);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->parts.size(), 2u);
  EXPECT_TRUE(listed->truncated);
  // The marker is the last part number answered, and the next page starts after it: passing 2
  // yields part 3 alone.
  EXPECT_EQ(listed->next_marker, 2);
  EXPECT_EQ(listed->parts[1].etag, p2b->etag);
  auto rest = s->ListParts("bk-1", "big", *id, 2, 2);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->parts.size(), 1u);
  EXPECT_EQ(rest->parts[0].number, 3);
  EXPECT_FALSE(rest->truncated);

  // ETags are accepted with or without their quotes.
  std::string bare = p1->etag.substr(1, p1->etag.size() - 2);
  // The sizes are now 4, 3 and 1. Replacing part 2 brought it up to the minimum of 3, and the last
  // part is exempt from it.
  auto done = s->CompleteUpload("bk-1", "big", *id, {{1, bare}, {2, p2b->etag}, {3, p3->etag}});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->crc64, Crc64("aaaaBBBc"));
  // The ETag of an assembled object ends in a dash and the number of parts, inside the closing
  // quote.
  EXPECT_EQ(done->etag.substr(done->etag.size() - 3), "-3\"");
  EXPECT_EQ(Read(*s, "bk-1", "big"), "aaaaBBBc");
  EXPECT_EQ(s->UploadCount("bk-1"), 0u);
  EXPECT_EQ(s->ListParts("bk-1", "big", *id, 0, 10).error().code, "NoSuchUpload");
}

TEST(Store, AbortRemovesTheUpload) {
  auto s = Open();
  auto id = s->InitiateUpload("bk-1", "k", {});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(PutPart(*s, *id, 1, "x", "k").has_value());
  EXPECT_EQ(s->UploadCount("bk-1"), 1u);
  // A refused abort must change nothing, as the next line aborts the same upload under its real
  // key.
  EXPECT_EQ(s->AbortUpload("bk-1", "other", *id).error().code, "NoSuchUpload");
  EXPECT_TRUE(s->AbortUpload("bk-1", "k", *id).has_value());
  EXPECT_EQ(s->UploadCount("bk-1"), 0u);
  EXPECT_EQ(s->AbortUpload("bk-1", "k", *id).error().code, "NoSuchUpload");
  EXPECT_EQ(Read(*s, "bk-1", "k"), "<NoSuchKey>");
}

// Every file below `dir`, relative to it.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  return out;
}

// The id of the one upload recorded under a data directory.
std::string UploadIdOf(const std::string& data) {
  for (const auto& f : fs::recursive_directory_iterator(data)) {
    std::string name = f.path().filename().string();
    // 37 characters are a 32-character id plus ".json".
    if (f.path().parent_path().filename() == "uploads" && name.size() == 37) return name.substr(0, 32);
  }
  return {};
}

TEST(Store, DirectoryModeKeepsKeysInsideAndSurvivesReopen) {
  TempDir tmp;
  // Nested so that a key joined to the path unhashed would still land inside the temporary
  // directory, where the checks can see it: "../../etc/x" would become a/etc/x.
  std::string data = tmp.path() + "/a/b/data";
  // The explicit length 8 keeps the bytes after the NUL, where a plain literal would end the key.
  const std::vector<std::string> keys = {"../../etc/x", "../../../x", "/abs/path", "..", ".", "a/../../b",
                                         std::string("nul\0byte", 8), "\x01ctl"};
  {
    auto s = Open(data);
    for (const auto& k : keys) Put(*s, "bk-1", k, "v:" + k);
    auto id = s->InitiateUpload("bk-1", "../../up", {});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(PutPart(*s, *id, 1, "part", "../../up").has_value());
  }
  // Nothing was written beside the data directory, and nothing under it bears a key's text.
  for (const auto& f : FilesUnder(tmp.path())) {
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(f.rfind("a/b/data/buckets/bk-1/", 0), 0u) << f;
    EXPECT_EQ(f.find("etc"), std::string::npos) << f;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/a/etc"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/etc"));

  auto s = Open(data);
  for (const auto& k : keys) EXPECT_EQ(Read(*s, "bk-1", k), "v:" + k);
  auto page = s->List("bk-1", "", "", "", 1000);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->contents.size(), keys.size());
  // The unfinished upload survives with its part, and can be completed after the restart.
  ASSERT_EQ(s->UploadCount("bk-1"), 1u);
  size_t blobs = 0;
  for (const auto& f : FilesUnder(data)) blobs += f.find("/blobs/") != std::string::npos;
  // One blob for each object and one for the uploaded part.
  EXPECT_EQ(blobs, keys.size() + 1);
  {
    const std::string id = UploadIdOf(data);
    auto parts = s->ListParts("bk-1", "../../up", id, 0, 1000);
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->parts.size(), 1u);
    EXPECT_EQ(parts->parts[0].size, 4u);
    EXPECT_EQ(parts->parts[0].crc64, Crc64("part"));
    auto done = s->CompleteUpload("bk-1", "../../up", id, {{1, parts->parts[0].etag}});
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(Read(*s, "bk-1", "../../up"), "part");
    EXPECT_EQ(s->UploadCount("bk-1"), 0u);
    // Removed again so that the file count below covers only the original keys.
    ASSERT_TRUE(s->DeleteObject("bk-1", "../../up").has_value());
  }

  // Replacing and deleting leave no stray files behind.
  Put(*s, "bk-1", keys[0], "new");
  ASSERT_TRUE(s->DeleteObject("bk-1", keys[1]).has_value());
  // An object takes two files, its blob and its metadata. Eight keys less the deleted one give 14,
  // which also leaves no room for the replaced blob or the finished upload's record.
  EXPECT_EQ(FilesUnder(data).size(), 2 * (keys.size() - 1));
  EXPECT_EQ(Read(*s, "bk-1", keys[0]), "new");
}

TEST(Store, DirectoryModeReadersKeepTheirBytesWhenReplaced) {
  TempDir tmp;
  auto s = Open(tmp.path());
  Put(*s, "bk-1", "k", "old bytes");
  auto g = s->GetObject("bk-1", "k");
  ASSERT_TRUE(g.has_value());
  // The handle from GetObject is still held here, and must go on answering the nine old bytes
  // while a new read finds the replacement.
  Put(*s, "bk-1", "k", "new");
  std::string got(g->second->Size(), '\0');
  ASSERT_TRUE(g->second->ReadAt(0, got.data(), got.size()));
  EXPECT_EQ(got, "old bytes");
  EXPECT_EQ(Read(*s, "bk-1", "k"), "new");
}

TEST(Store, DirectoryModeIgnoresForeignEntries) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/buckets/Not_A_Bucket/objects");
  fs::create_directories(tmp.path() + "/buckets/bk-1/objects");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store opens.
  std::ofstream(tmp.path() + "/buckets/bk-1/objects/garbage.json") << "{not json";
  auto s = Open(tmp.path());
  ASSERT_NE(s, nullptr);
  auto page = s->List("bk-1", "", "", "", 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->contents.empty());
}

}  // namespace
}  // namespace testing_vabo
