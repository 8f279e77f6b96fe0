#include "framework/cx_common/pbmask/pbmask.h"

#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <thread>
#include <vector>

#include "framework/cx_common/secret.h"
#include "pbmask/mask_test.pb.h"

namespace cx_common::pbmask {
namespace {

using cx_pbmask_test::Inner;
using cx_pbmask_test::Outer;

// Every secret value planted below carries "LEAK" so a test can look for any of them at once.
Outer Planted() {
  Outer m;
  m.set_secretkey("LEAK-top");
  m.set_secretid("AKID-public");
  m.mutable_one()->set_name("one");
  m.mutable_one()->set_password("LEAK-nested");
  Inner* many = m.add_many();
  many->add_tokens("LEAK-rep-1");
  many->add_tokens("LEAK-rep-2");
  many->set_privatekey(std::string("LEAK-bytes\0x", 12));
  (*m.mutable_headers())["Authorization"] = "LEAK-header";
  (*m.mutable_headers())["Content-Type"] = "text/plain";
  (*m.mutable_byid())[7].set_password("LEAK-map-value-message");
  (*m.mutable_credentials())["anything"] = "LEAK-secret-map";
  m.set_sessiontoken("LEAK-oneof");
  m.mutable_credential()->set_name("LEAK-under-a-secret-name");
  return m;
}

TEST(PbMask, NoRenderingShowsASecret) {
  Outer m = Planted();
  const std::string json = MaskedJson(m);
  const std::string text = MaskedText(m);
  const std::string multi = MaskedText(m, false);
  for (const std::string* out : {&json, &text, &multi}) {
    EXPECT_EQ(out->find("LEAK"), std::string::npos) << *out;
    EXPECT_NE(out->find("AKID-public"), std::string::npos) << *out;  // public halves stay readable
    EXPECT_NE(out->find("text/plain"), std::string::npos) << *out;
    EXPECT_NE(out->find(std::string(kSecretMask)), std::string::npos) << *out;
  }
  EXPECT_EQ(multi.find('\n') == std::string::npos, false);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(PbMask, CallersMessageIsUntouched) {
  Outer m = Planted();
  m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(99, "LEAK-unknown");
  const std::string before = m.SerializeAsString();
  (void)MaskedJson(m);
  (void)MaskedText(m);
  EXPECT_EQ(m.SerializeAsString(), before);
  EXPECT_EQ(m.secretkey(), "LEAK-top");
}

TEST(PbMask, JsonGolden) {
  Outer m;
  m.set_secretid("id");
  m.set_big(9007199254740993);
  m.set_kind(cx_pbmask_test::KIND_ONE);
  m.set_ratio(0.5);
  m.set_blob("hi!");
  m.add_ids(3);
  m.add_ids(-1);
  m.set_flag(true);
  m.mutable_one();  // present but empty: shown as an object (its secret field masked)
  (*m.mutable_byid())[10].set_name("b");
  (*m.mutable_byid())[-2].set_name("a\"\n");
  m.set_number(0);  // a oneof member set to zero is still present
  EXPECT_EQ(MaskedJson(m),
            "{\"SecretKey\":\"******\",\"SecretId\":\"id\",\"One\":{\"Password\":\"******\",\"PrivateKey\":\"******\"},"
            "\"ById\":{\"-2\":{\"Name\":\"a\\\"\\n\",\"Password\":\"******\",\"PrivateKey\":\"******\"},"
            "\"10\":{\"Name\":\"b\",\"Password\":\"******\",\"PrivateKey\":\"******\"}},"
            "\"Number\":0,\"Big\":9007199254740993,\"Kind\":\"KIND_ONE\",\"Ratio\":0.5,\"Blob\":\"aGkh\","
            "\"Ids\":[3,-1],\"Flag\":true}");
}

TEST(PbMask, EmptyAndAbsentSecrets) {
  Outer m;  // nothing set: the top-level secret still shows masked; absent sub-messages stay absent
  EXPECT_EQ(MaskedJson(m), "{\"SecretKey\":\"******\"}");
  m.set_number(5);  // the oneof holds the number, so its secret member must not be switched on
  auto copy = MaskedCopy(m);
  const auto& c = static_cast<const Outer&>(*copy);
  EXPECT_EQ(c.Choice_case(), Outer::kNumber);
  EXPECT_EQ(c.number(), 5);
}

TEST(PbMask, UnknownFieldsAreLeftOut) {
  Outer m;
  m.set_secretid("id");
  m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(99, "LEAK-unknown");
  m.mutable_one()->GetReflection()->MutableUnknownFields(m.mutable_one())->AddVarint(50, 12345);
  EXPECT_EQ(MaskedText(m).find("LEAK"), std::string::npos);
  EXPECT_EQ(MaskedText(m).find("12345"), std::string::npos);
  EXPECT_EQ(MaskedCopy(m)->GetReflection()->GetUnknownFields(*MaskedCopy(m)).field_count(), 0);
}

TEST(PbMask, TextFormShowsMaskedValues) {
  Outer m;
  m.set_secretkey("LEAK");
  m.set_secretid("id");
  EXPECT_EQ(MaskedText(m), "SecretKey: \"******\" SecretId: \"id\"");
}

// A received message's maps are read through reflection for the first time by the renderer, which
// then builds the map's entry view: the call logger does this on every thread that serves or
// makes calls, for one shared message and for many fresh ones at once.
TEST(PbMask, ManyThreadsRenderReceivedMessagesAtOnce) {
  const std::string wire = Planted().SerializeAsString();
  Outer expectedCopy;
  ASSERT_TRUE(expectedCopy.ParseFromString(wire));
  const std::string expected = MaskedJson(expectedCopy);
  ASSERT_EQ(expected.find("LEAK"), std::string::npos);
  ASSERT_NE(expected.find("text/plain"), std::string::npos);

  Outer shared;
  ASSERT_TRUE(shared.ParseFromString(wire));
  // The shared message's entry view is built here once: protobuf builds it under a lock that it
  // then skips by an atomic flag, which the thread checker cannot see inside the uninstrumented
  // library. Each thread's own message has its view built by the renderer.
  ASSERT_EQ(MaskedJson(shared), expected);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Outer own;
        if (!own.ParseFromString(wire)) ++wrong[t];
        // Field names that are not in the message push through each thread's verdict cache
        // between renderings.
        (void)IsSecretName("field" + std::to_string(t * kRounds + i));
        if (MaskedJson(shared) != expected) ++wrong[t];
        if (MaskedJson(own) != expected) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The gateway's answers: the caller's own data unmasked, every field shown, absent messages null.
TEST(PbJson, GatewayFormShowsEverythingAndNullForAbsentMessages) {
  Outer m;
  m.set_secretkey("own-key");
  m.set_big(5);
  (*m.mutable_headers())["Authorization"] = "Bearer own";
  std::string out;
  AppendMaskedJson(out, m, {.include_defaults = true, .int64_as_string = true, .mask = false, .null_absent_messages = true});
  EXPECT_NE(out.find("\"SecretKey\":\"own-key\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Authorization\":\"Bearer own\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"One\":null"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Many\":[]"), std::string::npos) << out;
  EXPECT_NE(out.find("\"Big\":\"5\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Flag\":false"), std::string::npos) << out;
  EXPECT_EQ(out.find("SessionToken"), std::string::npos) << "an unset oneof member stays out: " << out;
  // The log form still masks and leaves absent messages out.
  EXPECT_EQ(MaskedJson(m).find("own-key"), std::string::npos);
  EXPECT_EQ(MaskedJson(m).find("null"), std::string::npos);
}

TEST(PbJson, RequestBodiesFillTheMessage) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string want;  // text form of the result, or a part of the error
  } cases[] = {
      {"empty body", "", true, ""},
      {"blank body", " \n", true, ""},
      {"field names", R"({"SecretId":"a","Big":"9007199254740993","Flag":true})", true,
       "SecretId: \"a\" Big: 9007199254740993 Flag: true"},
      {"json names", R"({"secretId":"b","big":7})", true, "SecretId: \"b\" Big: 7"},
      {"unknown members ignored", R"({"nope":1,"SecretId":"c"})", true, "SecretId: \"c\""},
      {"null leaves unset", R"({"SecretId":null})", true, ""},
      {"nested and repeated", R"({"One":{"Name":"n"},"Ids":[1,"2"],"Many":[{"Name":"x"}]})", true,
       "One { Name: \"n\" } Many { Name: \"x\" } Ids: 1 Ids: 2"},
      {"maps", R"({"ById":{"-3":{"Name":"m"}},"Headers":{"k":"v"}})", true,
       "Headers { key: \"k\" value: \"v\" } ById { key: -3 value { Name: \"m\" } }"},
      {"enum by name and number", R"({"Kind":"KIND_ONE"})", true, "Kind: KIND_ONE"},
      {"bytes", R"({"Blob":"aGkh"})", true, "Blob: \"hi!\""},
      {"not json", "{nope", false, "not valid JSON"},
      {"not an object", "[1]", false, "not a JSON object"},
      {"wrong type", R"({"SecretId":5})", false, "SecretId"},
      {"fraction for an integer", R"({"Big":1.5})", false, "Big"},
      {"out of range", R"({"Ids":[1e30]})", false, "Ids"},
      {"unknown enum", R"({"Kind":"KIND_NINE"})", false, "Kind"},
  };
  for (const auto& c : cases) {
    Outer m;
    auto st = FromJson(c.body, &m);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << (st ? "" : ": " + st.error().Text());
    if (c.ok) {
      std::string text = m.ShortDebugString();
      EXPECT_EQ(text, c.want) << c.name;
    } else if (!st) {
      EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument) << c.name;
      EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << c.name << ": " << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace cx_common::pbmask
