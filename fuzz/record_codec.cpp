// A service answer decoded through the storage client's record tables (trelkit/record.h): as an
// XML document of a table with attributes, text, wrapped lists, nested records and a map, and as a
// JSON object in both reading modes. What must hold: a body that does not decode is an error with
// a text; what decoded writes a document that decodes to a record which writes the same document.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "trelkit/record.h"

namespace {

using trelkit::rec::Kind;
namespace rec = trelkit::rec;

struct Leaf {
  std::string Type;
  double Weight = 0;
  std::string Value;
};
const rec::Field kLeafFields[] = {
    TK_FIELD(Leaf, Type, "type", Kind::Attr, rec::kOmit),
    TK_FIELD(Leaf, Weight, "weight", Kind::Attr, rec::kOmit),
    TK_FIELD(Leaf, Value, "", Kind::Text, 0),
};
const rec::RecordDesc kLeaf{"Leaf", "", kLeafFields};

struct Doc {
  std::string Name;
  int64_t Size = 0;
  bool Quiet = false;
  uint32_t Count = 0;
  std::vector<std::string> Keys;
  std::string Object, Url;
  std::vector<Leaf> Leaves;
  std::optional<Leaf> One;
  std::map<std::string, std::string> Tags;
  trelkit::Any Extra;
};

}  // namespace

namespace {
const rec::RecordDesc& Describe(const Leaf*) { return kLeaf; }

const rec::Field kDocFields[] = {
    TK_FIELD(Doc, Name, "", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Size, "", Kind::Element, 0),
    TK_FIELD(Doc, Quiet, "", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Count, "", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Keys, "KeySet>Key", Kind::Element, rec::kList | rec::kOmit),
    TK_FIELD(Doc, Object, "Input>Object", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Url, "Input>Url", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Leaves, "Leaf", Kind::Element, rec::kList | rec::kOmit),
    TK_FIELD(Doc, One, "", Kind::Element, rec::kOmit),
    TK_FIELD(Doc, Tags, "", Kind::Element, rec::kMap | rec::kOmit),
    TK_FIELD(Doc, Extra, "", Kind::Json, rec::kOmit),
};
const rec::RecordDesc kDoc{"Doc", "Doc", kDocFields};

void RoundTrip(const rec::RecordDesc& d, const Doc& first, bool json, rec::JsonMode mode) {
  auto written = json ? rec::WriteJson(d, &first, mode) : rec::WriteXml(d, &first);
  if (!written) {
    // Only a map key that is no XML name cannot be written.
    FUZZ_EXPECT(!json && !written.error().Text().empty());
    return;
  }
  Doc second;
  const auto st = json ? rec::ReadJson(d, &second, *written, mode) : rec::ReadXml(d, &second, *written);
  FUZZ_EXPECT(st.has_value());
  auto again = json ? rec::WriteJson(d, &second, mode) : rec::WriteXml(d, &second);
  FUZZ_EXPECT(again.has_value() && *again == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = cx_fuzz::Text(data, size);
  {
    Doc d;
    if (auto st = rec::ReadXml(kDoc, &d, body); !st) {
      FUZZ_EXPECT(!st.error().Text().empty());
    } else {
      RoundTrip(kDoc, d, false, {});
    }
  }
  for (bool ci : {false, true}) {
    rec::JsonMode mode;
    mode.caseInsensitive = ci;
    Doc d;
    if (auto st = rec::ReadJson(kDoc, &d, body, mode); !st) {
      FUZZ_EXPECT(!st.error().Text().empty());
    } else {
      RoundTrip(kDoc, d, true, {});
      (void)rec::Dump(kDoc, &d);
    }
  }
  return 0;
}
