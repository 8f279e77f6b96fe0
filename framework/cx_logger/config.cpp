/*
 * Turns the bytes of a YAML or JSON logger file into the typed records of config.h. The library's
 * parse tree is first copied into a Node tree, so one set of decoding rules serves both formats.
 * DecodeLoggerFile drives the work: it builds the tree, checks its root, and runs the record
 * decoders in turn over that same root, each picking its own keys through a shared Decoder.
 * Records start at their defaults, and a key that is absent or null leaves them so. Failures
 * travel as error values; parser exceptions are caught where the tree is built.
 */
#include "framework/cx_logger/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include "framework/cx_common/json.h"

namespace cx_logger {
namespace {

// One tree for both file types, keeping what the decoding rules need: whether a scalar was
// written as text (quoted YAML, JSON string) and where it stands in the file.
struct Member;
struct Node {
  enum class Kind { Null, Scalar, Seq, Map };
  Kind kind = Kind::Null;
  // Filled for scalars and empty for the other kinds. A JSON number or bool is held here as its
  // printed form, so 100 becomes the text 100.
  std::string text;
  bool quoted = false;
  // Counted from 1 for YAML. It stays 0 for JSON, whose error messages leave the line out.
  int line = 0;
  std::vector<Node> items;
  // Of a type declared apart: a pair holding the incomplete Node is not allowed, and clang's
  // reading of the library refuses it.
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

Node FromYaml(const YAML::Node& y) {
  Node n;
  // yaml-cpp counts lines from 0, while people and editors count from 1.
  n.line = y.Mark().line + 1;
  if (y.IsSequence()) {
    n.kind = Node::Kind::Seq;
    for (const auto& item : y) n.items.push_back(FromYaml(item));
  } else if (y.IsMap()) {
    n.kind = Node::Kind::Map;
    for (const auto& kv : y) n.members.push_back({kv.first.Scalar(), FromYaml(kv.second)});
  } else if (y.IsScalar()) {
    n.kind = Node::Kind::Scalar;
    n.text = y.Scalar();
    // yaml-cpp gives an untagged scalar the tag "!" when it was quoted and "?" when it was plain;
    // this is the one trace of the quotes left after parsing.
    n.quoted = y.Tag() == "!";
  }
  return n;
}

// Strings come out as quoted scalars and numbers and booleans as unquoted ones, so the readers can
// tell "64" from 64. A JSON null keeps the default Null kind.
Node FromJson(const nlohmann::json& j) {
  Node n;
  if (j.is_array()) {
    n.kind = Node::Kind::Seq;
    for (const auto& item : j) n.items.push_back(FromJson(item));
  } else if (j.is_object()) {
    n.kind = Node::Kind::Map;
    for (auto it = j.begin(); it != j.end(); ++it) n.members.push_back({it.key(), FromJson(it.value())});
  } else if (j.is_string()) {
    n.kind = Node::Kind::Scalar;
    n.text = j.get<std::string>();
    n.quoted = true;
  } else if (!j.is_null()) {
    n.kind = Node::Kind::Scalar;
    n.text = j.dump();
  }
  return n;
}

// Looks up keys in a map node and reads each value as one wanted type. The json flag decides how
// keys match, whether an unquoted scalar may serve as text, and how errors are worded.
class Decoder {
 public:
  explicit Decoder(bool json) : json_(json) {}

  // The pointer refers into `map`, so the tree must outlive it. A node that is not a map has no
  // keys, which is how a null root reads as a file with nothing set.
  const Node* Member(const Node& map, std::string_view key) const {
    if (map.kind != Node::Kind::Map) return nullptr;
    for (const auto& [k, v] : map.members) {
      if (k == key) return &v;
    }
    // This is a second pass so that an exact key wins over one differing in case: with both
    // "LEVEL" and "level" present, "level" is used whatever their order.
    if (json_) {
      auto eq = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                 // tolower is undefined for most negative values, so bytes above 0x7f must be made
                 // unsigned first.
                 return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
      };
      for (const auto& [k, v] : map.members) {
        if (eq(k, key)) return &v;
      }
    }
    return nullptr;
  }

  cx_common::Error Bad(const Node& n, std::string_view key, std::string_view want) const {
    std::string where = json_ ? "" : "line " + std::to_string(n.line) + ": ";
    std::string got = n.kind == Node::Kind::Scalar ? "\"" + n.text + "\""
                      : n.kind == Node::Kind::Seq  ? "a list"
                      : n.kind == Node::Kind::Map  ? "a mapping"
                                                   : "null";
    return cx_common::Error(std::string(json_ ? "json: " : "yaml: ") + where + "cannot decode " + got + " into " +
                            std::string(key) + " (" + std::string(want) + ")");
  }

  // Each reader leaves `out` alone when the key is absent or null.
  cx_common::Status Text(const Node& map, std::string_view key, std::string& out) const {
    const Node* n = Member(map, key);
    if (n == nullptr || n->kind == Node::Kind::Null) return cx_common::Ok();
    // YAML takes a bare 12 or true as text in its written spelling; JSON insists on a string, so
    // {"encoding": 1} is refused.
    if (n->kind != Node::Kind::Scalar || (json_ && !n->quoted)) return cx_common::Fail(Bad(*n, key, "text"));
    out = n->text;
    return cx_common::Ok();
  }

  cx_common::Status Bool(const Node& map, std::string_view key, bool& out) const {
    const Node* n = Member(map, key);
    if (n == nullptr || n->kind == Node::Kind::Null) return cx_common::Ok();
    if (n->kind == Node::Kind::Scalar && !n->quoted) {
      const std::string& t = n->text;
      // Three spellings of each value count. Quoted text, yes, no and mixed case such as tRue end
      // in the error below.
      if (t == "true" || t == "True" || t == "TRUE") {
        out = true;
        return cx_common::Ok();
      }
      if (t == "false" || t == "False" || t == "FALSE") {
        out = false;
        return cx_common::Ok();
      }
    }
    return cx_common::Fail(Bad(*n, key, "bool"));
  }

  cx_common::Status Int(const Node& map, std::string_view key, int64_t& out) const {
    const Node* n = Member(map, key);
    if (n == nullptr || n->kind == Node::Kind::Null) return cx_common::Ok();
    if (n->kind == Node::Kind::Scalar && !n->quoted) {
      const std::string& t = n->text;
      const char* b = t.data();
      // from_chars accepts a minus sign but no plus, so the plus is stepped over: +5 gives 5.
      if (!t.empty() && *b == '+') ++b;
      int64_t v = 0;
      auto res = std::from_chars(b, t.data() + t.size(), v);
      // The number must fit int64_t and use up the whole text. 1.5 and 10MB stop early and
      // 9223372036854775808 is out of range, so each is refused with `out` untouched.
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
        out = v;
        return cx_common::Ok();
      }
    }
    return cx_common::Fail(Bad(*n, key, "integer"));
  }

  cx_common::Status TextList(const Node& map, std::string_view key, std::vector<std::string>& out) const {
    const Node* n = Member(map, key);
    if (n == nullptr || n->kind == Node::Kind::Null) return cx_common::Ok();
    if (n->kind != Node::Kind::Seq) return cx_common::Fail(Bad(*n, key, "list of texts"));
    // The file's list replaces the old contents, and an empty list clears them. A bad item further
    // on returns with `out` partly filled, which is harmless as long as callers drop the whole
    // record on failure, as they do here.
    out.clear();
    for (const auto& item : n->items) {
      if (item.kind == Node::Kind::Null) {
        // A null item keeps its place in the list as an empty text.
        out.emplace_back();
        continue;
      }
      if (item.kind != Node::Kind::Scalar || (json_ && !item.quoted)) {
        return cx_common::Fail(Bad(item, key, "text"));
      }
      out.push_back(item.text);
    }
    return cx_common::Ok();
  }

  // Quotes make no difference to a level. The name is judged by ParseLevel alone, and its error is
  // passed on as it is, without key or line.
  cx_common::Status LevelValue(const Node& map, std::string_view key, Level& out) const {
    const Node* n = Member(map, key);
    if (n == nullptr || n->kind == Node::Kind::Null) return cx_common::Ok();
    if (n->kind != Node::Kind::Scalar) return cx_common::Fail(Bad(*n, key, "level name"));
    auto lvl = ParseLevel(n->text);
    if (!lvl) return cx_common::Fail(lvl.error());
    out = *lvl;
    return cx_common::Ok();
  }

  bool json() const { return json_; }

 private:
  bool json_;
};

// Types a value that no record declares, going by how it was written. Quoted text stays a string;
// otherwise bool, integer and float are tried in that order and the rest is a string: 8080 gives
// Int, 0.5 gives Float, v1 gives String.
Field ToField(const std::string& key, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return Null(key);
    case Node::Kind::Seq: {
      std::vector<std::string> texts;
      // Items are taken by their text, so [1, a] becomes "1" and "a".
      for (const auto& item : n.items) texts.push_back(item.text);
      return Strings(key, std::move(texts));
    }
    case Node::Kind::Map: {
      std::vector<Field> members;
      for (const auto& [k, v] : n.members) members.push_back(ToField(k, v));
      return Object(key, std::move(members));
    }
    case Node::Kind::Scalar:
      break;
  }
  if (n.quoted) return String(key, n.text);
  const std::string& t = n.text;
  if (t == "true" || t == "True" || t == "TRUE") return Bool(key, true);
  if (t == "false" || t == "False" || t == "FALSE") return Bool(key, false);
  int64_t i = 0;
  // Integers go first so that 42 keeps its exact value. The end check sends 1.5, which stops at
  // the dot, on to the float parse, as does a number too large for int64_t.
  if (auto r = std::from_chars(t.data(), t.data() + t.size(), i); r.ec == std::errc() && r.ptr == t.data() + t.size()) {
    return Int(key, i);
  }
  double d = 0;
  if (auto r = std::from_chars(t.data(), t.data() + t.size(), d); r.ec == std::errc() && r.ptr == t.data() + t.size()) {
    return Float(key, d);
  }
  return String(key, t);
}

// Leaves the enclosing decoder with the reader's error, so the partly filled record is dropped.
// The do/while makes the macro one statement, usable anywhere a call is.
#define CX_TRY(expr)                   \
  do {                                 \
    if (auto _st = (expr); !_st) {     \
      return cx_common::Fail(_st.error()); \
    }                                  \
  } while (0)

// Keys are read in the order below, not in file order, so with two bad values the one read first
// here is reported.
cx_common::Result<LoggerConfig> DecodeConfig(const Decoder& d, const Node& root) {
  LoggerConfig c;
  // Read into a plain Level first, since the record holds an AtomicLevel that is changed through
  // Set.
  Level level = Level::Info;
  CX_TRY(d.LevelValue(root, "level", level));
  c.level.Set(level);
  CX_TRY(d.Bool(root, "development", c.development));
  CX_TRY(d.Bool(root, "disableCaller", c.disableCaller));
  CX_TRY(d.Bool(root, "disableStacktrace", c.disableStacktrace));
  if (const Node* s = d.Member(root, "sampling"); s != nullptr && s->kind != Node::Kind::Null) {
    if (s->kind != Node::Kind::Map) return cx_common::Fail(d.Bad(*s, "sampling", "record"));
    // An empty mapping still engages `sampling`, with both counts 0; an absent or null key leaves
    // it empty.
    SamplingConfig sc;
    CX_TRY(d.Int(*s, "initial", sc.initial));
    CX_TRY(d.Int(*s, "thereafter", sc.thereafter));
    c.sampling = sc;
  }
  CX_TRY(d.Text(root, "encoding", c.encoding));
  if (const Node* e = d.Member(root, "encoderConfig"); e != nullptr && e->kind != Node::Kind::Null) {
    if (e->kind != Node::Kind::Map) return cx_common::Fail(d.Bad(*e, "encoderConfig", "record"));
    // A reference, so the readers write straight into the record and omitted keys keep the
    // defaults of EncoderConfig.
    EncoderConfig& ec = c.encoderConfig;
    CX_TRY(d.Text(*e, "messageKey", ec.messageKey));
    CX_TRY(d.Text(*e, "levelKey", ec.levelKey));
    CX_TRY(d.Text(*e, "timeKey", ec.timeKey));
    CX_TRY(d.Text(*e, "nameKey", ec.nameKey));
    CX_TRY(d.Text(*e, "callerKey", ec.callerKey));
    CX_TRY(d.Text(*e, "functionKey", ec.functionKey));
    CX_TRY(d.Text(*e, "stacktraceKey", ec.stacktraceKey));
    CX_TRY(d.Bool(*e, "skipLineEnding", ec.skipLineEnding));
    CX_TRY(d.Text(*e, "lineEnding", ec.lineEnding));
    CX_TRY(d.Text(*e, "consoleSeparator", ec.consoleSeparator));
    CX_TRY(d.Text(*e, "levelEncoder", ec.levelEncoder));
    CX_TRY(d.Text(*e, "timeEncoder", ec.timeEncoder));
    CX_TRY(d.Text(*e, "durationEncoder", ec.durationEncoder));
    CX_TRY(d.Text(*e, "callerEncoder", ec.callerEncoder));
    CX_TRY(d.Text(*e, "nameEncoder", ec.nameEncoder));
  }
  CX_TRY(d.TextList(root, "outputPaths", c.outputPaths));
  CX_TRY(d.TextList(root, "errorOutputPaths", c.errorOutputPaths));
  if (const Node* f = d.Member(root, "initialFields"); f != nullptr && f->kind != Node::Kind::Null) {
    if (f->kind != Node::Kind::Map) return cx_common::Fail(d.Bad(*f, "initialFields", "mapping"));
    for (const auto& [k, v] : f->members) c.initialFields.push_back(ToField(k, v));
  }
  return c;
}

// The optional separates "no rotation section" from a section with nothing in it:
// lumberjackConfig: {} gives a record of zeros and falses.
cx_common::Result<std::optional<LumberjackConfig>> DecodeLumberjack(const Decoder& d, const Node& root) {
  const Node* n = d.Member(root, "lumberjackConfig");
  if (n == nullptr || n->kind == Node::Kind::Null) return std::optional<LumberjackConfig>();
  if (n->kind != Node::Kind::Map) return cx_common::Fail(d.Bad(*n, "lumberjackConfig", "record"));
  LumberjackConfig l;
  CX_TRY(d.Text(*n, "filename", l.filename));
  CX_TRY(d.Int(*n, "maxsize", l.maxsize));
  CX_TRY(d.Int(*n, "maxage", l.maxage));
  CX_TRY(d.Int(*n, "maxbackups", l.maxbackups));
  CX_TRY(d.Bool(*n, "localtime", l.localtime));
  CX_TRY(d.Bool(*n, "compress", l.compress));
  return std::optional<LumberjackConfig>(l);
}

cx_common::Result<std::vector<LogFilterConfig>> DecodeFilters(const Decoder& d, const Node& root) {
  std::vector<LogFilterConfig> out;
  const Node* n = d.Member(root, "logFilterConfig");
  if (n == nullptr || n->kind == Node::Kind::Null) return out;
  if (n->kind != Node::Kind::Seq) return cx_common::Fail(d.Bad(*n, "logFilterConfig", "list"));
  for (const auto& item : n->items) {
    // Made anew for each entry, so that levels from one filter do not carry over to the next.
    LogFilterConfig f;
    if (item.kind == Node::Kind::Null) {
      // A null entry, such as a lone dash in YAML, still counts as a filter: empty path, window
      // info to info.
      out.push_back(f);
      continue;
    }
    if (item.kind != Node::Kind::Map) return cx_common::Fail(d.Bad(item, "logFilterConfig", "record"));
    CX_TRY(d.Text(item, "filepath", f.filepath));
    CX_TRY(d.LevelValue(item, "lowlevel", f.lowlevel));
    CX_TRY(d.LevelValue(item, "highlevel", f.highlevel));
    out.push_back(f);
  }
  return out;
}

cx_common::Result<Payload> DecodePayload(const Decoder& d, const Node& root) {
  Payload p;
  const Node* n = d.Member(root, "payload");
  if (n == nullptr || n->kind == Node::Kind::Null) return p;
  if (n->kind != Node::Kind::Map) return cx_common::Fail(d.Bad(*n, "payload", "record"));
  CX_TRY(d.Bool(*n, "truncate", p.Truncate));
  CX_TRY(d.Int(*n, "maxLength", p.MaxLength));
  return p;
}

#undef CX_TRY

}  // namespace

cx_common::Result<LoggerFile> DecodeLoggerFile(std::string_view bytes, FileType type) {
  Node root;
  const bool json = type == FileType::JSON;
  // Both parsers report malformed input by throwing. Catching here, with the format as prefix,
  // lets callers deal with one kind of failure.
  try {
    if (json) {
      root = FromJson(nlohmann::json::parse(bytes));
    } else {
      // The view need not end in a zero byte, so the parser gets a string of its own.
      root = FromYaml(YAML::Load(std::string(bytes)));
    }
  } catch (const std::exception& e) {
    return cx_common::Fail(std::string(json ? "json: " : "yaml: ") + e.what());
  }
  // An empty YAML document decodes into all-default records.
  if (root.kind != Node::Kind::Map && root.kind != Node::Kind::Null) {
    return cx_common::Fail(std::string(json ? "json: " : "yaml: ") + "the logger file is not a mapping");
  }
  Decoder d(json);
  LoggerFile file;
  auto config = DecodeConfig(d, root);
  if (!config) return cx_common::Fail(config.error());
  file.config = std::move(*config);
  auto lj = DecodeLumberjack(d, root);
  if (!lj) return cx_common::Fail(lj.error());
  file.lumberjack = *lj;
  auto filters = DecodeFilters(d, root);
  if (!filters) return cx_common::Fail(filters.error());
  file.filters = std::move(*filters);
  auto payload = DecodePayload(d, root);
  if (!payload) return cx_common::Fail(payload.error());
  file.payload = *payload;
  // This list sits at the top level with no section around it, so it is read straight into its
  // record.
  if (auto st = d.TextList(root, "needLogMetadata", file.metadata.NeedLogMetadata); !st) {
    return cx_common::Fail(st.error());
  }
  return file;
}

}  // namespace cx_logger
