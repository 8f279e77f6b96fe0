#include <pugixml.hpp>

#include "trelkit/xml_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace trelkit::xml {
namespace {

// The multipart answers fall back to their pattern readers on a syntax error only: a document
// that parses but says something else must not be read by the fallback.
TEST(XmlParse, OnlyBodiesThatAreNotXmlAreSyntaxErrors) {
  enum Outcome { kParses, kSyntaxError, kOtherError };
  const struct {
    std::string body;
    Outcome want;
  } cases[] = {
      {"<Result><N>1</N></Result>", kParses},
      {"<Result><N>1</N>", kSyntaxError},                   // not closed
      {"", kSyntaxError},                                   // no root element
      {std::string("<Result>\x01</Result>"), kSyntaxError},  // a byte XML does not allow
      {"<Other><N>1</N></Other>", kOtherError},             // well-formed, another root
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    auto st = Parse(c.body, "Result", doc);
    const Outcome got = st ? kParses : IsSyntaxError(st.error()) ? kSyntaxError : kOtherError;
    EXPECT_EQ(got, c.want) << c.body << ": " << (st ? std::string("parsed") : st.error().Text());
  }
}

TEST(XmlParse, FieldReadersFailuresAreNoSyntaxErrors) {
  pugi::xml_document doc;
  ASSERT_TRUE(Parse("<Result><N>x1</N><B>maybe</B></Result>", "Result", doc));
  const pugi::xml_node top = doc.document_element();
  int64_t n = 0;
  bool b = false;
  auto bad_int = Int(top, "N", n);
  auto bad_bool = Bool(top, "B", b);
  ASSERT_FALSE(bad_int.has_value());
  ASSERT_FALSE(bad_bool.has_value());
  EXPECT_FALSE(IsSyntaxError(bad_int.error())) << bad_int.error().Text();
  EXPECT_FALSE(IsSyntaxError(bad_bool.error())) << bad_bool.error().Text();
}

}  // namespace
}  // namespace trelkit::xml
