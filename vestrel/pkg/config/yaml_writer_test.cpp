// The YAML form: quoting that reads back as the same text, nesting, null, masking; and the same
// tree as JSON.
#include <gtest/gtest.h>

#include "framework/cx_config/yaml_tree.h"
#include "vestrel/pkg/config/yaml_writer.h"

namespace vestrel::config {
namespace {

// Covers texts that could change meaning or break the line if written bare, with "plain" as the
// ordinary case. The kind is checked before the text, because "true" coming back as a boolean
// would already be a loss.
TEST(YamlWriter, TextsReadBackAsTheSameText) {
  const char* texts[] = {"plain",  "",      "true",     "null", "010",   "1.5",   "- dash", "a: b", "#hash",
                         "a #b",   " lead", "trail ",   "x:",   "\"q\"", "'s'",   "tab\t",  "nl\n", "\x01",
                         "$HOME/x", "*star", "&amp",     "yes",  "~",     "[1]",   "{a}",    "µs",   "back\\slash"};
  for (const char* t : texts) {
    auto n = YamlNode::Map();
    n.Add("k", YamlNode::Text(t));
    const std::string yaml = n.Render();
    auto parsed = cx_config::ParseYaml(yaml);
    ASSERT_TRUE(parsed) << yaml;
    auto v = (*parsed)->Find("k");
    ASSERT_NE(v, nullptr) << yaml;
    ASSERT_EQ(v->kind(), cx_config::Value::Kind::Text) << yaml;
    EXPECT_EQ(v->AsText(), t) << yaml;
  }
}

// Pins the layout of a map inside a list: its first key shares the line with the dash and its
// second starts in the same column below. Empty collections stay inline, and 1500 ms comes out as
// 1.5s.
TEST(YamlWriter, NestingNullAndEmptyCollections) {
  auto item = YamlNode::Map();
  item.Add("a", YamlNode::Int(1)).Add("b", YamlNode::Map().Add("c", YamlNode::Bool(false)));
  auto root = YamlNode::Map();
  root.Add("list", YamlNode::List().Push(std::move(item)).Push(YamlNode::Text("x")))
      .Add("empty", YamlNode::Map())
      .Add("none", YamlNode::List())
      .Add("unset", YamlNode::Null())
      .Add("span", YamlNode::Duration(std::chrono::milliseconds(1500)))
      .Add("ratio", YamlNode::Float(0.25));
  EXPECT_EQ(root.Render(),
            "list:\n"
            "  - a: 1\n"
            "    b:\n"
            "      c: false\n"
            "  - x\n"
            "empty: {}\n"
            "none: []\n"
            "unset: null\n"
            "span: 1.5s\n"
            "ratio: 0.25\n");
}

// The empty password is masked like a filled one, and the number under maxToken stays because Add
// masks Text nodes only. The mask appears in quotes since a leading asterisk is not plain-safe.
TEST(YamlWriter, TextsUnderSecretNamesAreMasked) {
  auto n = YamlNode::Map();
  n.Add("appToken", YamlNode::Text("s3cret"))
      .Add("password", YamlNode::Text(""))
      .Add("maxToken", YamlNode::Int(5))
      .Add("appId", YamlNode::Text("app"));
  EXPECT_EQ(n.Render(), "appToken: \"******\"\npassword: \"******\"\nmaxToken: 5\nappId: app\n");
}

// Map keys are sorted, but the list keeps its order "b", "a". The text "010" must stay a string
// although it is all digits, and the duration becomes a string because "2s" is no JSON number.
TEST(YamlWriter, TheJsonFormSortsKeysKeepsTypesAndBlanksSecrets) {
  auto inner = YamlNode::Map();
  inner.Add("zone", YamlNode::Text("z1")).Add("appToken", YamlNode::Text("s3cret")).Add("appId", YamlNode::Text("app"));
  auto root = YamlNode::Map();
  root.Add("global", std::move(inner))
      .Add("count", YamlNode::Int(3))
      .Add("ratio", YamlNode::Float(0.5))
      .Add("on", YamlNode::Bool(true))
      .Add("span", YamlNode::Duration(std::chrono::seconds(2)))
      .Add("digits", YamlNode::Text("010"))
      .Add("chain", YamlNode::TextList({"b", "a"}))
      .Add("unset", YamlNode::Null())
      .Add("empty", YamlNode::Map());
  const std::string json = root.ToJsonText();
  EXPECT_EQ(json,
            R"({"chain":["b","a"],"count":3,"digits":"010","empty":{},"global":{"appId":"app","appToken":"","zone":"z1"},)"
            R"("on":true,"ratio":0.5,"span":"2s","unset":null})");
  EXPECT_EQ(json.find("s3cret"), std::string::npos);
  // No other text in this tree holds an asterisk, so finding one would mean that the mask had
  // leaked into the JSON.
  EXPECT_EQ(json.find("*"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::config
