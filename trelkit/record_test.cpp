// The record codecs over small tables written the way the operation families write theirs: every
// wire form compared byte for byte with the document the service expects.
#include "trelkit/record.h"

#include <gtest/gtest.h>

#include "trelkit/client.h"

namespace trelkit {
namespace {

using rec::Kind;

struct Grantee {
  std::string Type;
  std::string ID;
};
// The attribute has no kOmit and is written even when empty, while an empty ID disappears. Its
// wire name "type" differs from the member name, which the tests by member name rely on.
const rec::Field kGranteeFields[] = {
    TK_FIELD(Grantee, Type, "type", Kind::Attr, 0),
    TK_FIELD(Grantee, ID, "", Kind::Element, rec::kOmit),
};
const rec::RecordDesc kGrantee{"Grantee", "", kGranteeFields};
// The pointer serves to pick the overload by type; its value is not used.
const rec::RecordDesc& Describe(const Grantee*) { return kGrantee; }

// Pairs an attribute with a text member: the number is the element's own content, not a child
// element.
struct Limit {
  std::string Unit;
  int64_t Value = 0;
};
const rec::Field kLimitFields[] = {
    TK_FIELD(Limit, Unit, "unit", Kind::Attr, rec::kOmit),
    TK_FIELD(Limit, Value, "", Kind::Text, 0),
};
const rec::RecordDesc kLimit{"Limit", "", kLimitFields};
const rec::RecordDesc& Describe(const Limit*) { return kLimit; }

// Job <root "Job">: Tag ?; Object "Input>Object" ?; Url "Input>Url" ?; Duration; Rules "Rule" []
// ?; Keys "KeySet>Key" [] ?; Grantee ?; Limit ?; Quiet bool ?; Token secret ?.
struct Job {
  std::string Tag;
  std::string Object;
  // Shares the wrapper "Input" with Object and sits right after it in the table, which lets the
  // tests check for a single wrapper.
  std::string Url;
  // The one plain member without kOmit, so a Duration element appears in every golden document.
  std::string Duration;
  std::vector<std::string> Rules;
  std::vector<std::string> Keys;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct.
  std::optional<trelkit::Grantee> Grantee;
  std::optional<trelkit::Limit> Limit;
  bool Quiet = false;
  // Marked secret in the table, for the masking test of Dump.
  std::string Token;
};
const rec::Field kJobFields[] = {
    TK_FIELD(Job, Tag, "", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Object, "Input>Object", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Url, "Input>Url", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Duration, "", Kind::Element, 0),
    TK_FIELD(Job, Rules, "Rule", Kind::Element, rec::kList | rec::kOmit),
    TK_FIELD(Job, Keys, "KeySet>Key", Kind::Element, rec::kList | rec::kOmit),
    TK_FIELD(Job, Grantee, "", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Limit, "", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Quiet, "", Kind::Element, rec::kOmit),
    TK_FIELD(Job, Token, "", Kind::Element, rec::kOmit | rec::kSecret),
};
// The first "Job" is the record's name, the second the root element that is written and expected
// when reading.
const rec::RecordDesc kJob{"Job", "Job", kJobFields};

// One row: fill changes an otherwise empty Job, and want is the exact document it must give.
struct XmlCase {
  const char* name;
  std::function<void(Job&)> fill;
  const char* want;
};

TEST(RecordXmlTest, GoldenDocuments) {
  const XmlCase cases[] = {
      {"empty ? members are left out, an empty plain member is written", [](Job&) {},
       "<Job><Duration></Duration></Job>"},
      {"A>B members share one wrapper", [](Job& j) { j.Object = "a.mp4", j.Url = "http://h/a"; },
       "<Job><Input><Object>a.mp4</Object><Url>http://h/a</Url></Input><Duration></Duration></Job>"},
      {"a wrapper with one member set", [](Job& j) { j.Url = "u"; },
       "<Job><Input><Url>u</Url></Input><Duration></Duration></Job>"},
      {"a list of 2 gives 2 elements", [](Job& j) { j.Rules = {"r1", "r2"}; },
       "<Job><Duration></Duration><Rule>r1</Rule><Rule>r2</Rule></Job>"},
      {"a wrapped list", [](Job& j) { j.Keys = {"k1", "k2"}; },
       "<Job><Duration></Duration><KeySet><Key>k1</Key><Key>k2</Key></KeySet></Job>"},
      {"an attribute", [](Job& j) { j.Grantee = Grantee{"Group", "g1"}; },
       "<Job><Duration></Duration><Grantee type=\"Group\"><ID>g1</ID></Grantee></Job>"},
      {"a text member", [](Job& j) { j.Limit = Limit{"s", 5}; },
       "<Job><Duration></Duration><Limit unit=\"s\">5</Limit></Job>"},
      {"values escaped, bools as words",
       [](Job& j) {
         // Quotes stay as they are in element text but become an entity in the attribute set
         // below; both rules are checked in one document.
         j.Tag = "a<b&\"c\"";
         j.Duration = "10";
         j.Quiet = true;
         // With the ID empty, the element still appears because of its attribute, but has no
         // child.
         j.Grantee = Grantee{"x\"y", ""};
       },
       "<Job><Tag>a&lt;b&amp;\"c\"</Tag><Duration>10</Duration><Grantee type=\"x&quot;y\"></Grantee>"
       "<Quiet>true</Quiet></Job>"},
  };
  for (const auto& c : cases) {
    // A new Job for each row, so values from one case cannot leak into the next.
    Job j;
    c.fill(j);
    auto doc = rec::WriteXml(kJob, &j);
    // Ends the test before the result is read if writing failed; the name tells which row it was.
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(*doc, c.want) << c.name;
  }
}

TEST(RecordXmlTest, ReadsWhatItWritesAndSkipsUnknownElements) {
  Job j;
  // The input mixes in what a reader must pass over: a declaration, an unknown element holding a
  // Tag of its own, and an unknown element between two Rule entries.
  auto st = rec::ReadXml(kJob,
                         &j,
                         "<?xml version=\"1.0\"?><Job><Unknown><Tag>not mine</Tag></Unknown><Tag>t</Tag>"
                         "<Input><Object>o</Object><Url>u</Url></Input><Duration>9</Duration>"
                         "<Rule>r1</Rule><Other/><Rule>r2</Rule><KeySet><Key>k1</Key></KeySet>"
                         "<Grantee type=\"CanonicalUser\"><ID>id1</ID></Grantee><Limit unit=\"ms\">12</Limit>"
                         "<Quiet>true</Quiet></Job>");
  ASSERT_TRUE(st) << st.error().Text();
  // Shows that the Tag inside Unknown was not taken for the record's own.
  EXPECT_EQ(j.Tag, "t");
  EXPECT_EQ(j.Object, "o");
  EXPECT_EQ(j.Url, "u");
  EXPECT_EQ(j.Duration, "9");
  // Both entries arrive in order although another element stands between them.
  EXPECT_EQ(j.Rules, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(j.Keys, (std::vector<std::string>{"k1"}));
  ASSERT_TRUE(j.Grantee);
  EXPECT_EQ(j.Grantee->Type, "CanonicalUser");
  EXPECT_EQ(j.Grantee->ID, "id1");
  ASSERT_TRUE(j.Limit);
  EXPECT_EQ(j.Limit->Unit, "ms");
  // The element's text goes through the integer parser into the text member.
  EXPECT_EQ(j.Limit->Value, 12);
  EXPECT_TRUE(j.Quiet);
}

TEST(RecordXmlTest, WrongRootAndBadValuesFail) {
  Job j;
  auto wrong = rec::ReadXml(kJob, &j, "<Error><Code>x</Code></Error>");
  ASSERT_FALSE(wrong);
  // The whole message is compared, so its wording is part of what callers can count on.
  EXPECT_EQ(wrong.error().Text(), "expected element type <Job> but have <Error>");
  // Bad values fail at both levels: a word that is no bool in the record itself, and text that is
  // no integer in a nested one. The last document breaks off inside an element.
  EXPECT_FALSE(rec::ReadXml(kJob, &j, "<Job><Quiet>perhaps</Quiet></Job>"));
  EXPECT_FALSE(rec::ReadXml(kJob, &j, "<Job><Limit>twelve</Limit></Job>"));
  EXPECT_FALSE(rec::ReadXml(kJob, &j, "<Job><Tag>open"));
}

// PicOperations: IsPicInfo json:"is_pic_info" int ?; Rules json:"rules" []; RequestId json "RequestId".
struct PicRule {
  std::string FileId;
  std::string Rule;
};
// The wire names are lower case, unlike the members, so a mix-up of the two would show in the
// output.
const rec::Field kPicRuleFields[] = {
    TK_FIELD(PicRule, FileId, "fileid", Kind::Json, rec::kOmit),
    TK_FIELD(PicRule, Rule, "rule", Kind::Json, 0),
};
const rec::RecordDesc kPicRule{"PicRule", "", kPicRuleFields};
const rec::RecordDesc& Describe(const PicRule*) { return kPicRule; }

struct PicOperations {
  int IsPicInfo = 0;
  // A list without kOmit: when empty it is still written, as null.
  std::vector<PicRule> Rules;
  std::string RequestId;
  // Uses a table made of an attribute and an element, kinds that JSON takes part in as well.
  std::optional<trelkit::Grantee> Owner;
  std::string Password;
};
const rec::Field kPicOpsFields[] = {
    TK_FIELD(PicOperations, IsPicInfo, "is_pic_info", Kind::Json, rec::kOmit),
    TK_FIELD(PicOperations, Rules, "rules", Kind::Json, rec::kList),
    TK_FIELD(PicOperations, RequestId, "RequestId", Kind::Json, rec::kOmit),
    TK_FIELD(PicOperations, Owner, "owner", Kind::Json, rec::kOmit),
    TK_FIELD(PicOperations, Password, "password", Kind::Json, rec::kOmit | rec::kSecret),
};
const rec::RecordDesc kPicOps{"PicOperations", "", kPicOpsFields};

TEST(RecordJsonTest, GoldenDocumentsInBothModes) {
  PicOperations p;
  // Everything marked kOmit is empty and left out, so just the null list remains.
  EXPECT_EQ(*rec::WriteJson(kPicOps, &p), R"({"rules":null})");
  rec::JsonMode all;
  // Now each field is written. Absent optionals and empty lists become null, while plain values
  // keep their own form, 0 or "". The password shows as "" because masking is not switched on.
  all.nullForAbsent = true;
  EXPECT_EQ(*rec::WriteJson(kPicOps, &p, all),
            R"({"is_pic_info":0,"rules":null,"RequestId":"","owner":null,"password":""})");
  p.IsPicInfo = 1;
  // The second rule has no FileId, which shows that kOmit also works inside list entries.
  p.Rules = {{"a.png", "imageMogr2/thumbnail/!50p"}, {"", "x"}};
  EXPECT_EQ(*rec::WriteJson(kPicOps, &p),
            R"({"is_pic_info":1,"rules":[{"fileid":"a.png","rule":"imageMogr2/thumbnail/!50p"},{"rule":"x"}]})");
}

TEST(RecordJsonTest, ReadsCaseInsensitivelyWhenAsked) {
  // Two keys differ from the table in letter case alone, one is unknown, and owner is null.
  const char* body = R"({"REQUESTID":"r1","Is_Pic_Info":2,"rules":[{"rule":"x"}],"unknown":{"a":[1]},"owner":null})";
  PicOperations strict;
  // Succeeds although two keys do not match exactly: they count as unknown and their members keep
  // their defaults.
  ASSERT_TRUE(rec::ReadJson(kPicOps, &strict, body));
  EXPECT_EQ(strict.RequestId, "");
  EXPECT_EQ(strict.IsPicInfo, 0);
  ASSERT_EQ(strict.Rules.size(), 1u);
  EXPECT_EQ(strict.Rules[0].Rule, "x");
  // Null does not create the optional.
  EXPECT_FALSE(strict.Owner);

  rec::JsonMode ci;
  ci.caseInsensitive = true;
  PicOperations loose;
  ASSERT_TRUE(rec::ReadJson(kPicOps, &loose, body, ci));
  EXPECT_EQ(loose.RequestId, "r1");
  EXPECT_EQ(loose.IsPicInfo, 2);

  PicOperations bad;
  // Three different failures: a value of the wrong type, JSON that is not an object, and text that
  // is not JSON.
  EXPECT_FALSE(rec::ReadJson(kPicOps, &bad, R"({"is_pic_info":"one"})"));
  EXPECT_FALSE(rec::ReadJson(kPicOps, &bad, "[1]"));
  EXPECT_FALSE(rec::ReadJson(kPicOps, &bad, "{"));
}

TEST(RecordJsonTest, DumpsByMemberNameWithSecretsMasked) {
  Job j;
  j.Tag = "t";
  // A value that occurs nowhere else in the record, so finding it in the dump could only mean the
  // mask failed.
  j.Token = "tok-value";
  const std::string dump = rec::Dump(kJob, &j);
  EXPECT_EQ(dump.find("tok-value"), std::string::npos) << dump;
  EXPECT_NE(dump.find(R"("Token":"***")"), std::string::npos) << dump;
  // Object is empty and marked kOmit, yet it is shown, since a dump leaves no member out.
  EXPECT_NE(dump.find(R"("Object":"")"), std::string::npos) << dump;
  // Read back by member names, as the command line gives options.
  rec::JsonMode names;
  // Keys are now member names: "Rules" where the wire name is "Rule", and "Type" where the
  // attribute is "type". The mode reaches the nested record too.
  names.memberNames = true;
  Job back;
  ASSERT_TRUE(rec::ReadJson(kJob, &back, R"({"Tag":"t2","Rules":["a","b"],"Grantee":{"Type":"Group"}})", names));
  EXPECT_EQ(back.Tag, "t2");
  EXPECT_EQ(back.Rules.size(), 2u);
  ASSERT_TRUE(back.Grantee);
  EXPECT_EQ(back.Grantee->Type, "Group");
}

// FormOptions: B q:"b" ?; A q:"a" ?; Ids q:"id" [] ?; Max q:"max-keys" int ?; Acl h:"x-vabo-acl" ?;
// Origins h:"origin" []; Extra free headers; Meta header set.
struct MetaHeaders {
  std::string Mode;
};
const rec::Field kMetaFields[] = {TK_FIELD(MetaHeaders, Mode, "x-vabo-meta-mode", Kind::Header, rec::kOmit)};
const rec::RecordDesc kMeta{"MetaHeaders", "", kMetaFields};
const rec::RecordDesc& Describe(const MetaHeaders*) { return kMeta; }

struct FormOptions {
  // B stands before A here and in the table, so the sorted query differs from table order and the
  // test can tell them apart.
  std::string B, A;
  std::vector<std::string> Ids;
  int64_t Max = 0;
  std::string Acl;
  // A list without kOmit, written as one header per entry.
  std::vector<std::string> Origins;
  std::optional<fennic::Headers> Extra;
  std::optional<MetaHeaders> Meta;
};
const rec::Field kOptionsFields[] = {
    TK_FIELD(FormOptions, B, "b", Kind::Query, rec::kOmit),
    TK_FIELD(FormOptions, A, "a", Kind::Query, rec::kOmit),
    TK_FIELD(FormOptions, Ids, "id", Kind::Query, rec::kList | rec::kOmit),
    TK_FIELD(FormOptions, Max, "max-keys", Kind::Query, rec::kOmit),
    TK_FIELD(FormOptions, Acl, "x-vabo-acl", Kind::Header, rec::kOmit),
    TK_FIELD(FormOptions, Origins, "origin", Kind::Header, rec::kList),
    TK_FIELD(FormOptions, Extra, "", Kind::FreeHeaders, rec::kOmit),
    TK_FIELD(FormOptions, Meta, "", Kind::HeaderSet, rec::kOmit),
};
const rec::RecordDesc kOptions{"FormOptions", "", kOptionsFields};

TEST(RecordFormTest, QuerySortedAndFormEncodedHeadersCanonical) {
  FormOptions o;
  QueryValues empty;
  ASSERT_TRUE(rec::EncodeQuery(kOptions, &o, empty));
  // With no member set, each query field falls to kOmit and nothing is added.
  EXPECT_EQ(empty.Encode(), "");
  o.B = "x y";
  o.A = "!";
  // Out of numeric order on purpose: keys are sorted in the encoded query, but values of one key
  // keep their list order.
  o.Ids = {"2", "1"};
  o.Max = 10;
  QueryValues q;
  ASSERT_TRUE(rec::EncodeQuery(kOptions, &o, q));
  // The space becomes "+" and "!" becomes "%21", as in form encoding.
  EXPECT_EQ(q.Encode(), "a=%21&b=x+y&id=2&id=1&max-keys=10");

  o.Acl = "private";
  o.Origins = {"http://a", "http://b"};
  // The unusual casing makes it visible that free headers keep the name they were given.
  o.Extra = fennic::Headers{{"x-custom-Field", "v"}};
  o.Meta = MetaHeaders{"m"};
  fennic::Headers h;
  ASSERT_TRUE(rec::EncodeHeaders(kOptions, &o, h));
  EXPECT_EQ(h.Get("X-Vabo-Acl"), "private");
  EXPECT_EQ(h.Values("Origin"), (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(h.Get("x-custom-Field"), "v");
  EXPECT_EQ(h.Get("X-Vabo-Meta-Mode"), "m");
  // Names as the pipeline writes them: canonical, and the free set under its own.
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(name);
  // The sequence is that of the table, with Origin twice for its two values. Get and Values above
  // would not reveal the order or the spelling.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Vabo-Acl", "Origin", "Origin", "x-custom-Field", "X-Vabo-Meta-Mode"}));

  FormOptions back;
  // Reads the same headers into a fresh record. Extra is not compared because decoding does not
  // fill free header sets.
  ASSERT_TRUE(rec::DecodeHeaders(kOptions, &back, h));
  EXPECT_EQ(back.Acl, "private");
  EXPECT_EQ(back.Origins, o.Origins);
  ASSERT_TRUE(back.Meta);
  EXPECT_EQ(back.Meta->Mode, "m");
}

// A record that codes itself: its own document, reading, query and a copy of the raw answer.
struct Custom {
  // Not listed in the table, so just the sink can fill it.
  std::string Raw;
  std::string Name;
  std::optional<trelkit::Limit> Limit;
};
const rec::Field kCustomFields[] = {
    TK_FIELD(Custom, Name, "", Kind::Element, rec::kOmit),
    TK_FIELD(Custom, Limit, "", Kind::Element, rec::kAlways),
};
// The read hook is null, so reading goes through the table after the sink has run; write and query
// take over from the table.
const rec::RecordDesc kCustom{
    "Custom", "Custom", kCustomFields,
    rec::Hooks{.write = [](const void* r) -> cx_common::Result<std::string> {
                 // The attribute "own" is in no table, which makes the hook's output easy to tell
                 // from the table's.
                 return "<Custom own=\"1\">" + static_cast<const Custom*>(r)->Name + "</Custom>";
               },
               .read = nullptr,
               .query = [](const void* r, QueryValues& out) -> cx_common::Status {
                 out.Add("own", static_cast<const Custom*>(r)->Name);
                 return cx_common::Ok();
               },
               .sink = [](void* r, std::string_view body) -> cx_common::Status {
                 static_cast<Custom*>(r)->Raw = std::string(body);
                 return cx_common::Ok();
               }}};
// The same fields without hooks, to compare the table's own output with that of the hooks.
const rec::RecordDesc kPlainCustom{"Custom", "Custom", kCustomFields};

TEST(RecordHooksTest, OwnWriteQueryAndSinkReplaceTheTables) {
  Custom c;
  c.Name = "n";
  EXPECT_EQ(*rec::WriteXml(kCustom, &c), "<Custom own=\"1\">n</Custom>");
  // Without the hook: an absent member marked always is written empty.
  EXPECT_EQ(*rec::WriteXml(kPlainCustom, &c), "<Custom><Name>n</Name><Limit></Limit></Custom>");
  QueryValues q;
  ASSERT_TRUE(rec::EncodeQuery(kCustom, &c, q));
  // The table has no query fields, so this pair can come from nowhere but the hook.
  EXPECT_EQ(q.Encode(), "own=n");
  Custom back;
  ASSERT_TRUE(rec::ReadXml(kCustom, &back, "<Custom><Name>m</Name></Custom>"));
  // Both paths ran on one call: the sink kept the body byte for byte, and the table still read
  // Name from it.
  EXPECT_EQ(back.Raw, "<Custom><Name>m</Name></Custom>");
  EXPECT_EQ(back.Name, "m");
}

}  // namespace
}  // namespace trelkit
