// The driver's own parts that need no process: the sample tree and the configurations derived
// from the local default files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "testing/road/config.h"
#include "testing/road/road.h"
#include "testing/road/tree.h"
#include "testing/support/temp_dir.h"

namespace testing_road {
namespace {

TEST(SampleTree, MixedSizesAwkwardKeysAndBytesOfTheirOwn) {
  SampleOptions o;
  o.partSize = 64 << 10;
  const auto tree = SampleTree(o);
  ASSERT_EQ(tree.size(), static_cast<size_t>(o.smallFiles + o.multipartFiles));
  std::set<std::string> keys, bodies;
  int empty = 0, multipart = 0;
  bool blank = false, plus = false, percent = false, nonAscii = false, deep = false;
  for (const auto& obj : tree) {
    keys.insert(obj.key);
    EXPECT_EQ(obj.body.size(), obj.size) << obj.key;
    EXPECT_TRUE(obj.path.empty());
    empty += obj.size == 0;
    multipart += obj.size > o.partSize;
    if (obj.size > 0) bodies.insert(obj.body.substr(0, 16));
    blank = blank || obj.key.find(' ') != std::string::npos;
    plus = plus || obj.key.find('+') != std::string::npos;
    percent = percent || obj.key.find('%') != std::string::npos;
    deep = deep || std::count(obj.key.begin(), obj.key.end(), '/') >= 8;
    for (unsigned char c : obj.key) nonAscii = nonAscii || c >= 0x80;
  }
  EXPECT_EQ(keys.size(), tree.size()) << "a key given twice";
  EXPECT_EQ(bodies.size(), tree.size() - static_cast<size_t>(empty)) << "two objects begin alike";
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(multipart, o.multipartFiles);
  EXPECT_TRUE(blank && plus && percent && nonAscii && deep);
  EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
  // The same options, the same tree.
  const auto again = SampleTree(o);
  ASSERT_EQ(again.size(), tree.size());
  for (size_t i = 0; i < tree.size(); ++i) EXPECT_EQ(again[i].body, tree[i].body) << tree[i].key;
}

TEST(DirectoryTree, RegularFilesByRelativeKeyWithoutLinks) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.Path("a/b c"));
  std::ofstream(dir.Path("a/b c/x+y.txt")) << "xy";
  std::ofstream(dir.Path("top")) << "";
  std::filesystem::create_symlink(dir.Path("top"), dir.Path("link"));
  auto tree = DirectoryTree(dir.path());
  ASSERT_TRUE(tree) << tree.error().Text();
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ((*tree)[0].key, "a/b c/x+y.txt");
  EXPECT_EQ((*tree)[0].size, 2u);
  EXPECT_EQ((*tree)[0].Bytes(), "xy");
  EXPECT_EQ((*tree)[1].key, "top");
  EXPECT_EQ(TotalBytes(*tree), 2u);
  EXPECT_FALSE(DirectoryTree(dir.Path("missing")));
}

TEST(QueryUnescape, TheListersEscapesUndone) {
  const std::pair<const char*, const char*> cases[] = {
      {"docs%2Fa+b.txt", "docs/a b.txt"},
      {"plus%2Bsign", "plus+sign"},
      {"na%C3%AFve", "na\xc3\xafve"},
      {"100%25+sure", "100% sure"},
      {"bad%zz%4", "bad%zz%4"},
      {"", ""},
  };
  for (const auto& [escaped, clear] : cases) EXPECT_EQ(QueryUnescape(escaped), clear) << escaped;
}

constexpr const char* kBase = R"(# comment
"*":
  "*":
    "*":
      "*":
        applicationName: kevrane
        gRPCPort: "1949"
        rpc_conf:
          Token: "tok"
        global_conf:
          GetTaskInterval: 60
          Flag: true
)";

TEST(DeriveConfig, SettingsReplaceAddAndKeepTheirQuoting) {
  auto text = DeriveConfig(kBase, {{"grpcport", "\"4001\""},
                                   {"Global_Conf.FragMaxNum", "3"},
                                   {"global_conf.GetTaskInterval", "61"},
                                   {"defaultVabo.Endpoint", "\"http://127.0.0.1:9\""}});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("        gRPCPort: \"4001\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          FragMaxNum: 3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          GetTaskInterval: 61\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          Flag: true\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("          Token: \"tok\"\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("global_conf", text->find("global_conf") + 1), std::string::npos) << "a section twice\n" << *text;
  EXPECT_EQ(ConfigValue(*text, "defaultVabo.Endpoint"), "http://127.0.0.1:9");
  EXPECT_EQ(ConfigValue(*text, "rpc_conf.token"), "tok");
  EXPECT_FALSE(ConfigValue(*text, "rpc_conf"));
  EXPECT_FALSE(ConfigValue(*text, "missing.key"));
}

TEST(DeriveConfig, RefusesWhatIsNoConfigurationOfThatShape) {
  EXPECT_FALSE(DeriveConfig("a: 1\n", {}));
  EXPECT_FALSE(DeriveConfig("\"*\": [1", {}));
  EXPECT_FALSE(DeriveConfig(kBase, {{"applicationName.sub", "1"}}));
}

}  // namespace
}  // namespace testing_road
