/*
 * Tests the on-disk cache of registry answers, from file naming through saving, loading and
 * checking to deletion. Tests that touch cache files build a Fixture, which puts a
 * CachePersistHandler over a fresh temporary directory, then plant files with WriteAll or
 * CopyTestdata and compare the results, the bytes on disk and the captured log lines. The handler
 * pauses through the Fixture's clock, so the number of recorded sleeps shows how many attempts
 * failed. SmallV1 and SmallV2 must stay in step with the golden files save_v1.json and
 * save_v2.json, because saved bytes are compared exactly.
 */
#include "vestrel/pkg/plugin/localregistry/common/persist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "v1/model/response.pb.h"
#include "v2/model/request.pb.h"
#include "vestrel/pkg/model/pb/pb_testing.h"
#include "testing/support/build_paths_testing.h"

namespace vestrel::plugin::localregistry::common {
namespace {

namespace v1 = ::api::v1::model;
namespace v2 = ::api::v2::model;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged for the golden comparisons. A file that cannot be opened
// reads as an empty string and raises no error here.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The old content is dropped first, and the stream closes on return, so the handler sees the full
// text as soon as this call ends.
void WriteAll(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Owns one uniquely named directory and removes the whole tree at scope end, so whatever uses the
// path must be finished by then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to live in a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "cachefiles-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Members are destroyed in reverse order, so the handler goes first and its directory last. With
// the default of 5 write retries a failing save makes 6 attempts, and each pause is 1 ms on the
// shared clock, which the tests read back.
struct Fixture {
  TempDir dir;
  std::shared_ptr<cx_common::StepClock> clock = std::make_shared<cx_common::StepClock>();
  std::unique_ptr<CachePersistHandler> handler;

  // An empty sub keeps the handler in the temporary directory itself; otherwise New has to create
  // the subdirectory.
  explicit Fixture(const fs::path& sub = {}, int maxWriteRetry = 5, int maxReadRetry = 1) {
    auto made = CachePersistHandler::New((dir.path() / sub).string(), maxWriteRetry, maxReadRetry,
                                         std::chrono::milliseconds(1), clock);
    // A constructor cannot use the ASSERT macros, because they return from the function. If New
    // fails, the test is marked as failed and handler stays null.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (made) handler = std::move(*made);
  }
  // Asks the handler for its directory, so a Fixture with a subdirectory resolves names to the
  // right place.
  fs::path File(const std::string& name) const { return fs::path(handler->PersistDir()) / name; }
  void CopyTestdata(const std::string& name) const {
    fs::copy_file(fs::path(CX_TESTDATA_DIR) / "load" / name, File(name), fs::copy_options::overwrite_existing);
  }
};

// The space in the name exercises file name escaping, and the two tokens are there so that the
// golden comparison shows a save leaves them out.
v1::DiscoverResponse SmallV1() {
  v1::DiscoverResponse r;
  r.mutable_code()->set_value(200000);
  r.set_type(v1::DiscoverResponse::INSTANCE);
  auto* s = r.mutable_service();
  s->mutable_name()->set_value("a b");
  s->mutable_namespace_()->set_value("Test");
  s->mutable_revision()->set_value("r1");
  s->mutable_token()->set_value("svc-secret");
  auto* i = r.add_instances();
  i->mutable_id()->set_value("i1");
  i->mutable_service()->set_value("a b");
  i->mutable_namespace_()->set_value("Test");
  i->mutable_host()->set_value("10.0.0.1");
  i->mutable_port()->set_value(8080);
  i->mutable_weight()->set_value(100);
  i->mutable_healthy()->set_value(true);
  i->mutable_isolate()->set_value(false);  // present: written although false
  (*i->mutable_metadata())["k"] = "v";
  i->mutable_service_token()->set_value("inst-secret");
  return r;
}

// The version 2 counterpart of SmallV1 for the same service, using plain scalar fields where
// version 1 uses wrapper messages. Here a false value could not be told from an unset one, so no
// such field is set.
v2::WatchRsp SmallV2() {
  v2::WatchRsp r;
  r.set_code(200000);
  r.set_type(v2::WatchRsp::INSTANCE);
  auto* s = r.mutable_service();
  s->set_name("a b");
  s->set_namespace_("Test");
  s->set_revision("r2");
  s->mutable_increment_instance()->set_new_tag("t1");
  auto* i = r.add_instances();
  i->set_id("i1");
  i->set_host("10.0.0.1");
  i->set_port(8080);
  i->set_weight(100);
  i->set_healthy(true);
  i->set_ctime(1700000000);
  return r;
}

// Each case is encoded and then decoded again. Escaping keeps '#' free as the separator: namespace
// "n#s" and service "a/b" become "n%23s" and "a%2Fb". A space turns into '+', so a real '+' must
// become "%2B". The version only selects the prefix, with an empty one giving "svc", and it is not
// part of the decoded key: both "Test" names yield the same key.
TEST(CacheFileNameTest, NamesAndTheirKeys) {
  struct Case {
    std::string ns, svc;
    model::EventType type;
    std::string version, want;
  };
  const Case cases[] = {
      {"Test", "a b", model::EventInstances, "v1", "svc#Test#a+b#instance.json"},
      {"Test", "a b", model::EventInstances, "v2", "svcV2#Test#a+b#instance.json"},
      {"n#s", "a/b", model::EventRouting, "v1", "svc#n%23s#a%2Fb#routing.json"},
      {"*", "caf\xC3\xA9", model::EventRateLimiting, "", "svc#%2A#caf%C3%A9#rate_limiting.json"},
      {"-_.~", "%+", model::EventMeshConfig, "v1", "svc#-_.~#%25%2B#mesh_config.json"},
      {"ns", "svc", model::EventServices, "v1", "svc#ns#svc#services.json"},
      {"ns", "svc", model::EventMesh, "v1", "svc#ns#svc#mesh.json"},
      {"ns", "svc", model::EventDynamicWeightQuery, "v1", "svc#ns#svc#dynamic_weight_query.json"},
      {"ns", "svc", model::EventDynamicWeightReport, "v1", "svc#ns#svc#dynamic_weight_report.json"},
  };
  for (const Case& c : cases) {
    const std::string name = ServiceEventKeyToFileName(c.ns, c.svc, c.type, c.version);
    EXPECT_EQ(name, c.want);
    auto key = FileNameToServiceEventKey("/some/dir/" + name);
    ASSERT_TRUE(key.has_value()) << name << ": " << key.error().Text();
    EXPECT_EQ(*key, (model::ServiceEventKey{{c.ns, c.svc}, c.type})) << name;
  }
  // An event type without a name still gets a file name, but that name cannot be decoded, as the
  // next test shows.
  EXPECT_EQ(ServiceEventKeyToFileName("n", "s", 77, "v1"), "svc#n#s#unknown.json");
}

// Covers the three ways a name fails: an event type that is not known, a bad escape in either the
// namespace or the service, and a wrong shape. The ".json" case has the right suffix but no parts
// before it, while "instance.txt" has four parts and the wrong suffix.
TEST(CacheFileNameTest, DecodingFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"svc#n#s#foo.json", "unknow event type foo"},
      {"svc#n#s#unknown.json", "unknow event type unknown"},
      {"svc#n%zz#s#instance.json", "invalid URL escape \"%zz\""},
      {"svc#n#s%2#instance.json", "invalid URL escape \"%2\""},
      {"svc#n#s.json", "invalid cache file name"},
      {".json", "invalid cache file name"},
      {"svc#n#s#instance.txt", "invalid cache file name"},
  };
  for (const auto& [name, want] : cases) {
    auto key = FileNameToServiceEventKey(name);
    ASSERT_FALSE(key.has_value()) << name;
    EXPECT_NE(key.error().Text().find(want), std::string::npos) << name << ": " << key.error().Text();
  }
}

// The whole path holds five '#' characters but the file name only three. Splitting has to start
// after the last slash, or the directory's pieces would be taken for the prefix and namespace.
TEST(CacheFileNameTest, HashInTheDirectoryDoesNotMatter) {
  auto key = FileNameToServiceEventKey("/var/cache/app#1/backup#x/svc#ns#svc#instance.json");
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  EXPECT_EQ(*key, (model::ServiceEventKey{{"ns", "svc"}, model::EventInstances}));
}

// Both versions are saved into one directory to show that their names do not collide. The tokens
// set by SmallV1 are absent from the golden bytes.
TEST(CacheFileSaveTest, GoldenBytesOfBothVersionsWithMode0600AndNoTokens) {
  Fixture f;
  const std::pair<std::string, std::string> saves[] = {{"v1", "save_v1.json"}, {"v2", "save_v2.json"}};
  for (const auto& [version, golden] : saves) {
    const std::string name = ServiceEventKeyToFileName("Test", "a b", model::EventInstances, version);
    if (version == "v2") {
      f.handler->SaveMessageToFile(name, SmallV2());
    } else {
      f.handler->SaveMessageToFile(name, SmallV1());
    }
    EXPECT_EQ(ReadAll(f.File(name)), ReadAll(fs::path(CX_TESTDATA_DIR) / golden)) << version;
    struct stat st {};
    ASSERT_EQ(::stat(f.File(name).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << version;
    // A successful save leaves nothing behind under its temporary name.
    EXPECT_FALSE(fs::exists(f.File(name + ".tmp")));
  }
  EXPECT_TRUE(fs::exists(f.File("svc#Test#a+b#instance.json"))) << "a version-2 save leaves the version-1 file";
  EXPECT_TRUE(f.clock->Sleeps().empty()) << "no failed attempt, no pause";
}

// The message goes to the ".tmp" name first and then takes the target's place, so the target's
// 0400 mode neither blocks the save nor survives it.
TEST(CacheFileSaveTest, ReplacesAReadOnlyFileAndIgnoresAStaleLongerTemporaryFile) {
  Fixture f;
  const std::string name = "svc#Test#a+b#instance.json";
  WriteAll(f.File(name), "old");
  ASSERT_EQ(::chmod(f.File(name).c_str(), 0400), 0);
  // The 4096 bytes are meant to outlast the new message: if the save reused this file without
  // emptying it, the extra 'x' bytes would end up in the cache file.
  WriteAll(f.File(name + ".tmp"), std::string(4096, 'x'));  // left by an interrupted process
  f.handler->SaveMessageToFile(name, SmallV1());
  EXPECT_EQ(ReadAll(f.File(name)), ReadAll(fs::path(CX_TESTDATA_DIR) / "save_v1.json"))
      << "exactly the new message: no tail of the stale temporary file";
  struct stat st {};
  ASSERT_EQ(::stat(f.File(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// If the save opened the link's target, it would overwrite a file outside the cache directory.
// Refusing the link costs only this save, and the earlier cache file stays readable.
TEST(CacheFileSaveTest, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  Fixture f;
  // A second directory places the link's target outside the one the handler manages.
  TempDir other;
  const fs::path victim = other.path() / "victim";
  WriteAll(victim, "precious");
  const std::string name = "svc#Test#a+b#instance.json";
  WriteAll(f.File(name), "old");
  fs::create_symlink(victim, f.File(name + ".tmp"));
  f.handler->SaveMessageToFile(name, SmallV1());
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_EQ(ReadAll(f.File(name)), "old") << "the save fails instead";
}

// With maxWriteRetry at 5 there is one first attempt plus five retries. Only the retries are
// logged, numbered 1 to 5, which gives five warnings for six failures. The target is untouched
// because no attempt gets past opening the temporary file.
TEST(CacheFileSaveTest, FailingWritesMakeSixAttemptsWithFiveWarningsAndKeepTheOldFile) {
  auto lines = model::pb::testing::CaptureBaseLog();
  Fixture f;
  const std::string name = "svc#Test#a+b#instance.json";
  WriteAll(f.File(name), "old");
  fs::create_directory(f.File(name + ".tmp"));  // every open of the temporary file fails
  f.handler->SaveMessageToFile(name, SmallV1());
  EXPECT_EQ(ReadAll(f.File(name)), "old");
  EXPECT_EQ(f.clock->Sleeps(), std::vector<cx_common::Duration>(6, std::chrono::milliseconds(1))) << "a pause after every attempt";
  EXPECT_EQ(lines->Count("Fail to write cache file "), 5);
  EXPECT_EQ(lines->Count("retry times: 5"), 1);
  EXPECT_EQ(lines->Count("retry times: 0"), 0) << "the first failure is not logged";
  EXPECT_EQ(lines->Count("fail to open file " + f.File(name).string() + ".tmp to write"), 5);
  EXPECT_EQ(lines->Count("Success to write cache file"), 0);
}

// Reading again cannot make an absent file appear, so the load ends on the first try with a retry
// count of 0 and no pause.
TEST(CacheFileLoadTest, MissingFileFailsAtOnce) {
  Fixture f;
  v1::DiscoverResponse msg;
  auto st = f.handler->LoadMessageFromFile("client_info.json", &msg);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("fail to read file cache"), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("failed after retry 0 times"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

// Unlike a missing file, unreadable content is tried again, since another read may find it whole.
// With maxReadRetry at 2 there are three tries, each followed by a pause, and the error text
// reports 3.
TEST(CacheFileLoadTest, DamagedFileIsTriedMaxReadRetryPlusOneTimes) {
  Fixture f({}, 5, 2);
  WriteAll(f.File("client_info.json"), "{\"code\":");
  v1::Response msg;
  auto st = f.handler->LoadMessageFromFile("client_info.json", &msg);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("failed after retry 3 times Fail to unmarshal file cache:"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(f.clock->Sleeps().size(), 3u);
}

// Loading by name decodes the record, checks it against the key in the name and puts instances in
// id order. HandleMsg is the version 1 form for use, and RealMsg keeps the record that was read.
TEST(CacheFileLoadTest, UnknownFieldsAndTrailingBytesAreIgnoredAndInstancesSorted) {
  Fixture f;
  f.CopyTestdata("svc#Test#a+b#instance.json");
  auto info = f.handler->LoadPersistedService("svc#Test#a+b#instance.json", "v1");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->HandleMsg->instances_size(), 2);
  EXPECT_EQ(info->HandleMsg->instances(0).id().value(), "i1");
  EXPECT_EQ(info->HandleMsg->instances(1).id().value(), "i2");
  // Tokens are dropped when saving, not when loading, so a token already in a file comes through.
  EXPECT_EQ(info->HandleMsg->service().token().value(), "old-token") << "files written with tokens still load";
  ASSERT_NE(info->RealMsg, nullptr);
  EXPECT_NE(info->ModTime, fs::file_time_type{});
}

// The converted instance takes the dynamic weight of 70 as its weight, and the static weight of 10
// is kept as text in the metadata so that it is not lost.
TEST(CacheFileLoadTest, VersionTwoFileIsConvertedAndSorted) {
  Fixture f;
  f.CopyTestdata("svcV2#Test#a+b#instance.json");
  auto info = f.handler->LoadPersistedService("svcV2#Test#a+b#instance.json", "v2");
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->HandleMsg->instances_size(), 1);
  const v1::Instance& inst = info->HandleMsg->instances(0);
  EXPECT_EQ(inst.weight().value(), 70u) << "the dynamic weight under the service's switch";
  EXPECT_EQ(inst.metadata().at("internal-static-weight"), "10");
  EXPECT_EQ(inst.service().value(), "a b");
  // RealMsg is still the version 2 message, although HandleMsg holds the version 1 conversion.
  EXPECT_NE(dynamic_cast<const v2::WatchRsp*>(info->RealMsg.get()), nullptr);
}

// The key comes from the file name and must match the service inside the record. Here the name
// says Other while the content says Test, so the load gives no value.
TEST(CacheFileLoadTest, FilesNamingAnotherServiceAreRejectedInBothVersions) {
  auto lines = model::pb::testing::CaptureBaseLog();
  Fixture f;
  const std::pair<const char*, const char*> cases[] = {{"svc#Other#x#instance.json", "v1"},
                                                       {"svcV2#Other#x#instance.json", "v2"}};
  for (const auto& [name, version] : cases) {
    (void)lines->Take();
    f.CopyTestdata(name);
    EXPECT_FALSE(f.handler->LoadPersistedService(name, version).has_value()) << name;
    // The result carries no error, so the reason can only be read from the log. The log is emptied
    // before each case, which keeps the count at 1.
    EXPECT_EQ(lines->Count("Fail to validate file cache: "), 1) << name;
    EXPECT_EQ(lines->Count("namespace not match, expect Other, found Test"), 1) << name;
  }
}

// Runs the two load steps directly: DecodeCacheText fills a record of the type the caller chose,
// then CheckServiceRecord matches it with the key and returns a version 1 message.
TEST(CacheFileLoadTest, ContentDecodesAndIsCheckedWithoutAFile) {
  const model::ServiceEventKey key{{"Test", "a b"}, model::EventInstances};
  const model::ServiceEventKey other{{"Other", "x"}, model::EventInstances};
  struct Case {
    const char* name;
    std::string text;
    bool version2;
    model::ServiceEventKey key;
    const char* error;  // none: decodes and fits the key
  };
  // Decoding stops at the brace that closes the first JSON object, so the text after it is ignored
  // even though the whole string is not valid JSON.
  const std::string v1Text = R"({"code":200000,"type":"INSTANCE","service":{"name":"a b","namespace":"Test"},)"
                             R"("instances":[{"id":"i1","host":"10.0.0.1"}]} "older tail" ])";
  const std::string v2Text = R"({"code":200000,"type":"INSTANCE","service":{"name":"a b","namespace":"Test"},)"
                             R"("instances":[{"id":"i3","host":"10.0.0.3","weight":10}]})";
  // A bad text fails in the first step, and the error names the message type being decoded.
  // "[1,2]" is valid JSON but not an object, so it is refused too. The last two texts decode well
  // and fail only against the other key.
  const Case cases[] = {
      {"version 1 with a tail", v1Text, false, key, nullptr},
      {"version 2 converted", v2Text, true, key, nullptr},
      {"cut short", R"({"code":200000,)", false, key, "invalid JSON for api.v1.model.DiscoverResponse"},
      {"not a record", "[1,2]", true, key, "invalid JSON for api.v2.model.WatchRsp"},
      {"another key, version 1", v1Text, false, other, "namespace not match, expect Other, found Test"},
      {"another key, version 2", v2Text, true, other, "namespace not match, expect Other, found Test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<google::protobuf::Message> record;
    if (c.version2) {
      record = std::make_shared<v2::WatchRsp>();
    } else {
      record = std::make_shared<v1::DiscoverResponse>();
    }
    cx_common::Status decoded = DecodeCacheText(c.text, record.get());
    // A decoding error is passed on as the result, so one set of checks below covers failures of
    // both steps and a half-filled record never reaches the key check.
    cx_common::Result<std::shared_ptr<v1::DiscoverResponse>> checked =
        decoded ? CheckServiceRecord(c.key, record, c.version2) : cx_common::Fail(decoded.error());
    if (c.error == nullptr) {
      ASSERT_TRUE(checked) << checked.error().Text();
      ASSERT_EQ((*checked)->instances_size(), 1);
      EXPECT_EQ((*checked)->service().name().value(), "a b");
      // Version 1 needs no conversion, so the same object comes back and no copy is made.
      if (!c.version2) EXPECT_EQ(checked->get(), record.get()) << "a version-1 record is its own answer";
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().Text().find(c.error), std::string::npos) << checked.error().Text();
    }
  }
}

// The '#' is in the handler's own directory here, so the full load path is covered as well as the
// name decoder.
TEST(CacheFileLoadTest, HashInTheDirectoryStillLoads) {
  Fixture f("with#hash");
  f.CopyTestdata("svc#Test#a+b#instance.json");
  EXPECT_TRUE(f.handler->LoadPersistedService("svc#Test#a+b#instance.json", "v1").has_value());
}

// Sorting on load is not limited to instances: nearby destinations are put in ascending priority.
TEST(CacheFileLoadTest, RoutingFileGetsItsNearbyDestinationsSorted) {
  Fixture f;
  f.CopyTestdata("svc#Test#r#routing.json");
  auto info = f.handler->LoadPersistedService("svc#Test#r#routing.json", "v1");
  ASSERT_TRUE(info.has_value());
  const auto& rule = info->HandleMsg->routing().nearby_inbounds(0).rules(0);
  EXPECT_EQ(rule.destinations(0).priority(), 1);
  EXPECT_EQ(rule.destinations(1).priority(), 2);
}

// The tokens are cleared from the expected message because a save drops them. Comparing serialized
// bytes also proves that the explicit false of isolate survives, and a single metadata entry keeps
// map order from affecting the result.
TEST(CacheFileLoadTest, WhatASaveWroteLoadsBack) {
  Fixture f;
  const std::string v1name = ServiceEventKeyToFileName("Test", "a b", model::EventInstances, "v1");
  f.handler->SaveMessageToFile(v1name, SmallV1());
  auto info = f.handler->LoadPersistedService(v1name, "v1");
  ASSERT_TRUE(info.has_value());
  v1::DiscoverResponse want = SmallV1();
  want.mutable_service()->clear_token();
  want.mutable_instances(0)->clear_service_token();
  EXPECT_EQ(info->HandleMsg->SerializeAsString(), want.SerializeAsString());
}

// The version 2 file is tried first and version 1 is the fallback, both when version 2 is absent
// and when it cannot be decoded. The first instance id tells which file was used: "i3" comes from
// version 2 and "i1" from version 1.
TEST(CacheFileLoadTest, VersionTwoFileIsPreferred) {
  const model::ServiceEventKey key{{"Test", "a b"}, model::EventInstances};
  struct Case {
    const char* name;
    bool v1, v2, brokenV2;
    const char* wantFirstId;  // empty: nothing loads
  };
  const Case cases[] = {
      {"both", true, true, false, "i3"},
      {"only v1", true, false, false, "i1"},
      {"v2 broken", true, true, true, "i1"},
      {"neither", false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.v1) f.CopyTestdata("svc#Test#a+b#instance.json");
    if (c.v2) f.CopyTestdata("svcV2#Test#a+b#instance.json");
    // Must follow the copy above, which would otherwise restore the good content.
    if (c.brokenV2) WriteAll(f.File("svcV2#Test#a+b#instance.json"), "{\"code\":");
    auto info = f.handler->LoadPersistedServiceOfKey(key);
    if (std::string(c.wantFirstId).empty()) {
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->HandleMsg->instances(0).id().value(), c.wantFirstId);
  }
}

// Of five files two are loaded. The Other file does not match its own name, the broken one is
// dropped, and the version 2 file is left out. One bad file does not fail the whole load.
TEST(CacheFileLoadTest, BulkLoadTakesTheGoodVersionOneFiles) {
  Fixture f;
  for (const char* name : {"svc#Test#a+b#instance.json", "svc#Test#r#routing.json", "svc#Other#x#instance.json",
                           "svc#Test#broken#instance.json", "svcV2#Test#a+b#instance.json"})
    f.CopyTestdata(name);
  auto all = f.handler->LoadPersistedServices();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE(all->count({{"Test", "a b"}, model::EventInstances}));
  EXPECT_TRUE(all->count({{"Test", "r"}, model::EventRouting}));
  // A bulk load leaves RealMsg null, unlike a load of a single file, so callers must use
  // HandleMsg.
  EXPECT_EQ(all->begin()->second.RealMsg, nullptr);
  Fixture empty;
  // A directory that yields nothing gives no value, not an empty map.
  EXPECT_FALSE(empty.handler->LoadPersistedServices().has_value());
}

// The two failure kinds differ: a missing file ends the delete at once, since there is nothing
// left to remove, while other errors are retried.
TEST(CacheFileDeleteTest, RemovesAndStopsOnAMissingFile) {
  auto lines = model::pb::testing::CaptureBaseLog();
  Fixture f;
  WriteAll(f.File("svc#a#b#instance.json"), "{}");
  f.handler->DeleteCacheFromFile("svc#a#b#instance.json");
  EXPECT_FALSE(fs::exists(f.File("svc#a#b#instance.json")));
  EXPECT_EQ(lines->Count("Success to delete cache file"), 1);
  f.handler->DeleteCacheFromFile("svc#a#b#instance.json");
  EXPECT_EQ(lines->Count("is not retryable, stop retrying"), 1);
  // Checked before the next case, which adds its own pauses to the same clock.
  EXPECT_TRUE(f.clock->Sleeps().empty());
  // Any other failure is tried maxWriteRetry more times, each failure followed by a pause.
  fs::create_directory(f.File("svc#a#c#instance.json"));  // no unlink of a directory
  f.handler->DeleteCacheFromFile("svc#a#c#instance.json");
  // One attempt plus five retries gives six pauses. Every failure is logged here, including the
  // first, whereas a save leaves its first failure out of the log.
  EXPECT_EQ(f.clock->Sleeps(), std::vector<cx_common::Duration>(6, std::chrono::milliseconds(1)));
  EXPECT_EQ(lines->Count(", next retrytimes "), 6);
  EXPECT_EQ(lines->Count("next retrytimes 5"), 1);
}

// New creates missing parent directories as well, so "a/b" works when neither exists. A path that
// is already a plain file is refused with the invalid-configuration code, and the text says why.
TEST(CachePersistHandlerTest, DirectoryIsMadeOrRefused) {
  TempDir dir;
  auto made = CachePersistHandler::New((dir.path() / "a" / "b").string(), 5, 1, std::chrono::seconds(1));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  WriteAll(dir.path() / "plain", "x");
  auto refused = CachePersistHandler::New((dir.path() / "plain").string(), 5, 1, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(model::GetErrorCodeFromError(&refused.error()), model::ErrCodeAPIInvalidConfig);
  EXPECT_NE(refused.error().Text().find("fail to init cachePersistHandler"), std::string::npos);
  EXPECT_NE(refused.error().Text().find("is a file path"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace vestrel::plugin::localregistry::common
