// One table of names and values, judged through every masked rendering: the secret-name rule,
// the logger's fields and texts, signed URLs and query strings, and the message renderings.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_common/secret.h"
#include "framework/cx_logger/core.h"
#include "framework/cx_logger/encoder.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_logger/writer.h"
#include "pbmask/mask_test.pb.h"

namespace {

using google::protobuf::FieldDescriptorProto;

class Sink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    text.append(data);
    return cx_common::Ok();
  }
  std::string text;
};

cx_logger::Logger JsonLogger(std::shared_ptr<Sink> sink) {
  cx_logger::EncoderConfig c;
  c.messageKey = "msg";
  c.levelKey = "level";
  return cx_logger::Logger(
      cx_logger::NewIOCore(cx_logger::NewJSONEncoder(c), sink, cx_logger::AtLeast(cx_logger::AtomicLevel(cx_logger::Level::Info))), {});
}

bool IsIdentifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A message with one field named `name`, of type string or int64, built at run time so that each
// row is rendered under its own field name.
class OneField {
 public:
  OneField(const std::string& name, bool number) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("row.proto");
    file.set_package("masktable");
    file.set_syntax("proto3");
    auto* msg = file.add_message_type();
    msg->set_name("Row");
    auto* f = msg->add_field();
    f->set_name(name);
    f->set_number(1);
    f->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(number ? FieldDescriptorProto::TYPE_INT64 : FieldDescriptorProto::TYPE_STRING);
    const auto* fd = pool_.BuildFile(file);
    EXPECT_NE(fd, nullptr) << name;
    if (fd == nullptr) return;
    desc_ = fd->message_type(0);
    msg_.reset(factory_.GetPrototype(desc_)->New());
  }
  google::protobuf::Message* Get() { return msg_.get(); }
  const google::protobuf::FieldDescriptor* Field() const { return desc_->field(0); }

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  const google::protobuf::Descriptor* desc_ = nullptr;
  std::unique_ptr<google::protobuf::Message> msg_;
};

struct Row {
  std::string name;
  bool number;  // the value is a number (an int64 field, an Int log field, a bare JSON number)
  std::string value;
  bool masked;
};

const Row kRows[] = {
    // Secrets by name.
    {"SrcSecretKey", false, "v-srcsecret", true},
    {"SecretKey", false, "4242424242", true},  // digits in a text are still a text
    {"SessionToken", false, "v-session", true},
    {"access_token", false, "v-access", true},
    {"X-Amz-Security-Token", false, "v-amztoken", true},
    {"Authorization", false, "v-authz", true},
    {"password", false, "v-password", true},
    // Names ending in "authentication" or "auth".
    {"pulsarAuthentication", false, "v-pulsarauth", true},
    {"PulsarAuthentication", false, "v-pulsarauth2", true},
    {"basicAuth", false, "v-basicauth", true},
    {"proxy_auth", false, "v-proxyauth", true},
    // Signatures of signed URLs and requests.
    {"Signature", false, "v-signature", true},
    {"X-Amz-Signature", false, "v-amzsig", true},
    {"x-oss-signature", false, "v-osssig", true},
    {"sign", false, "v-sign", true},
    {"sig", false, "v-sig", true},
    // Numbers are counts, never credentials, whatever their name.
    {"NeedQpsToken", true, "5", false},
    {"NeedFlowToken", true, "1048576", false},
    {"TokenBucketSize", true, "10", false},
    {"MaxAuthRetries", true, "3", false},
    // Plain names.
    {"SrcSecretId", false, "AKIDpublic", false},
    {"AccessKeyId", false, "AKIDpublic2", false},
    {"Author", false, "v-author", false},
    {"authority", false, "v-authority", false},
    {"design", false, "v-design", false},
    {"signal", false, "v-signal", false},
    {"assign", false, "v-assign", false},
    {"Expires", true, "1700000000", false},
};

// Whether `out` shows the value (true) or hides it behind the mask (false); anything else fails.
::testing::AssertionResult Shows(const std::string& out, const std::string& value, bool wantShown) {
  bool shown = out.find(value) != std::string::npos;
  if (shown != wantShown) {
    return ::testing::AssertionFailure() << (shown ? "shows " : "hides ") << value << " in: " << out;
  }
  if (!wantShown && out.find(cx_common::kSecretMask) == std::string::npos) {
    return ::testing::AssertionFailure() << "no mask in: " << out;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(MaskingTable, EveryRenderingMasksByNameAndMeaning) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name + " = " + row.value);
    const bool shown = !row.masked;

    // The rule itself, for a text under the name.
    if (!row.number) {
      EXPECT_EQ(cx_common::IsSecretName(row.name), row.masked);
      EXPECT_EQ(cx_common::MaskIfSecret(row.name, row.value) == row.value, shown);
    }

    // Typed JSON text and a query string inside a message of the logger.
    const std::string jsonText = "{\"" + row.name + "\": " + (row.number ? row.value : "\"" + row.value + "\"") + "}";
    EXPECT_TRUE(Shows(cx_common::MaskSecretsInText(jsonText), row.value, shown));
    const std::string url = "https://bucket.example.com/a%20b?Expires=1&" + row.name + "=" + row.value + "&part=2";
    if (!row.number) {
      EXPECT_TRUE(Shows(cx_common::MaskSecretsInText(url), row.value, shown));
    }

    // A record: the field as its type, the URL in a plain field, the JSON in the message.
    auto sink = std::make_shared<Sink>();
    auto logger = JsonLogger(sink);
    cx_logger::Field field = row.number ? cx_logger::Int(row.name, std::stoll(row.value)) : cx_logger::String(row.name, row.value);
    logger.Info(jsonText, {field});
    auto rec = nlohmann::json::parse(sink->text);
    if (row.number) {
      EXPECT_EQ(rec[row.name], std::stoll(row.value));
    } else {
      EXPECT_EQ(rec[row.name] == row.value, shown) << sink->text;
    }
    EXPECT_TRUE(Shows(rec["msg"].get<std::string>(), row.value, shown));
    if (!row.number) {
      sink->text.clear();
      logger.Info("fetch", {cx_logger::String("url", url)});
      EXPECT_TRUE(Shows(nlohmann::json::parse(sink->text)["url"].get<std::string>(), row.value, shown));
    }

    // Messages: a header map keyed by the name, a signed URL in a plain field, and a field of
    // the row's own name and type where the name can be one.
    cx_pbmask_test::Outer outer;
    if (!row.number) {
      (*outer.mutable_headers())[row.name] = row.value;
      outer.mutable_one()->set_name(url);
    }
    if (IsIdentifier(row.name)) {
      OneField one(row.name, row.number);
      ASSERT_NE(one.Get(), nullptr);
      const auto* r = one.Get()->GetReflection();
      if (row.number) {
        r->SetInt64(one.Get(), one.Field(), std::stoll(row.value));
      } else {
        r->SetString(one.Get(), one.Field(), row.value);
      }
      std::string payload;
      cx_common::pbmask::AppendMaskedJson(payload, *one.Get(), {.include_defaults = true, .int64_as_string = true});
      for (const std::string& out : {cx_common::pbmask::MaskedJson(*one.Get()), payload, cx_common::pbmask::MaskedText(*one.Get())}) {
        EXPECT_TRUE(Shows(out, row.value, shown));
      }
      // Logging the rendered payload keeps what the renderer decided by type.
      sink->text.clear();
      logger.Info("gRPC_request", {cx_logger::MaskedString("request_payload", payload)});
      EXPECT_TRUE(Shows(nlohmann::json::parse(sink->text)["request_payload"].get<std::string>(), row.value, shown));
    }
    if (!row.number) {
      std::string payload;
      cx_common::pbmask::AppendMaskedJson(payload, outer, {.include_defaults = true, .int64_as_string = true});
      for (const std::string& out : {cx_common::pbmask::MaskedJson(outer), payload, cx_common::pbmask::MaskedText(outer)}) {
        EXPECT_TRUE(Shows(out, row.value, shown));
      }
    }
  }
}
