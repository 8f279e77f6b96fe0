// Decoding logger files into their five records, from YAML and JSON.
#include "framework/cx_logger/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>
#include "testing/support/build_paths_testing.h"

namespace cx_logger {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty text,
// which YAML decodes into defaults, so a missing full.yaml shows up as wrong values and not as a
// decoding error.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(CX_TESTDATA_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The expected values differ from key to key, such as "severity" for levelKey and "where" for
// callerKey, so a key wired to the wrong member of the record shows up here.
TEST(LoggerFileDecoding, EveryKeyOfTheYamlFile) {
  auto file = DecodeLoggerFile(ReadFixture("full.yaml"), FileType::YAML);
  // The result may be read only when it holds a value, so this must stop the test; the message
  // then carries the decoder's own error.
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  const LoggerConfig& c = file->config;
  EXPECT_EQ(c.level.Get(), Level::Warn);
  EXPECT_TRUE(c.development);
  EXPECT_FALSE(c.disableCaller);
  // A fatal check for the same reason: the next line reads through the optional.
  ASSERT_TRUE(c.sampling.has_value());
  EXPECT_EQ(c.sampling->initial, 100);
  EXPECT_EQ(c.encoding, "json");
  const EncoderConfig& e = c.encoderConfig;
  EXPECT_EQ(e.messageKey, "message");
  EXPECT_EQ(e.levelKey, "severity");
  EXPECT_EQ(e.timeKey, "time");
  EXPECT_EQ(e.nameKey, "logger");
  EXPECT_EQ(e.callerKey, "where");
  EXPECT_EQ(e.functionKey, "func");
  EXPECT_EQ(e.stacktraceKey, "stack");
  EXPECT_EQ(e.lineEnding, "\n");
  EXPECT_EQ(e.consoleSeparator, " ");
  EXPECT_EQ(e.levelEncoder, "capital");
  EXPECT_EQ(e.timeEncoder, "rfc3339nano");
  EXPECT_EQ(e.durationEncoder, "ms");
  EXPECT_EQ(e.callerEncoder, "full");
  EXPECT_EQ(c.outputPaths, (std::vector<std::string>{"stdout"}));
  EXPECT_EQ(c.errorOutputPaths, (std::vector<std::string>{"stderr"}));
  // The size is asserted before indexing, since reading element 0 of an empty vector is undefined.
  ASSERT_EQ(c.initialFields.size(), 1u);
  EXPECT_EQ(c.initialFields[0].key, "app");
  EXPECT_EQ(c.initialFields[0].str, "demo");
  ASSERT_TRUE(file->lumberjack.has_value());
  EXPECT_EQ(file->lumberjack->maxsize, 50);
  EXPECT_EQ(file->lumberjack->maxage, 7);
  EXPECT_EQ(file->lumberjack->maxbackups, 5);
  EXPECT_TRUE(file->lumberjack->localtime);
  EXPECT_TRUE(file->lumberjack->compress);
  ASSERT_EQ(file->filters.size(), 1u);
  EXPECT_EQ(file->filters[0].filepath, "logs/warn.log");
  EXPECT_EQ(file->filters[0].lowlevel, Level::Warn);
  EXPECT_EQ(file->filters[0].highlevel, Level::Fatal);
  EXPECT_TRUE(file->payload.Truncate);
  EXPECT_EQ(file->payload.MaxLength, 4096);
  EXPECT_EQ(file->metadata.NeedLogMetadata, (std::vector<std::string>{"x-user", "x-trace"}));
}

// The lumberjack record must be present although the members checked here equal their defaults:
// whether the section exists and what it holds are separate facts.
TEST(LoggerFileDecoding, JsonFile) {
  auto file = DecodeLoggerFile(ReadFixture("full.json"), FileType::JSON);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->config.level.Get(), Level::Warn);
  ASSERT_TRUE(file->lumberjack.has_value());
  EXPECT_EQ(file->lumberjack->maxsize, 0);
  EXPECT_FALSE(file->lumberjack->compress);
  EXPECT_EQ(file->payload.MaxLength, 64);
  EXPECT_EQ(file->metadata.NeedLogMetadata, (std::vector<std::string>{"x-user"}));
}

// Each row decodes a short text and hands the result to its own check. The rows cover absent keys,
// nulls, empty values and the rule for letter case in keys.
TEST(LoggerFileDecoding, DefaultsAndAbsentRecords) {
  struct Case {
    std::string name;
    FileType type;
    std::string text;
    // Called after decoding has succeeded, so a check can read the records directly.
    std::function<void(const LoggerFile&)> check;
  };
  // Two rows belong together: "LEVEL" sets debug in JSON, but in YAML it is an unknown key, which
  // is ignored, and the level stays info.
  const std::vector<Case> cases = {
      {"no level is info", FileType::YAML, "encoding: console\n",
       [](const LoggerFile& f) {
         EXPECT_EQ(f.config.level.Get(), Level::Info);
         EXPECT_FALSE(f.lumberjack.has_value());
         EXPECT_TRUE(f.filters.empty());
         EXPECT_FALSE(f.payload.Truncate);
         EXPECT_TRUE(f.metadata.NeedLogMetadata.empty());
       }},
      {"empty level is info", FileType::YAML, "level: \"\"\n",
       [](const LoggerFile& f) { EXPECT_EQ(f.config.level.Get(), Level::Info); }},
      {"upper-case level", FileType::YAML, "level: ERROR\n",
       [](const LoggerFile& f) { EXPECT_EQ(f.config.level.Get(), Level::Error); }},
      {"null lumberjack is absent", FileType::YAML, "lumberjackConfig: ~\n",
       [](const LoggerFile& f) { EXPECT_FALSE(f.lumberjack.has_value()); }},
      {"filter without levels is info..info", FileType::YAML, "logFilterConfig: [{filepath: a.log}]\n",
       [](const LoggerFile& f) {
         // A fatal assertion leaves just this lambda, which is enough to guard the indexing below;
         // the loop then goes on to the next row.
         ASSERT_EQ(f.filters.size(), 1u);
         EXPECT_EQ(f.filters[0].lowlevel, Level::Info);
         EXPECT_EQ(f.filters[0].highlevel, Level::Info);
       }},
      {"JSON keys match without case", FileType::JSON, "{\"LEVEL\":\"debug\",\"OutputPaths\":[\"stdout\"]}",
       [](const LoggerFile& f) {
         EXPECT_EQ(f.config.level.Get(), Level::Debug);
         EXPECT_EQ(f.config.outputPaths, (std::vector<std::string>{"stdout"}));
       }},
      {"YAML keys match exactly", FileType::YAML, "LEVEL: debug\n",
       [](const LoggerFile& f) { EXPECT_EQ(f.config.level.Get(), Level::Info); }},
      {"empty document", FileType::YAML, "# nothing\n",
       [](const LoggerFile& f) { EXPECT_TRUE(f.config.outputPaths.empty()); }},
  };
  for (const auto& tc : cases) {
    auto file = DecodeLoggerFile(tc.text, tc.type);
    // A failure here ends the whole test, so the remaining rows do not run. The row's name in the
    // message tells which one stopped it.
    ASSERT_TRUE(file.has_value()) << tc.name << ": " << file.error().Text();
    tc.check(*file);
  }
}

TEST(LoggerFileDecoding, RefusedFiles) {
  struct Case {
    FileType type;
    std::string text;
    // A fragment looked for anywhere in the error text. For syntax errors it is just the format
    // prefix, so the wording of the parser libraries is not pinned down.
    std::string wantPart;
  };
  const std::vector<Case> cases = {
      {FileType::YAML, "level: verbose\n", "unrecognized level: \"verbose\""},
      {FileType::YAML, "level: Info\n", "unrecognized level: \"Info\""},
      {FileType::YAML, "logFilterConfig: [{filepath: a, lowlevel: loud}]\n", "unrecognized level: \"loud\""},
      {FileType::YAML, "lumberjackConfig: {maxsize: big}\n", "line 1: cannot decode \"big\" into maxsize"},
      {FileType::YAML, "lumberjackConfig:\n  compress: \"true\"\n", "line 2: cannot decode \"true\" into compress"},
      {FileType::YAML, "outputPaths: stdout\n", "into outputPaths"},
      {FileType::YAML, "disableCaller: maybe\n", "into disableCaller"},
      {FileType::YAML, "level: [a\n", "yaml: "},
      {FileType::YAML, "- a\n- b\n", "not a mapping"},
      {FileType::JSON, "{\"level\": \"info\"", "json: "},
      {FileType::JSON, "{\"payload\": {\"maxLength\": \"64\"}}", "into maxLength"},
  };
  for (const auto& tc : cases) {
    auto file = DecodeLoggerFile(tc.text, tc.type);
    // Rows have no name here, so the input text itself identifies the one that failed.
    ASSERT_FALSE(file.has_value()) << tc.text;
    EXPECT_NE(file.error().Text().find(tc.wantPart), std::string::npos) << tc.text << " -> " << file.error().Text();
  }
}

}  // namespace
}  // namespace cx_logger
