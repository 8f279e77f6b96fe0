/*
 * Exercises the path tree through its printed form and its End marks: the two ways of adding,
 * prefix matching, clearing and copying. Most checks compare String(), which shows the shape of
 * the tree but not which nodes are ends, so End and matches are tested separately.
 */
#include "vestrel/pkg/trie/trie.h"

#include <gtest/gtest.h>

namespace vestrel::trie {
namespace {

using P = std::vector<std::string>;

TEST(Tree, StringOfStoredPaths) {
  Tree t;
  EXPECT_EQ(t.String(), "");
  t.AddPathExact({"c"});
  t.AddPathExact({"a", "b"});
  EXPECT_EQ(t.String(), "[a[b],c]");
  // Ascending byte order: upper case and digits before lower case, bytes above 0x7f last.
  Tree u;
  // Inserted out of order on purpose; the sorted output comes from the map, which compares bytes
  // as unsigned.
  for (const char* s : {"b", "\xc3\xa9", "B", "1"}) u.AddPathExact({s});
  EXPECT_EQ(u.String(), "[1,B,b,\xc3\xa9]");
}

TEST(Tree, ShortCutAdds) {
  Tree t;
  EXPECT_TRUE(t.AddPathShortCut({"a", "b"}));
  const std::string before = t.String();
  EXPECT_FALSE(t.AddPathShortCut({"a", "b", "c"})) << "a/b covers a/b/c";
  EXPECT_EQ(t.String(), before);
  EXPECT_FALSE(t.AddPathShortCut({"a", "b"}));
  EXPECT_TRUE(t.MatchPathShortCut({"a", "b", "x"}));
  EXPECT_TRUE(t.MatchPathShortCut({"a", "b"}));
  EXPECT_FALSE(t.MatchPathShortCut({"a"})) << "only a/b is stored";
  EXPECT_FALSE(t.MatchPathShortCut({"a", "c"}));
  EXPECT_FALSE(t.MatchPathShortCut({}));

  EXPECT_TRUE(t.AddPathShortCut({"a"}));
  EXPECT_EQ(t.String(), "[a]") << "the shorter path drops b";
  EXPECT_TRUE(t.MatchPathShortCut({"a"}));
  EXPECT_TRUE(t.MatchPathShortCut({"a", "zzz"}));

  Tree r;
  EXPECT_TRUE(r.AddPathShortCut({"x"}));
  // The empty path skips the walk, so the root itself becomes the end and x is cleared.
  EXPECT_TRUE(r.AddPathShortCut({}));
  EXPECT_TRUE(r.End);
  EXPECT_EQ(r.String(), "") << "the root as an end loses its children";
}

TEST(Tree, ExactAdds) {
  Tree t;
  t.AddPathExact({"a", "b"});
  t.AddPathExact({"a"});
  EXPECT_EQ(t.String(), "[a]");
  EXPECT_TRUE(t.Children.at("a")->End);
  // The exact add goes through the end at a, where AddPathShortCut would have refused.
  t.AddPathExact({"a", "b"});
  EXPECT_FALSE(t.Children.at("a")->End) << "a is an inner node again";
  EXPECT_TRUE(t.Children.at("a")->Children.at("b")->End);
  EXPECT_FALSE(t.MatchPathShortCut({"a"}));
  EXPECT_TRUE(t.MatchPathShortCut({"a", "b"}));
  t.AddPathExact({});
  EXPECT_EQ(t.String(), "[a[b]]") << "an empty path changes nothing";
}

TEST(Tree, ClearAndAddKeepsOnlyThePath) {
  Tree t;
  t.AddPathExact({"a", "b"});
  t.AddPathExact({"c"});
  // Leaves the root marked as an end, so the later check on t.End proves that clearing resets the
  // mark too.
  ASSERT_TRUE(t.AddPathShortCut({}));
  t.ClearAndAddPath({"d", "e"});
  EXPECT_EQ(t.String(), "[d[e]]");
  EXPECT_FALSE(t.End);
  EXPECT_TRUE(t.MatchPathShortCut({"d", "e", "f"}));
}

TEST(Tree, CopyIsDeep) {
  Tree t;
  t.AddPathExact({"a", "b"});
  t.AddPathExact({"c"});
  std::unique_ptr<Tree> c = t.Copy();
  EXPECT_EQ(c->String(), "[a[b],c]");
  // Cutting b out of the original must not reach the copy.
  t.AddPathShortCut({"a"});
  EXPECT_EQ(t.String(), "[a,c]");
  EXPECT_EQ(c->String(), "[a[b],c]") << "the copy shares no node";
  EXPECT_TRUE(c->Children.at("c")->End);
  EXPECT_TRUE(c->Children.at("c")->Children.empty());
}

}  // namespace
}  // namespace vestrel::trie
