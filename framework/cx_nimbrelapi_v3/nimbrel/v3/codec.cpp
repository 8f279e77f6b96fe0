/*
 * Converts between JSON texts and protobuf messages for the gateway and its action handlers. Two
 * constant marshalers exist, one per way of writing enumerations, and an atomic pointer selects
 * the current one, which the free Unmarshal uses. Marshaler leaves the conversion itself to pbmask
 * and adds its options and one reworded error. DecodeRequestMeta goes another way: it walks the
 * parsed JSON itself and sets fields by reflection, with stricter rules for names and types.
 */
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/codec.h"

#include <google/protobuf/message.h>

#include <atomic>
#include <limits>

#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "nimbrel/apiv3/v3.pb.h"

namespace cx_nimbrelapi_v3::nimbrel::v3 {

namespace pbmask = cx_common::pbmask;
using cx_common::ErrorKind;
using cx_common::Fail;
using nlohmann::json;

namespace {

constexpr Marshaler kNumbers(false);
constexpr Marshaler kNames(true);
std::atomic<const Marshaler*> g_current{&kNumbers};

cx_common::Error MetaError(std::string text) { return cx_common::Error(ErrorKind::kInvalidArgument, std::move(text)); }

}  // namespace

const Marshaler& EnumAsNumber() { return kNumbers; }
const Marshaler& EnumAsName() { return kNames; }
const Marshaler& CurrentMarshaler() { return *g_current.load(std::memory_order_acquire); }
// Stores the address and not a copy, so `m` must outlive its use as the current instance; the two
// constants above do.
void SetCurrentMarshaler(const Marshaler& m) { g_current.store(&m, std::memory_order_release); }

cx_common::Result<std::string> Marshaler::Marshal(const google::protobuf::Message& msg) const {
  std::string out;
  pbmask::AppendMaskedJson(out, msg,
                           {.include_defaults = true,
                            .int64_as_string = true,
                            .mask = false,
                            .null_absent_messages = true,
                            .enum_as_number = !enumAsName_});
  return out;
}

cx_common::Status Marshaler::Unmarshal(std::string_view data, google::protobuf::Message* msg) const {
  auto st = pbmask::FromJson(data, msg, {.first_value_only = true});
  if (st) return st;
  const auto* d = st.error().Detail<pbmask::JsonDecodeDetail>();
  if (d != nullptr && d->cls == pbmask::JsonDecodeDetail::Class::kUnknownEnum) {
    // The detail is copied into the new error, so callers can still tell the error's class. The
    // gateway also searches this text for "unknown value" and "for enum " to shorten the
    // enumeration's name, so a change of wording has to be made there as well.
    auto detail = std::make_shared<const pbmask::JsonDecodeDetail>(*d);
    return Fail(cx_common::Error(ErrorKind::kInvalidArgument, "unknown value " + QuoteText(d->token) + " for enum " + d->enumName)
                    .WithDetail(detail));
  }
  return st;
}

cx_common::Status Unmarshal(std::string_view data, google::protobuf::Message* msg) {
  return CurrentMarshaler().Unmarshal(data, msg);
}

std::string QuoteText(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // through unchanged. The byte 0x1b comes out as \x1b: high half 1, low half b.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

cx_common::Status DecodeRequestMeta(std::string_view body, apiv3::RequestMeta* meta) {
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return Fail(MetaError("invalid character in the request meta: not one JSON value"));
  if (doc.is_null()) return cx_common::Ok();
  if (!doc.is_object()) return Fail(MetaError("cannot read a JSON " + std::string(doc.type_name()) + " as the request meta"));
  const auto* d = meta->GetDescriptor();
  const auto* r = meta->GetReflection();
  // Fields are set as the members are met, so after an error `meta` may hold some of them. The
  // gateway uses this to answer a bad request under the request's own id where that was read.
  for (const auto& [name, v] : doc.items()) {
    const auto* f = d->FindFieldByName(name);  // exact, case included
    if (f == nullptr || v.is_null()) continue;
    auto wrong = [&] {
      return Fail(MetaError("cannot read a JSON " + std::string(v.type_name()) + " into the meta field " + name));
    };
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        if (!v.is_string()) return wrong();
        r->SetString(meta, f, v.get<std::string>());
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        // True for signed and unsigned integers but not for 1.0 or 1e3, which the parser keeps as
        // floating point.
        if (!v.is_number_integer()) return wrong();
        // Without this test 9223372036854775808 would turn into a negative number.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return Fail(MetaError("the meta field " + name + " is out of range"));
        }
        r->SetInt64(meta, f, v.get<int64_t>());
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_ENUM: {
        if (!v.is_number_integer()) return wrong();
        // The cap keeps a huge number huge: cast directly, 18446744073709551615 would become -1
        // and pass the range check below.
        int64_t n = v.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v.get<uint64_t>(), INT64_MAX))
                                           : v.get<int64_t>();
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
          return Fail(MetaError("the meta field " + name + " is out of range"));
        }
        r->SetEnumValue(meta, f, static_cast<int>(n));
        break;
      }
      default:
        return wrong();
    }
  }
  return cx_common::Ok();
}

}  // namespace cx_nimbrelapi_v3::nimbrel::v3
