/*
 * Renders protobuf messages for logs with secret texts replaced by kSecretMask, along two routes
 * that have to agree on what is secret. The JSON route walks the message read-only through
 * JsonWriter and masks while it prints, unless the options turn masking off. The text route prints
 * a MaskedCopy, whose strings MaskInPlace and MaskMapEntries have overwritten. Both hand secrecy
 * downwards as a bool, so a secret field name also covers the texts nested below it, while
 * numbers, booleans and enums keep their values. A change to the rule on one route needs the same
 * change on the other.
 */
#include "framework/cx_common/pbmask/pbmask.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The quick test in front of MaskSecretsInText: a text without a separator holds no pair.
bool MayHoldPair(const std::string& v) {
  // A hit only means that the full scan runs: "a=1" and "12:30" both pass, "hello" and an empty
  // text do not.
  return std::memchr(v.data(), ':', v.size()) != nullptr || std::memchr(v.data(), '=', v.size()) != nullptr;
}

// Declared ahead because MaskMapEntries and MaskInPlace call each other for maps whose values are
// messages.
void MaskInPlace(Message* m, bool all_secret);

// Reflection presents a map as a repeated field of entry messages, each with a key and a value
// field, so entries are edited in place by index. Numeric, boolean and enum values fall through
// both branches unchanged.
void MaskMapEntries(Message* m, const FieldDescriptor* field, bool field_is_secret) {
  const Reflection* r = m->GetReflection();
  const Descriptor* entry = field->message_type();
  const FieldDescriptor* key = entry->map_key();
  const FieldDescriptor* value = entry->map_value();
  for (int i = 0, n = r->FieldSize(*m, field); i < n; ++i) {
    Message* e = r->MutableRepeatedMessage(m, field, i);
    const Reflection* er = e->GetReflection();
    if (IsText(value)) {
      // The key counts as a name only when it is a text: in a plainly named header map, the entry
      // "password" is masked and its neighbours are judged on their own keys.
      bool secret = field_is_secret || (IsText(key) && IsSecretName(er->GetString(*e, key)));
      if (secret) {
        er->SetString(e, value, kMask);
      } else if (value->type() == FieldDescriptor::TYPE_STRING) {
        if (const std::string& v = er->GetStringReference(*e, value, nullptr); MayHoldPair(v)) {
          er->SetString(e, value, MaskSecretsInText(v));
        }
      }
    } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Only the secrecy of the map field passes into a message value, not that of the entry's
      // key; JsonWriter::Map draws the same line.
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
    // Secrecy is only ever added on the way down: under a message field named "password", a text
    // field with a harmless name is masked too.
    bool secret = all_secret || IsSecretName(f->name());
    if (f->is_map()) {
      MaskMapEntries(m, f, secret);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(*m, f); j < n; ++j) MaskInPlace(r->MutableRepeatedMessage(m, f, j), secret);
      } else if (r->HasField(*m, f)) {
        // Reached only for a sub-message that is set, since MutableMessage would create an absent
        // one, which would then be printed and could switch a oneof.
        MaskInPlace(r->MutableMessage(m, f), secret);
      }
    } else if (!secret && f->type() == FieldDescriptor::TYPE_STRING) {
      // A plain text may still carry a secret inside it: a signed URL, a query string.
      if (f->is_repeated()) {
        for (int j = 0, n = r->FieldSize(*m, f); j < n; ++j) {
          const std::string& v = r->GetRepeatedStringReference(*m, f, j, nullptr);
          if (MayHoldPair(v)) r->SetRepeatedString(m, f, j, MaskSecretsInText(v));
        }
      } else if (const std::string& v = r->GetStringReference(*m, f, nullptr); MayHoldPair(v)) {
        // The masked text is complete before SetString replaces the string that v refers to. Bytes
        // under a plain name do not come here and stay as they are.
        r->SetString(m, f, MaskSecretsInText(v));
      }
    } else if (secret && IsText(f)) {
      if (f->is_repeated()) {
        // Each element is replaced separately, so the number of elements stays visible and an
        // empty list stays empty.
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

// Appends s as a quoted JSON string, copying whole stretches that need no escape and handling the
// characters between them one at a time. For ab"c it copies ab, writes the escaped quote, then
// copies c.
void AppendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  out.reserve(out.size() + s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    // The cast to unsigned char in this scan matters where char is signed: bytes from 0x80 up, as
    // in UTF-8 sequences, would otherwise compare as negative and be taken for control characters.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) >= 0x20 && s[run] != '"' && s[run] != '\\') ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      // Moves i onto the character that ended the run; the switch escapes it and the loop's ++i
      // steps past it. If the run reached the end, there is no such character to read.
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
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

// Turns each three bytes into four characters and pads the last group with '=': "Man" gives
// "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==". Empty input gives an empty string.
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the uint8_t casts a byte from 0x80 up could be sign-extended and spoil the bits of
    // its neighbours.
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

// JSON has no number form for NaN and the infinities, so these are written as quoted strings.
void AppendFloat(std::string& out, double v, bool single) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    // The shortest digits that read back as the value, as the protobuf JSON form prints them.
    char buf[40];
    // A float has to be narrowed back before printing: 0.1f held as a double would print as
    // 0.10000000149011612 instead of 0.1. The longest shortest form of a double takes 24
    // characters, so buf has room. to_chars writes no terminator, hence the append up to r.ptr.
    auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v)) : std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// Renders one message as JSON while masking, so no copy of the message is made. `secret`: the
// message sits under a secret name, so every text in it is masked.
class JsonWriter {
 public:
  // Keeps references to both arguments, so the output string and the options must outlive the
  // writer.
  JsonWriter(std::string& out, const JsonOptions& o) : out_(out), o_(o) {}

  void Message(const google::protobuf::Message& m, bool secret) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    out_.push_back('{');
    bool first = true;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // With masking off this is false at each level, which also turns off the rule in Shown that
      // prints empty secret texts.
      const bool fieldSecret = o_.mask && (secret || IsSecretName(f->name()));
      if (!Shown(m, r, f, fieldSecret)) continue;
      // The comma depends on what was already printed, not on i, because Shown may have skipped
      // the leading fields.
      if (!first) out_.push_back(',');
      first = false;
      AppendEscaped(out_, f->name());
      out_.push_back(':');
      if (f->is_map()) {
        Map(m, f, fieldSecret);
      } else if (f->is_repeated()) {
        out_.push_back('[');
        for (int j = 0, n = r->FieldSize(m, f); j < n; ++j) {
          if (j > 0) out_.push_back(',');
          Value(m, f, j, fieldSecret);
        }
        out_.push_back(']');
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !r->HasField(m, f)) {
        // Shown lets an absent message through only for null_absent_messages. Reading it with
        // GetMessage would give the default instance, and for a type that contains itself the
        // descent would then never end.
        out_ += "null";
      } else {
        Value(m, f, -1, fieldSecret);
      }
    }
    out_.push_back('}');
  }

 private:
  bool Shown(const google::protobuf::Message& m, const Reflection* r, const FieldDescriptor* f, bool secret) const {
    // An empty list or map has no presence to ask about; with include_defaults it prints as [] or
    // {}, otherwise it is left out.
    if (f->is_repeated()) return o_.include_defaults || r->FieldSize(m, f) > 0;
    // For a scalar without presence, HasField is true only when the value differs from its
    // default, so zeros and empty texts go on to the rules below.
    if (r->HasField(m, f)) return true;
    // real_containing_oneof ignores the synthetic oneof behind a proto3 optional, so an absent
    // optional message still prints as null while an unset member of a true oneof stays out.
    if (o_.null_absent_messages && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->real_containing_oneof()) {
      return true;
    }
    // A field with presence (a sub-message, a oneof member, an optional) that is absent stays
    // absent. A secret text without presence always shows, masked, so that a log does not tell
    // whether one was set.
    if (f->has_presence()) return false;
    return o_.include_defaults || (secret && IsText(f));
  }

  // The order of the tests decides the outcome: secrecy comes before the bytes test, so secret
  // bytes show the mask and not their Base64 form. Other bytes are encoded without a scan for
  // pairs.
  void Text(const std::string& v, bool bytes, bool secret) {
    if (!o_.mask) {
      AppendEscaped(out_, bytes ? Base64(v) : v);
    } else if (secret) {
      AppendEscaped(out_, kMask);
    } else if (bytes) {
      AppendEscaped(out_, Base64(v));
    } else if (MayHoldPair(v)) {
      AppendEscaped(out_, MaskSecretsInText(v));
    } else {
      AppendEscaped(out_, v);
    }
  }

  template <typename T>
  void Integer(T v, bool quoted) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
    // each, so to_chars has room. Quoting protects readers that hold numbers as doubles, which are
    // exact only up to 2^53.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    if (quoted) out_.push_back('"');
    out_.append(buf, r.ptr);
    if (quoted) out_.push_back('"');
  }

  // One value of `f`: element `index` of a repeated field, or the singular value when index < 0.
  void Value(const google::protobuf::Message& m, const FieldDescriptor* f, int index, bool secret) {
    const Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: Integer(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), false); break;
      case FieldDescriptor::CPPTYPE_INT64:
        Integer(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), o_.int64_as_string);
        break;
      case FieldDescriptor::CPPTYPE_UINT32: Integer(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), false); break;
      case FieldDescriptor::CPPTYPE_UINT64:
        Integer(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), o_.int64_as_string);
        break;
      case FieldDescriptor::CPPTYPE_FLOAT: AppendFloat(out_, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f), true); break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        AppendFloat(out_, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f), false);
        break;
      case FieldDescriptor::CPPTYPE_BOOL: out_ += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        // A number the enum does not define, possible with open enums, has no name to print and
        // falls back to the number itself.
        if (const auto* v = o_.enum_as_number ? nullptr : f->enum_type()->FindValueByNumber(number)) {
          AppendEscaped(out_, v->name());
        } else {
          Integer(number, false);
        }
        break;
      }
      case FieldDescriptor::CPPTYPE_STRING: {
        // The reference may point into scratch_, which the next string read can overwrite, so Text
        // must use it up before anything else is read.
        const std::string& v = rep ? r->GetRepeatedStringReference(m, f, index, &scratch_) : r->GetStringReference(m, f, &scratch_);
        Text(v, f->type() == FieldDescriptor::TYPE_BYTES, secret);
        break;
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f), secret);
        break;
    }
  }

  // Map entries in key order, so that one message always renders the same way. A text value is
  // also masked when its key is a secret name (a header map).
  void Map(const google::protobuf::Message& m, const FieldDescriptor* f, bool secret) {
    const Reflection* r = m.GetReflection();
    const FieldDescriptor* key = f->message_type()->map_key();
    const FieldDescriptor* value = f->message_type()->map_value();
    // Points at the entry instead of copying it, so sorting moves only keys and pointers; the
    // message must not change while the map is being rendered.
    struct Entry {
      std::string keyText;
      int64_t signedKey = 0;
      uint64_t unsignedKey = 0;
      const google::protobuf::Message* entry = nullptr;
    };
    const bool numeric = key->cpp_type() != FieldDescriptor::CPPTYPE_STRING && key->cpp_type() != FieldDescriptor::CPPTYPE_BOOL;
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(r->FieldSize(m, f)));
    for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
      const google::protobuf::Message& e = r->GetRepeatedMessage(m, f, i);
      const Reflection* er = e.GetReflection();
      Entry en;
      en.entry = &e;
      switch (key->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32: en.signedKey = er->GetInt32(e, key); break;
        case FieldDescriptor::CPPTYPE_INT64: en.signedKey = er->GetInt64(e, key); break;
        case FieldDescriptor::CPPTYPE_UINT32: en.unsignedKey = er->GetUInt32(e, key); break;
        case FieldDescriptor::CPPTYPE_UINT64: en.unsignedKey = er->GetUInt64(e, key); break;
        case FieldDescriptor::CPPTYPE_BOOL: en.keyText = er->GetBool(e, key) ? "true" : "false"; break;
        default: en.keyText = er->GetString(e, key); break;
      }
      if (numeric) {
        bool isSigned = key->cpp_type() == FieldDescriptor::CPPTYPE_INT32 || key->cpp_type() == FieldDescriptor::CPPTYPE_INT64;
        en.keyText = isSigned ? std::to_string(en.signedKey) : std::to_string(en.unsignedKey);
      }
      entries.push_back(std::move(en));
    }
    // Numeric keys compare as numbers, so 9 comes before 10, where their texts would sort the
    // other way. The unused key member stays 0 in each entry, so for unsigned maps the signed
    // parts tie and unsignedKey decides.
    std::sort(entries.begin(), entries.end(), [numeric](const Entry& a, const Entry& b) {
      if (numeric) return a.signedKey != b.signedKey ? a.signedKey < b.signedKey : a.unsignedKey < b.unsignedKey;
      return a.keyText < b.keyText;
    });
    out_.push_back('{');
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out_.push_back(',');
      AppendEscaped(out_, entries[i].keyText);
      out_.push_back(':');
      bool valueSecret = o_.mask && (secret || (IsText(value) && !numeric && IsSecretName(entries[i].keyText)));
      // Index -1, because inside its entry message the value is a singular field.
      Value(*entries[i].entry, value, -1, valueSecret);
    }
    out_.push_back('}');
  }

  std::string& out_;
  const JsonOptions& o_;
  std::string scratch_;
};

}  // namespace

// Leaves msg untouched and gives the caller a masked message of the same runtime type. Unknown
// fields are dropped since they carry no name to judge, and the text printer would show their
// contents.
std::unique_ptr<Message> MaskedCopy(const Message& msg) {
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  copy->DiscardUnknownFields();
  MaskInPlace(copy.get(), false);
  return copy;
}

// Appends to whatever out already holds. The top-level message has no field name above it, so the
// walk starts as not secret.
void AppendMaskedJson(std::string& out, const Message& msg, const JsonOptions& options) {
  JsonWriter(out, options).Message(msg, false);
}

std::string MaskedJson(const Message& msg) {
  std::string out;
  AppendMaskedJson(out, msg, JsonOptions{});
  return out;
}

// The temporary copy lives until PrintToString returns. Single-line mode leaves a space after the
// last field, which the closing loop trims.
std::string MaskedText(const Message& msg, bool single_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  std::string out;
  printer.PrintToString(*MaskedCopy(msg), &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace cx_common::pbmask
