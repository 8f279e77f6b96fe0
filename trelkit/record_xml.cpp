// The XML codec of record tables: a writer of its own (members in table order, adjacent "A>B"
// members under one wrapper) and a reader on pugixml that takes the elements the table names and
// skips the rest.
#include <pugixml.hpp>

#include "trelkit/record.h"

namespace trelkit::rec {
namespace {

// Text and attribute values differ because a parser turns a raw tab or newline in an attribute
// into a space. Those become character references there and stay raw in text. A raw carriage
// return would be read back as a newline in either place, so it is escaped in both.
void Escape(std::string& out, std::string_view s, bool attr) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attr ? "&quot;" : "\""; break;
      case '\'': out += attr ? "&apos;" : "'"; break;
      case '\t': out += attr ? "&#x9;" : "\t"; break;
      case '\n': out += attr ? "&#xA;" : "\n"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// Bytes from 0x80 up count as letters, so multi-byte UTF-8 characters pass without being decoded.
// The parameter is unsigned because a plain char may be negative there.
bool NameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80; }
bool NameByte(unsigned char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Whether `s` can stand as an element or attribute name (the name production, bytes above
// ASCII taken as letters).
bool IsXmlName(std::string_view s) {
  // The first byte has the narrower set: "a1" passes, "1a" and "-a" fail.
  if (s.empty() || !NameStart(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s)
    if (!NameByte(c)) return false;
  return true;
}

// The part of the wire name before the first '>', empty when there is none: "A>B" gives A here and
// B from LeafOf. The view points into f.wire and does not end in a null, so ReadNode copies it
// before calling pugixml.
std::string_view WrapperOf(const Field& f) {
  std::string_view w = f.wire;
  const size_t gt = w.find('>');
  return gt == std::string_view::npos ? std::string_view() : w.substr(0, gt);
}
std::string_view LeafOf(const Field& f) {
  std::string_view w = f.wire;
  const size_t gt = w.find('>');
  return gt == std::string_view::npos ? w : w.substr(gt + 1);
}

cx_common::Status WriteElement(std::string& out, std::string_view name, const RecordDesc& d, const void* record);

// An Any value written as the elements of its own shape; names that are caller data must be
// element names.
class AnyWriter final : public AnyXmlSink {
 public:
  explicit AnyWriter(std::string& out) : out_(out) {}
  // Refuses a bad name before any of the tag is appended. Close writes its name unchecked and
  // relies on the matching Open.
  cx_common::Status Open(std::string_view name) override {
    if (!IsXmlName(name))
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid XML element name \"" + std::string(name) + "\"");
    out_ += '<';
    out_ += name;
    out_ += '>';
    return cx_common::Ok();
  }
  void Text(std::string_view text) override { Escape(out_, text, false); }
  void Close(std::string_view name) override {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

 private:
  std::string& out_;
};

// Records and Any values build their own tags further down, so only scalars reach the code after
// the branches. A Headers value adds nothing to the body.
cx_common::Status WriteValue(std::string& out, std::string_view name, const ValueOps& ops, const void* v) {
  if (ops.type == Type::Headers) return cx_common::Ok();
  if (ops.type == Type::Record) return WriteElement(out, name, *ops.record(), v);
  if (ops.type == Type::Any) {
    AnyWriter w(out);
    return WalkAnyXml(*static_cast<const Any*>(v), name, w);
  }
  out += '<';
  out += name;
  out += '>';
  Escape(out, ScalarText(ops.type, v), false);
  out += "</";
  out += name;
  out += '>';
  return cx_common::Ok();
}

cx_common::Status WriteMember(std::string& out, std::string_view name, const Field& f, const void* record) {
  // kAlways overrides kOmit: an empty member with both is still written.
  if (f.Has(kOmit) && !f.Has(kAlways) && IsEmpty(f, record)) return cx_common::Ok();
  const void* m = f.at(record);
  const ValueOps& ops = *f.ops;
  switch (ops.shape) {
    case Shape::Value: return WriteValue(out, name, ops, m);
    case Shape::Optional:
      if (ops.has(m)) return WriteValue(out, name, ops, ops.get(m));
      if (f.Has(kAlways)) out += "<" + std::string(name) + "></" + std::string(name) + ">";
      return cx_common::Ok();
    case Shape::List:
      for (size_t i = 0, n = ops.size(m); i < n; ++i) {
        const void* v = ops.at(m, i);
        // With kOmit, zero items inside the list are dropped too: 3, 0, 5 writes two elements.
        if (f.Has(kOmit) && IsZero(ops, v)) continue;
        if (auto st = WriteValue(out, name, ops, v); !st) return st;
      }
      return cx_common::Ok();
    case Shape::Map: {
      // The entries are gathered apart, so a bad key returns before any part of this element
      // reaches out.
      std::string inner;
      struct Cookie {
        std::string* out;
        const ValueOps* ops;
        cx_common::Status st;
      } cookie{&inner, &ops, cx_common::Ok()};
      // The state travels through the void pointer. The callback returns nothing and cannot stop
      // the walk, so after a failure the remaining entries leave at the st test and the first
      // error is kept.
      ops.each(m, &cookie, [](void* c, const std::string& key, const void* v) {
        auto* k = static_cast<Cookie*>(c);
        if (!k->st) return;
        // Caller data must not become markup.
        if (!IsXmlName(key)) {
          k->st = cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid XML element name \"" + key + "\"");
          return;
        }
        k->st = WriteValue(*k->out, key, *k->ops, v);
      });
      if (!cookie.st) return cookie.st;
      out += "<" + std::string(name) + ">" + inner + "</" + std::string(name) + ">";
      return cx_common::Ok();
    }
  }
  return cx_common::Ok();
}

// Appends text and element members in table order; attributes are left to WriteElement. The index
// advances by hand because one wrapper can take in several fields.
cx_common::Status WriteChildren(std::string& out, const RecordDesc& d, const void* record) {
  const auto& fields = d.fields;
  for (size_t i = 0; i < fields.size();) {
    const Field& f = fields[i];
    if (f.kind == Kind::Text) {
      if (!(f.Has(kOmit) && IsEmpty(f, record)) && f.ops->shape == Shape::Value)
        Escape(out, ScalarText(f.ops->type, f.at(record)), false);
      ++i;
      continue;
    }
    if (f.kind != Kind::Element) {
      ++i;
      continue;
    }
    const std::string_view wrapper = WrapperOf(f);
    if (wrapper.empty()) {
      if (auto st = WriteMember(out, f.wire, f, record); !st) return st;
      ++i;
      continue;
    }
    // Adjacent members of one wrapper share it; no member written, no wrapper.
    std::string inner;
    // Field i itself meets the loop's condition, so j ends past i and the outer loop moves on. For
    // wires A>B, A>C, D, A>E the first group is B and C; E gets a second A element, because D
    // ended the run.
    size_t j = i;
    for (; j < fields.size() && fields[j].kind == Kind::Element && WrapperOf(fields[j]) == wrapper; ++j) {
      if (auto st = WriteMember(inner, LeafOf(fields[j]), fields[j], record); !st) return st;
    }
    if (!inner.empty()) {
      out += "<" + std::string(wrapper) + ">" + inner + "</" + std::string(wrapper) + ">";
    }
    i = j;
  }
  return cx_common::Ok();
}

// A map-shaped attribute member: free attributes under the caller's names, each checked.
cx_common::Status WriteFreeAttrs(std::string& out, const Field& f, const void* record) {
  struct Cookie {
    std::string* out;
    const ValueOps* ops;
    cx_common::Status st;
  } cookie{&out, f.ops, cx_common::Ok()};
  // As with the map in WriteMember, nothing is added after the first bad key. What was appended
  // before it is dropped with the whole document in WriteXml.
  f.ops->each(f.at(record), &cookie, [](void* c, const std::string& key, const void* v) {
    auto* k = static_cast<Cookie*>(c);
    if (!k->st) return;
    if (!IsXmlName(key)) {
      k->st = cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid XML attribute name \"" + key + "\"");
      return;
    }
    *k->out += ' ' + key + "=\"";
    Escape(*k->out, ScalarText(k->ops->type, v), true);
    *k->out += '"';
  });
  return cookie.st;
}

// All attributes must go out before the '>', wherever they stand in the table, so the table is
// walked once here and again in WriteChildren. Attribute members of Optional or List shape are not
// written. The name is not checked: it comes from a descriptor or from a map key WriteMember has
// tested.
cx_common::Status WriteElement(std::string& out, std::string_view name, const RecordDesc& d, const void* record) {
  out += '<';
  out += name;
  for (const Field& f : d.fields) {
    if (f.kind == Kind::Attr && f.ops->shape == Shape::Map) {
      if (auto st = WriteFreeAttrs(out, f, record); !st) return st;
      continue;
    }
    if (f.kind != Kind::Attr || f.ops->shape != Shape::Value) continue;
    if (f.Has(kOmit) && IsEmpty(f, record)) continue;
    out += ' ';
    out += f.wire;
    out += "=\"";
    Escape(out, ScalarText(f.ops->type, f.at(record)), true);
    out += '"';
  }
  out += '>';
  if (auto st = WriteChildren(out, d, record); !st) return st;
  out += "</";
  out += name;
  out += '>';
  return cx_common::Ok();
}

cx_common::Status ReadNode(const RecordDesc& d, void* record, const pugi::xml_node& node);

// Fills v from one element, the counterpart of WriteValue. The name only serves the error text.
cx_common::Status ReadValue(const ValueOps& ops, void* v, const pugi::xml_node& n, std::string_view name) {
  if (ops.type == Type::Headers) return cx_common::Ok();
  if (ops.type == Type::Record) {
    const RecordDesc& d = *ops.record();
    if (d.hooks.read == nullptr) return ReadNode(d, v, n);
    // A record that reads itself gets its element as a document of its own.
    struct Out final : pugi::xml_writer {
      std::string text;
      void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } out;
    // Raw format adds no indentation or line breaks, so the hook sees no whitespace made up by the
    // printing.
    n.print(out, "", pugi::format_raw);
    return d.hooks.read(v, out.text);
  }
  // pugixml gives an empty string, not null, when the element has no text, so the dereference
  // below holds.
  const char* text = n.text().get();
  // An empty element is the zero value, as for the service's other clients.
  if (*text == '\0' && ops.type != Type::String && ops.type != Type::Any) return cx_common::Ok();
  if (auto st = ParseScalar(ops.type, v, text); !st)
    return cx_common::Fail("element " + std::string(name) + ": " + st.error().Text());
  return cx_common::Ok();
}

// Visits the children of parent called name and stores them by the member's shape: list elements
// are appended, while a repeated Value element is read into the same member again. No match leaves
// the member untouched.
cx_common::Status ReadMember(const Field& f, void* record, const pugi::xml_node& parent, const char* name) {
  void* m = f.atMut(record);
  const ValueOps& ops = *f.ops;
  for (pugi::xml_node n = parent.child(name); n; n = n.next_sibling(name)) {
    switch (ops.shape) {
      case Shape::Value:
        if (auto st = ReadValue(ops, m, n, name); !st) return st;
        break;
      case Shape::Optional:
        if (auto st = ReadValue(ops, ops.emplace(m), n, name); !st) return st;
        break;
      case Shape::List:
        if (auto st = ReadValue(ops, ops.append(m), n, name); !st) return st;
        break;
      case Shape::Map:
        for (pugi::xml_node e = n.first_child(); e; e = e.next_sibling()) {
          // Each child element is an entry with its tag as the key; comments and text between
          // entries are stepped over.
          if (e.type() != pugi::node_element) continue;
          if (auto st = ReadValue(ops, ops.insert(m, e.name()), e, e.name()); !st) return st;
        }
        break;
    }
  }
  return cx_common::Ok();
}

// The attribute of that name, else one of that local name under a prefix ("xsi:type" for "type").
pugi::xml_attribute FindAttr(const pugi::xml_node& node, std::string_view name) {
  // Two passes, so an exact name wins even when a prefixed one stands before it.
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (name == a.name()) return a;
  }
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n = a.name();
    const size_t colon = n.find(':');
    // An attribute such as xmlns:type declares a prefix and must not answer for "type".
    if (colon != std::string_view::npos && n.substr(0, colon) != "xmlns" && n.substr(colon + 1) == name) return a;
  }
  return {};
}

// Tells which attributes belong to a Value-shaped member, so that a free-attribute map does not
// take them as well: with a member "type", both "type" and "xsi:type" are held back.
bool NamedAttr(const RecordDesc& d, std::string_view attr) {
  const size_t colon = attr.find(':');
  const std::string_view local = colon == std::string_view::npos ? attr : attr.substr(colon + 1);
  for (const Field& f : d.fields) {
    if (f.kind == Kind::Attr && f.ops->shape == Shape::Value && (attr == f.wire || local == f.wire)) return true;
  }
  return false;
}

// Walks the table rather than the document, so elements may come in any order. Members the
// document lacks keep what the record held on entry. Nested records come back here through
// ReadMember and ReadValue.
cx_common::Status ReadNode(const RecordDesc& d, void* record, const pugi::xml_node& node) {
  for (const Field& f : d.fields) {
    switch (f.kind) {
      case Kind::Attr:
        if (f.ops->shape == Shape::Map) {
          // The attributes no other member names.
          for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
            if (NamedAttr(d, a.name())) continue;
            if (auto st = ParseScalar(f.ops->type, f.ops->insert(f.atMut(record), a.name()), a.value()); !st) return st;
          }
        } else if (pugi::xml_attribute a = FindAttr(node, f.wire); a && f.ops->shape == Shape::Value) {
          if (auto st = ParseScalar(f.ops->type, f.atMut(record), a.value()); !st)
            return cx_common::Fail("attribute " + std::string(f.wire) + ": " + st.error().Text());
        }
        break;
      case Kind::Text:
        if (f.ops->shape == Shape::Value && f.ops->type != Type::Record) {
          const char* text = node.text().get();
          // Empty text is parsed only into a string; a member of another type is left as it is, as
          // ReadValue does with an empty element.
          if (*text != '\0' || f.ops->type == Type::String) {
            if (auto st = ParseScalar(f.ops->type, f.atMut(record), text); !st) return st;
          }
        }
        break;
      case Kind::Element: {
        if (f.Has(kWriteOnly)) break;
        const std::string_view wrapper = WrapperOf(f);
        const std::string leaf(LeafOf(f));
        if (wrapper.empty()) {
          if (auto st = ReadMember(f, record, node, leaf.c_str()); !st) return st;
          break;
        }
        const std::string w(wrapper);
        // Every wrapper of that name is searched, so a list split over two of them is gathered
        // whole.
        for (pugi::xml_node p = node.child(w.c_str()); p; p = p.next_sibling(w.c_str())) {
          if (auto st = ReadMember(f, record, p, leaf.c_str()); !st) return st;
        }
        break;
      }
      default:
        break;
    }
  }
  return cx_common::Ok();
}

}  // namespace

// A write hook replaces the table-driven writer entirely. Otherwise the root element is d.root, or
// d.name when the root is empty.
cx_common::Result<std::string> WriteXml(const RecordDesc& d, const void* record) {
  if (d.hooks.write) return d.hooks.write(record);
  std::string out;
  if (auto st = WriteElement(out, *d.root ? d.root : d.name, d, record); !st) return cx_common::Fail(st.error());
  return out;
}

// The sink hook sees the raw body first and can refuse it, but does not replace the read that
// follows. A read hook does, and the root check below is then not made.
cx_common::Status ReadXml(const RecordDesc& d, void* record, std::string_view body) {
  if (d.hooks.sink) {
    if (auto st = d.hooks.sink(record, body); !st) return st;
  }
  if (d.hooks.read) return d.hooks.read(record, body);
  pugi::xml_document doc;
  // load_buffer parses a copy, so body stays unchanged and need not end in a null.
  const pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("XML syntax error: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  if (!d.anyRoot && std::string_view(root.name()) != d.root) {
    return cx_common::Fail("expected element type <" + std::string(d.root) + "> but have <" + root.name() + ">");
  }
  return ReadNode(d, record, root);
}

}  // namespace trelkit::rec
