#include "framework/cx_common/pbmask/pbmask.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "framework/cx_common/secret.h"

namespace cx_common::pbmask {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool IsText(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_STRING;  // string and bytes alike
}

const std::string kMask(kSecretMask);

void MaskInPlace(Message* m, bool all_secret);

void MaskMapEntries(Message* m, const FieldDescriptor* field, bool field_is_secret) {
  const Reflection* r = m->GetReflection();
  const Descriptor* entry = field->message_type();
  const FieldDescriptor* key = entry->map_key();
  const FieldDescriptor* value = entry->map_value();
  for (int i = 0, n = r->FieldSize(*m, field); i < n; ++i) {
    Message* e = r->MutableRepeatedMessage(m, field, i);
    const Reflection* er = e->GetReflection();
    if (IsText(value)) {
      bool secret = field_is_secret || (IsText(key) && IsSecretName(er->GetString(*e, key)));
      if (secret) er->SetString(e, value, kMask);
    } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      MaskInPlace(er->MutableMessage(e, value), field_is_secret);
    }
  }
}

// `all_secret`: the message sits under a secret name, so every text in it is masked.
void MaskInPlace(Message* m, bool all_secret) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool secret = all_secret || IsSecretName(f->name());
    if (f->is_map()) {
      MaskMapEntries(m, f, secret);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(*m, f); j < n; ++j) MaskInPlace(r->MutableRepeatedMessage(m, f, j), secret);
      } else if (r->HasField(*m, f)) {
        MaskInPlace(r->MutableMessage(m, f), secret);
      }
    } else if (secret && IsText(f)) {
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(*m, f); j < n; ++j) r->SetRepeatedString(m, f, j, kMask);
      } else if (!f->has_presence() || r->HasField(*m, f)) {
        // Without presence an empty secret is masked too, so the log does not tell whether one
        // was set; a field with presence (a oneof member) is left absent, or setting it would
        // switch its oneof.
        r->SetString(m, f, kMask);
      }
    }
  }
}

void AppendEscaped(std::string& out, const std::string& s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void AppendFloat(std::string& out, double v, int digits) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    out += buf;
  }
}

void AppendMessage(std::string& out, const Message& m);

// One value of `f`: element `index` of a repeated field, or the singular value when index < 0.
void AppendValue(std::string& out, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  char buf[32];
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      std::snprintf(buf, sizeof buf, "%" PRId32, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
      out += buf;
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      std::snprintf(buf, sizeof buf, "%" PRId64, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
      out += buf;
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      std::snprintf(buf, sizeof buf, "%" PRIu32, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
      out += buf;
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      std::snprintf(buf, sizeof buf, "%" PRIu64, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
      out += buf;
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      AppendFloat(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), 9);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      AppendFloat(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), 17);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      if (const auto* v = f->enum_type()->FindValueByNumber(number)) {
        AppendEscaped(out, v->name());
      } else {
        out += std::to_string(number);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
      // A masked bytes value shows the mask itself, not its base64 form.
      bool bytes = f->type() == FieldDescriptor::TYPE_BYTES && s != kMask;
      AppendEscaped(out, bytes ? Base64(s) : s);
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      AppendMessage(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

// Map entries in key order, so that one message always renders the same way.
void AppendMap(std::string& out, const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  const FieldDescriptor* key = f->message_type()->map_key();
  const FieldDescriptor* value = f->message_type()->map_value();
  struct Entry {
    std::string key_text;
    bool numeric;
    int64_t signed_key;
    uint64_t unsigned_key;
    std::string value_json;
  };
  std::vector<Entry> entries;
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
    const Message& e = r->GetRepeatedMessage(m, f, i);
    const Reflection* er = e.GetReflection();
    Entry en{"", true, 0, 0, ""};
    switch (key->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: en.signed_key = er->GetInt32(e, key); break;
      case FieldDescriptor::CPPTYPE_INT64: en.signed_key = er->GetInt64(e, key); break;
      case FieldDescriptor::CPPTYPE_UINT32: en.unsigned_key = er->GetUInt32(e, key); break;
      case FieldDescriptor::CPPTYPE_UINT64: en.unsigned_key = er->GetUInt64(e, key); break;
      case FieldDescriptor::CPPTYPE_BOOL: en.key_text = er->GetBool(e, key) ? "true" : "false"; en.numeric = false; break;
      default: en.key_text = er->GetString(e, key); en.numeric = false; break;
    }
    if (en.numeric) {
      bool is_signed = key->cpp_type() == FieldDescriptor::CPPTYPE_INT32 || key->cpp_type() == FieldDescriptor::CPPTYPE_INT64;
      en.key_text = is_signed ? std::to_string(en.signed_key) : std::to_string(en.unsigned_key);
    }
    AppendValue(en.value_json, e, value, -1);
    entries.push_back(std::move(en));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.numeric) return a.signed_key != b.signed_key ? a.signed_key < b.signed_key : a.unsigned_key < b.unsigned_key;
    return a.key_text < b.key_text;
  });
  out.push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendEscaped(out, entries[i].key_text);
    out.push_back(':');
    out += entries[i].value_json;
  }
  out.push_back('}');
}

void AppendMessage(std::string& out, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  out.push_back('{');
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendEscaped(out, f->name());
    out.push_back(':');
    if (f->is_map()) {
      AppendMap(out, m, f);
    } else if (f->is_repeated()) {
      out.push_back('[');
      for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
        if (j > 0) out.push_back(',');
        AppendValue(out, m, f, j);
      }
      out.push_back(']');
    } else {
      AppendValue(out, m, f, -1);
    }
  }
  out.push_back('}');
}

}  // namespace

std::unique_ptr<Message> MaskedCopy(const Message& msg) {
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  copy->DiscardUnknownFields();
  MaskInPlace(copy.get(), false);
  return copy;
}

std::string MaskedJson(const Message& msg) {
  std::string out;
  AppendMessage(out, *MaskedCopy(msg));
  return out;
}

std::string MaskedText(const Message& msg, bool single_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  std::string out;
  printer.PrintToString(*MaskedCopy(msg), &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace cx_common::pbmask
