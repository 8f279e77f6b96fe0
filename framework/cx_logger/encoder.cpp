/*
 * Turns a log entry and its fields into bytes, either as one JSON object or as a separated text
 * line whose fields form a JSON object near the end. Both encoders append to the caller's buffer
 * and share the helpers for levels, times, callers and fields, so a setting is read the same way
 * in either. Nested objects recurse between AppendFieldsJSON and AppendValue, and JSON strings are
 * escaped by AppendJSONString. An encoder holds just its own copy of the configuration, which
 * stays fixed after construction, and keeps nothing from one record to the next.
 */
#include "framework/cx_logger/encoder.h"

#include <array>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <utility>

#include "framework/cx_common/date.h"

namespace cx_logger {
namespace {

void AppendFloat(std::string& out, double v) {
  // JSON has no literals for NaN and the infinities, so they are written as quoted texts to keep
  // the line parseable.
  if (std::isnan(v)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Fixed notation prints 1e6 as 1000000, but 1e300 needs over 300 digits and overruns the buffer.
  // to_chars then reports an error, and the shortest form, 1e+300, takes its place.
  if (res.ec != std::errc()) res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

std::string LevelText(const EncoderConfig& c, Level level) {
  const std::string& e = c.levelEncoder;
  auto color = [&](const std::string& name) {
    int code = 31;
    switch (level) {
      case Level::Debug: code = 35; break;
      case Level::Info: code = 34; break;
      case Level::Warn: code = 33; break;
      default: code = 31; break;
    }
    return "\x1b[" + std::to_string(code) + "m" + name + "\x1b[0m";
  };
  if (e == "capital") return CapitalLevelName(level);
  if (e == "capitalColor") return color(CapitalLevelName(level));
  if (e == "color") return color(LevelName(level));
  return LevelName(level);
}

// For 1500000000 ns, "string" gives 1.5s, "nanos" 1500000000, "ms" 1500, and any other name 1.5,
// in seconds. `quoted` matters for "string" alone, as the rest are bare numbers. The "ms" division
// drops the remainder, so 999999 ns gives 0.
std::string DurationText(const std::string& enc, int64_t ns, bool quoted) {
  if (enc == "string") {
    std::string s = FormatGoDuration(std::chrono::nanoseconds(ns));
    if (!quoted) return s;
    std::string out;
    AppendJSONString(out, s);
    return out;
  }
  if (enc == "nanos") return std::to_string(ns);
  if (enc == "ms") return std::to_string(ns / 1000000);
  std::string out;
  AppendFloat(out, static_cast<double>(ns) / 1e9);
  return out;
}

// Declared ahead because the two functions call each other: a field list writes its values, and an
// object value is again a field list.
void AppendFieldsJSON(const EncoderConfig& c, std::string& out, Fields fields, bool& first);

void AppendValue(const EncoderConfig& c, std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::String: AppendJSONString(out, f.str); break;
    case Field::Kind::Int: out += std::to_string(f.i); break;
    case Field::Kind::Uint: out += std::to_string(f.u); break;
    case Field::Kind::Float: AppendFloat(out, f.f); break;
    case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
    case Field::Kind::Strings: {
      out.push_back('[');
      for (size_t i = 0; i < f.strs.size(); ++i) {
        if (i > 0) out.push_back(',');
        AppendJSONString(out, f.strs[i]);
      }
      out.push_back(']');
      break;
    }
    case Field::Kind::Time: {
      // A Time field carries nanoseconds since the epoch in `i`; the cast brings them to the tick
      // of WallTime.
      auto t = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(f.i)));
      AppendTime(out, c.timeEncoder, t, true);
      break;
    }
    case Field::Kind::Duration: out += DurationText(c.durationEncoder, f.i, true); break;
    case Field::Kind::Object: {
      out.push_back('{');
      // A nested object needs its own comma state. A null `obj` is written as {}.
      bool first = true;
      if (f.obj) AppendFieldsJSON(c, out, Fields(*f.obj), first);
      out.push_back('}');
      break;
    }
    case Field::Kind::Null: out += "null"; break;
  }
}

// `first` belongs to the caller and survives the call, so keys written before, context fields and
// call fields join with correct commas even when one list is empty. Equal keys are not merged;
// each is written.
void AppendFieldsJSON(const EncoderConfig& c, std::string& out, Fields fields, bool& first) {
  for (const auto& f : fields) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, f.key);
    out.push_back(':');
    AppendValue(c, out, f);
  }
}

const std::string& LineEnding(const EncoderConfig& c) {
  // Static because the function returns a reference, which must stay valid after it returns.
  static const std::string kLF = "\n";
  return c.lineEnding.empty() ? kLF : c.lineEnding;
}

std::string CallerText(const EncoderConfig& c, const Caller& caller) {
  if (c.callerEncoder == "full") return caller.file + ":" + std::to_string(caller.line);
  return ShortCaller(caller.file, caller.line);
}

class JSONEncoder final : public Encoder {
 public:
  explicit JSONEncoder(EncoderConfig c) : c_(std::move(c)) {}

  void EncodeEntry(const Entry& e, Fields context, Fields fields, std::string& out) const override {
    out.push_back('{');
    bool first = true;
    auto key = [&](const std::string& k) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, k);
      out.push_back(':');
    };
    // An empty key name in the configuration switches its element off, here and for the keys
    // below. The logger name and the stack must also be non-empty, and the caller must be defined.
    if (!c_.levelKey.empty()) {
      key(c_.levelKey);
      AppendJSONString(out, LevelText(c_, e.level));
    }
    if (!c_.timeKey.empty()) {
      key(c_.timeKey);
      AppendTime(out, c_.timeEncoder, e.time, true);
    }
    if (!c_.nameKey.empty() && !e.loggerName.empty()) {
      key(c_.nameKey);
      AppendJSONString(out, e.loggerName);
    }
    if (e.caller.defined) {
      if (!c_.callerKey.empty()) {
        key(c_.callerKey);
        AppendJSONString(out, CallerText(c_, e.caller));
      }
      if (!c_.functionKey.empty()) {
        key(c_.functionKey);
        AppendJSONString(out, e.caller.function);
      }
    }
    if (!c_.messageKey.empty()) {
      key(c_.messageKey);
      AppendJSONString(out, e.message);
    }
    AppendFieldsJSON(c_, out, context, first);
    AppendFieldsJSON(c_, out, fields, first);
    if (!c_.stacktraceKey.empty() && !e.stack.empty()) {
      key(c_.stacktraceKey);
      AppendJSONString(out, e.stack);
    }
    out.push_back('}');
    // The ending goes after the closing brace and is written raw, since it separates records and
    // is no part of the JSON.
    if (!c_.skipLineEnding) out += LineEnding(c_);
  }

 private:
  EncoderConfig c_;
};

class ConsoleEncoder final : public Encoder {
 public:
  explicit ConsoleEncoder(EncoderConfig c) : c_(std::move(c)) {
    // An empty separator is replaced by a tab once, here, so encoding need not test for it.
    if (c_.consoleSeparator.empty()) c_.consoleSeparator.push_back('\t');
  }

  void EncodeEntry(const Entry& e, Fields context, Fields fields, std::string& out) const override {
    bool any = false;
    // The separator goes before each element but the first. An element with empty text still
    // counts, so an empty message leaves its separator in the line.
    auto element = [&](const std::string& text) {
      if (any) out += c_.consoleSeparator;
      any = true;
      out += text;
    };
    if (!c_.timeKey.empty()) element(FormatTime(c_.timeEncoder, e.time, false));
    if (!c_.levelKey.empty()) element(LevelText(c_, e.level));
    if (!c_.nameKey.empty() && !e.loggerName.empty()) element(e.loggerName);
    if (e.caller.defined) {
      if (!c_.callerKey.empty()) element(CallerText(c_, e.caller));
      if (!c_.functionKey.empty()) element(e.caller.function);
    }
    if (!c_.messageKey.empty()) element(e.message);
    // Context and call fields share one object, and a record with neither prints no empty braces.
    if (!context.empty() || !fields.empty()) {
      std::string obj = "{";
      bool first = true;
      AppendFieldsJSON(c_, obj, context, first);
      AppendFieldsJSON(c_, obj, fields, first);
      obj.push_back('}');
      element(obj);
    }
    if (!c_.stacktraceKey.empty() && !e.stack.empty()) {
      // The stack starts on a line of its own and keeps its line breaks, whereas the JSON encoder
      // escapes them.
      out.push_back('\n');
      out += e.stack;
    }
    if (!c_.skipLineEnding) out += LineEnding(c_);
  }

 private:
  EncoderConfig c_;
};

}  // namespace

namespace {
// The bytes a JSON string holds as they are: printable ASCII other than the quote and the
// backslash.
constexpr auto kPlainJSON = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The length of the plain run at the start of `s`, eight bytes at a time: a word is plain when
// none of its bytes is below 0x20, the quote, the backslash or at or above 0x80.
size_t PlainRun(std::string_view s, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // Subtracting 1 sets the top bit of a zero byte, and ~x discards bytes that had it set already.
  // XOR with a repeated quote or backslash turns a match into zero, and subtracting 0x20 finds
  // control bytes likewise: 0x1f is flagged, 0x20 is not. A borrow can flag a neighbor, but only
  // beside a real hit, and the word is merely tested for nonzero.
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = from;
  while (i + 8 <= s.size()) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    uint64_t special = (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | hasZero(v ^ ('"' * kOnes)) |
                       hasZero(v ^ ('\\' * kOnes));
    // The word says that a special byte exists, not where. The byte loop below finds its place,
    // which keeps the result independent of byte order.
    if (special != 0) break;
    i += 8;
  }
  while (i < s.size() && kPlainJSON[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}
}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Keys and most values need no escape at all: one write with both quotes.
  const size_t plain = PlainRun(s, 0);
  if (plain == s.size()) {
    const size_t n = out.size();
    out.resize(n + s.size() + 2);
    char* p = out.data() + n;
    p[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.reserve(out.size() + s.size() + 8);
  out.push_back('"');
  out.append(s.data(), plain);
  for (size_t i = plain; i < s.size(); ++i) {
    // Plain ASCII goes out in runs: payload texts are long and mostly plain.
    size_t run = PlainRun(s, i);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Multi-byte UTF-8 passes when well formed; a broken sequence becomes U+FFFD so that every
    // line stays valid JSON.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // `len` is 0 for a byte that cannot start a sequence. The size test comes before the loop so
    // that a sequence cut off by the end of `s` is not read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (!ok) {
      // Just one byte is replaced and scanning resumes at the next, so the cut-off pair 0xe2 0x82
      // yields two replacements.
      out += "\\ufffd";
      continue;
    }
    out.append(s.substr(i, len));
    // The loop's own increment steps over the last byte of the sequence.
    i += len - 1;
  }
  out.push_back('"');
}

void AppendTime(std::string& out, const std::string& enc, WallTime t, bool quoted) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (enc == "nanos") {
    out += std::to_string(ns);
    return;
  }
  if (enc == "millis") {
    // Fractions of a millisecond are kept: 1500000 ns gives 1.5. `quoted` has no effect on the
    // numeric forms.
    AppendFloat(out, static_cast<double>(ns) / 1e6);
    return;
  }
  bool nano = enc == "rfc3339nano" || enc == "RFC3339Nano";
  bool rfc = enc == "rfc3339" || enc == "RFC3339";
  bool iso = enc == "iso8601" || enc == "ISO8601";
  // An empty or unknown name is no error; the time becomes a plain number of seconds since the
  // epoch.
  if (!nano && !rfc && !iso) {
    AppendFloat(out, static_cast<double>(ns) / 1e9);
    return;
  }
  using Fraction = cx_common::RFC3339Style::Fraction;
  // The ISO form asks for milliseconds and a zone without a colon, the RFC 3339 forms for a colon
  // with either nanoseconds or no fraction.
  const cx_common::RFC3339Style style{cx_common::Zone::kLocal,
                                      nano ? Fraction::kNanos : (iso ? Fraction::kMillis : Fraction::kNone),
                                      /*zoneColon=*/!iso};
  if (quoted) out.push_back('"');
  cx_common::AppendRFC3339(out, t, style);
  if (quoted) out.push_back('"');
}

std::string FormatTime(const std::string& enc, WallTime t, bool quoted) {
  std::string out;
  AppendTime(out, enc, t, quoted);
  return out;
}

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the negation and restored
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      std::string digits = std::to_string(rest);
      std::string width = std::to_string(unit);
      // Restores the leading zeros lost by to_string; `unit` must be a power of ten. For 1050000
      // over 1000000 the rest is 50000, padded to 050000 and trimmed to 05, giving 1.05.
      digits.insert(0, width.size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    // The two bytes are the UTF-8 form of the micro sign.
    out = fraction(u, 1000) + "\xc2\xb5s";
  } else if (u < 1000000000) {
    out = fraction(u, 1000000) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t h = secs / 3600, m = (secs / 60) % 60;
    // The remainder of a minute keeps its fraction: 3661500000000 ns leaves 1.5 s, giving
    // 1h1m1.5s. Minutes are printed whenever hours are, so one hour is 1h0m0s.
    std::string s = fraction(u % 60000000000ULL, 1000000000) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + s;
    } else {
      out = s;
    }
  }
  return neg ? "-" + out : out;
}

std::string ShortCaller(const std::string& file, int line) {
  size_t last = file.rfind('/');
  std::string trimmed = file;
  if (last != std::string::npos && last > 0) {
    size_t prev = file.rfind('/', last - 1);
    if (prev != std::string::npos) trimmed = file.substr(prev + 1);
  }
  return trimmed + ":" + std::to_string(line);
}

std::shared_ptr<const Encoder> NewJSONEncoder(EncoderConfig config) {
  return std::make_shared<JSONEncoder>(std::move(config));
}

std::shared_ptr<const Encoder> NewConsoleEncoder(EncoderConfig config) {
  return std::make_shared<ConsoleEncoder>(std::move(config));
}

}  // namespace cx_logger
