/*
 * Checks the parser from YAML text to typed value. One test runs a table of scalars and small
 * collections, comparing both the kind and the ToText form of each result; the other covers key
 * folding and the ways a parse can fail.
 */
#include "framework/cx_config/yaml_tree.h"

#include <gtest/gtest.h>

#include <cmath>

#include "framework/cx_config/convert.h"

using cx_config::Value;

TEST(YamlTreeTest, ScalarTyping) {
  struct Case {
    std::string yaml;
    Value::Kind kind;
    std::string text;  // ToText of the value
  };
  // Several rows differ only in quoting or tag: 42 is an integer, '42' and !!str 42 are texts. The
  // twenty nines exceed int64, and the nearest double is 10^20, hence the rounded text.
  const Case cases[] = {
      {"v: 42", Value::Kind::Int, "42"},
      {"v: -7", Value::Kind::Int, "-7"},
      {"v: 010", Value::Kind::Int, "8"},
      {"v: 0o17", Value::Kind::Int, "15"},
      {"v: 0x1F", Value::Kind::Int, "31"},
      {"v: 0b101", Value::Kind::Int, "5"},
      {"v: 09", Value::Kind::Int, "9"},
      {"v: 99999999999999999999", Value::Kind::Float, "100000000000000000000"},
      {"v: 2.5", Value::Kind::Float, "2.5"},
      {"v: .5", Value::Kind::Float, "0.5"},
      {"v: 1e3", Value::Kind::Float, "1000"},
      {"v: -.inf", Value::Kind::Float, "-Inf"},
      {"v: .nan", Value::Kind::Float, "NaN"},
      {"v: true", Value::Kind::Bool, "true"},
      {"v: FALSE", Value::Kind::Bool, "false"},
      {"v: yes", Value::Kind::Text, "yes"},
      {"v: 1.2.3", Value::Kind::Text, "1.2.3"},
      {"v: 12abc", Value::Kind::Text, "12abc"},
      {"v: '42'", Value::Kind::Text, "42"},
      {"v: \"true\"", Value::Kind::Text, "true"},
      {"v: !!str 42", Value::Kind::Text, "42"},
      {"v: !!float 3", Value::Kind::Float, "3"},
      {"v: ~", Value::Kind::Null, ""},
      {"v: Null", Value::Kind::Null, ""},
      {"v:", Value::Kind::Null, ""},
      {"v: 'null'", Value::Kind::Text, "null"},
      {"v: [1, a]", Value::Kind::List, ""},
      {"v: {a: 1}", Value::Kind::Map, ""},
  };
  for (const auto& c : cases) {
    auto tree = cx_config::ParseYaml(c.yaml);
    ASSERT_TRUE(tree) << c.yaml << ": " << tree.error().Text();
    auto v = (*tree)->Find("v");
    // A row such as "v:" passes this too, since its Null value is still a non-null pointer.
    ASSERT_NE(v, nullptr) << c.yaml;
    // Text alone could not tell the integer 42 from the quoted one.
    EXPECT_EQ(v->kind(), c.kind) << c.yaml;
    EXPECT_EQ(cx_config::ToText(v), c.text) << c.yaml;
  }
}

TEST(YamlTreeTest, KeysAndErrors) {
  auto tree = cx_config::ParseYaml("Outer:\n  InnerKey: 1\n  innerkey: 2\nList: [{A: 1}]\n", {.lowerCaseKeys = true});
  ASSERT_TRUE(tree);
  auto outer = (*tree)->Find("outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->AsMap().size(), 1u);  // keys equal but for case are one key; the later wins
  EXPECT_EQ(outer->Find("innerkey")->AsInt(), 2);
  // Key folding also reaches maps nested inside lists.
  EXPECT_EQ((*tree)->Find("list")->AsList()[0]->Find("a")->AsInt(), 1);

  // The unclosed bracket makes yaml-cpp throw with a position, which ParseYaml puts into the text.
  auto bad = cx_config::ParseYaml("a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("yaml: line ")) << bad.error().Text();
  // This failure comes from the conversion, not from an exception, so it has no "yaml:" prefix or
  // position.
  auto badTag = cx_config::ParseYaml("a: !!int twelve\n");
  ASSERT_FALSE(badTag);
  EXPECT_EQ(badTag.error().Text(), "cannot decode !!int `twelve`");
  EXPECT_FALSE(cx_config::ParseYaml("? [a, b]\n: 1\n"));  // keys must be scalars
}
