// The stand-in's select answers: its CRC-32 and frame encoder, the scripted streams and their
// faults, and the answer to a select request over HTTP.
#include "testing/vabo/select.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/vabo/digest.h"
#include "testing/vabo/standin.h"

namespace testing_vabo {
namespace {

// Reads four bytes, most significant first: 00 00 00 28 gives 40. Each char goes through unsigned
// char before it is widened, because a signed char of 0x80 or more would spread its sign over the
// upper bits. The caller makes sure that at + 3 lies inside the view.
uint32_t SelBE32(std::string_view s, size_t at) {
  return (uint32_t{static_cast<unsigned char>(s[at])} << 24) | (uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(s[at + 3])};
}

TEST(SelectStream, Crc32IsTheIeeeCheckValue) {
  EXPECT_EQ(SelectCrc32(0, ""), 0u);
  EXPECT_EQ(SelectCrc32(0, "123456789"), 0xCBF43926u);
  // Continued over pieces, the same value.
  EXPECT_EQ(SelectCrc32(SelectCrc32(0, "1234"), "56789"), 0xCBF43926u);
}

TEST(SelectStream, MessageLayout) {
  const std::string m = EncodeSelectMessage({{":message-type", "event"}}, "ab");
  // 12 prelude, 1 + 13 + 1 + 2 + 5 header bytes, 2 payload, 4 CRC.
  ASSERT_EQ(m.size(), 40u);
  EXPECT_EQ(SelBE32(m, 0), 40u);
  EXPECT_EQ(SelBE32(m, 4), 22u);
  EXPECT_EQ(SelBE32(m, 8), SelectCrc32(0, std::string_view(m).substr(0, 8)));
  // The explicit length 22 keeps the zero byte of the value length, where a plain C string would
  // end. The literal is split before "event" because its 'e' is a hex digit and would be read as
  // part of the \x05 escape.
  EXPECT_EQ(m.substr(12, 22), std::string("\x0d:message-type\x07\x00\x05" "event", 22));
  EXPECT_EQ(m.substr(34, 2), "ab");
  // The last CRC covers the 36 bytes before it, the prelude's own CRC included.
  EXPECT_EQ(SelBE32(m, 36), SelectCrc32(0, std::string_view(m).substr(0, 36)));
}

TEST(SelectStream, ScriptsAndFaults) {
  const std::string object = "0123456789";
  const std::string whole = BuildSelectStream({}, object);
  // Records (12 + 44 + 13 content-type entry + 10 + 4), then statistics and the end.
  const size_t records = 12 + 44 + (1 + 13 + 1 + 2 + 24) + 10 + 4;
  ASSERT_GT(whole.size(), records);
  // The records message is 111 bytes long; the payload and the CRC are its last 10 + 4, so the
  // payload starts at 111 - 14 = 97.
  EXPECT_EQ(whole.substr(records - 14, 10), object);
  EXPECT_NE(whole.find("<Stats><BytesScanned>10</BytesScanned>"), std::string::npos);
  EXPECT_NE(whole.find("End"), std::string::npos);

  SelectScript cut;
  // 30 bytes end inside the first message: the stream is cut without regard to message borders,
  // and the bytes that remain are unchanged.
  cut.end_at = 30;
  EXPECT_EQ(BuildSelectStream(cut, object), whole.substr(0, 30));

  struct Case {
    const char* name;
    SelectMessage m;
    size_t at;  // the byte that differs from the true message
  };
  SelectMessage plain;
  plain.bytes = 4;
  SelectMessage prelude = plain, payload = plain, crc = plain;
  prelude.flip_prelude = 2;
  payload.flip_payload = 1;
  crc.bad_crc = true;
  SelectScript one;
  one.messages = {plain};
  const std::string truth = BuildSelectStream(one, object);
  // The message ends with 4 payload bytes and 4 CRC bytes, so payload byte 1 sits at size - 8 + 1.
  // A big-endian CRC that is off by one shows in its last byte.
  for (const Case& c : {Case{"prelude", prelude, 2}, Case{"payload", payload, truth.size() - 4 - 4 + 1},
                        Case{"crc", crc, truth.size() - 1}}) {
    SCOPED_TRACE(c.name);
    one.messages = {c.m};
    const std::string got = BuildSelectStream(one, object);
    ASSERT_EQ(got.size(), truth.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (i == c.at) {
        EXPECT_NE(got[i], truth[i]) << i;
      } else {
        EXPECT_EQ(got[i], truth[i]) << i;
      }
    }
  }

  // Lengths announced instead of the true ones, under a prelude CRC of their own.
  SelectMessage lying = plain;
  // Both values go out as plain 32-bit fields, so -1 reads back as 0xffffffff. The prelude CRC
  // matches the false lengths, which leaves a reader nothing but the lengths themselves to judge.
  lying.total_length = 0x7fffffff;
  lying.header_length = -1;
  one.messages = {lying};
  const std::string lie = BuildSelectStream(one, object);
  EXPECT_EQ(SelBE32(lie, 0), 0x7fffffffu);
  EXPECT_EQ(SelBE32(lie, 4), 0xffffffffu);
  EXPECT_EQ(SelBE32(lie, 8), SelectCrc32(0, std::string_view(lie).substr(0, 8)));
}

TEST(SelectStream, ServerAnswersSelectRequests) {
  Options o;
  o.default_bucket = "sel-1250000000";
  SelectScript script;
  SelectMessage records;
  // Two messages of 3 bytes use up the 6-byte object exactly.
  records.bytes = 3;
  SelectMessage end;
  end.kind = SelectMessage::Kind::End;
  script.messages = {records, records, end};
  o.select = script;
  auto server = Server::Start(o);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_TRUE((*server)->PutObject("sel-1250000000", "k", "abcdef"));
  httplib::Client cli("127.0.0.1", (*server)->Port());
  const std::string doc = "<SelectRequest><Expression>x</Expression><ExpressionType>SQL</ExpressionType></SelectRequest>";

  auto ok = cli.Post("/k?select&select-type=2", {{"Content-MD5", Base64(Md5(doc))}}, doc, "application/xml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, BuildSelectStream(script, "abcdef"));

  // The cases follow the order of the checks: digest, then document, then object. The last two
  // send no Content-MD5, so the digest check is skipped for them.
  struct Case {
    const char* target;
    std::string md5, body;
    int status;
    const char* code;
  } cases[] = {
      {"/k?select&select-type=2", Base64(Md5("other")), doc, 400, "InvalidDigest"},
      {"/k?select&select-type=2", "", "<Other/>", 400, "MalformedXML"},
      {"/missing?select&select-type=2", "", doc, 404, "NoSuchKey"},
  };
  for (const Case& c : cases) {
    httplib::Headers h;
    if (!c.md5.empty()) h.emplace("Content-MD5", c.md5);
    auto r = cli.Post(c.target, h, c.body, "application/xml");
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ(r->status, c.status) << c.code;
    EXPECT_NE(r->body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << r->body;
  }
  const auto j = (*server)->Journal();
  // The accepted request and the three refused ones are all journalled, in the order sent.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].content_md5, "ok");
  EXPECT_EQ(j[1].content_md5, "mismatch");

  // A script set later serves the requests from then on.
  SelectScript later;
  // With no messages of its own the script uses the default stream, here cut inside the first
  // message's 12-byte prelude.
  later.end_at = 5;
  (*server)->SetSelect(later);
  auto cut = cli.Post("/k?select&select-type=2", doc, "application/xml");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, BuildSelectStream(later, "abcdef"));
  EXPECT_EQ(cut->body.size(), 5u);
}

}  // namespace
}  // namespace testing_vabo
