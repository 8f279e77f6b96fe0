/*
 * Exercises the choice between the settings file and the job's own endpoint, using real files in a
 * temporary directory and a logger whose output is captured. The first test feeds unusable files
 * and expects the job's endpoint, the second feeds usable files and expects their values, and the
 * third leaves the file out and gives job values that make no host name. The log text is checked
 * as well, both for the reason of a fallback and for the absence of keys.
 */
#include "worker/pkg/transfer/innervabo/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/cx_logger/builder.h"
#include "testing/support/log_sink.h"
#include "testing/support/temp_dir.h"

namespace worker::transfer::innervabo {
namespace {

// Distinctive enough that finding it in the captured log can only mean the key was written there.
constexpr char kSecret[] = "job-secret-key-7f3a";

struct Fixture {
  testing_support::TempDir dir{"innervabo"};
  // Declared before the logger, whose initializer takes it: members are initialized in order of
  // declaration.
  std::shared_ptr<testing_support::LogSink> sink = std::make_shared<testing_support::LogSink>();
  cx_logger::Logger log = cx_logger::NewConsoleLogger(sink);
  // Replaces the file of an earlier call, since an output stream truncates by default. The
  // temporary stream closes at the end of its statement, so the text is on disk before the path is
  // returned.
  std::string Write(const std::string& text) {
    const std::string p = dir.Path(std::string(kUserConfigFile));
    std::ofstream(p) << text;
    return p;
  }
};

TEST(InnerVaboSettings, UnusableFilesGiveWayToTheJobsEndpoint) {
  const struct {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::string reason;
  } rows[] = {
      {"missing", std::nullopt, "cannot open"},
      {"empty", "", "names no endpoint"},
      {"only a comment", "# nothing here\n", "names no endpoint"},
      {"not YAML", "url: [unclosed\n", "user config:"},
      {"not a mapping", "- a\n- b\n", "not a mapping"},
      {"wrong kind", "url: http://x\nuse_vestrel: maybe\n", "is not a boolean"},
      {"key given twice", "url: http://x\nurl: http://y\n", "already set in map"},
      {"no endpoint", "host: h.example\nsid: a\n", "names no endpoint"},
  };
  for (const auto& r : rows) {
    // A new directory and sink for each row, so that a file or a logged reason from one row cannot
    // satisfy the next.
    Fixture f;
    // A row without a file still passes a path inside the temporary directory, where nothing was
    // written.
    const std::string path = r.file ? f.Write(*r.file) : f.dir.Path("user_config.yaml");
    auto got = EndpointSettings(path, "AKIDjob", kSecret, "bkt-1250000000", "vb-internal.ap-x.example.net", f.log);
    ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Text();
    EXPECT_EQ(got->URL, "https://bkt-1250000000.vb-internal.ap-x.example.net") << r.name;
    EXPECT_EQ(got->Host, "bkt-1250000000.vb-internal.ap-x.example.net") << r.name;
    EXPECT_EQ(got->SID, "AKIDjob");
    EXPECT_EQ(got->SKey, kSecret);
    EXPECT_FALSE(got->UseVestrel);
    const std::string text = f.sink->Text();
    EXPECT_NE(text.find("init from user config fail, use default config"), std::string::npos) << r.name;
    EXPECT_NE(text.find(r.reason), std::string::npos) << r.name << ": " << text;
    EXPECT_EQ(text.find(kSecret), std::string::npos) << r.name;
  }
}

TEST(InnerVaboSettings, AUsableFileIsTakenAsItStands) {
  Fixture f;
  const std::string path = f.Write("url: http://127.0.0.1:9000\nhost: shared.internal.example\nsid: file-id\n"
                                   "skey: file-key\n");
  // Two jobs with different buckets get the same URL and host, which shows that the bucket plays
  // no part once the file is usable.
  for (const char* bucket : {"one-1250000000", "two-1250000001"}) {
    auto got = EndpointSettings(path, "AKIDjob", kSecret, bucket, "ep.example.net", f.log);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->URL, "http://127.0.0.1:9000");
    EXPECT_EQ(got->Host, "shared.internal.example");
    EXPECT_EQ(got->SKey, "file-key");  // carried; the job's credentials sign
  }
  // One success line for each of the two buckets; the registry case below has not run yet.
  EXPECT_EQ(f.sink->Count("init from user config success"), 2u);
  EXPECT_EQ(f.sink->Text().find("file-key"), std::string::npos);

  // Overwrites the first file. It has no url, so the registry switch alone must make it usable.
  const std::string registry = f.Write("use_vestrel: true\nvestrel:\n  namespace: Production\n  service: vabo.inner\n");
  auto viaRegistry = EndpointSettings(registry, "AKIDjob", kSecret, "b-1", "ep.example.net", f.log);
  ASSERT_TRUE(viaRegistry.has_value()) << viaRegistry.error().Text();
  EXPECT_TRUE(viaRegistry->UseVestrel);
  EXPECT_EQ(viaRegistry->Vestrel.Service, "vabo.inner");
}

TEST(InnerVaboSettings, AJobEndpointThatIsNoHostNameIsRefused) {
  Fixture f;
  const std::string missing = f.dir.Path("user_config.yaml");
  // Each value is joined behind "bkt-1.", so the port case is checked as
  // "bkt-1.ep.example.net:8080" and the empty one as "bkt-1.".
  for (const char* endpoint : {"", "evil.example/path", "x@evil.example", "ep.example.net:8080", "http://ep.example.net"}) {
    auto got = EndpointSettings(missing, "AKIDjob", kSecret, "bkt-1", endpoint, f.log);
    ASSERT_FALSE(got.has_value()) << endpoint;
    EXPECT_TRUE(got.error().Is(cx_common::ErrorKind::kInvalidArgument)) << endpoint;
  }
  EXPECT_FALSE(EndpointSettings(missing, "AKIDjob", kSecret, "", "ep.example.net", f.log).has_value());
}

}  // namespace
}  // namespace worker::transfer::innervabo
