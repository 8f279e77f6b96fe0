// The stand-in over real loopback sockets, driven by a plain HTTP client and a request signer
// written here from the signing rules (not shared with the server's verifier).
#include "testing/support/child_process.h"
#include "testing/support/conditional_reads.h"
#include "testing/support/counted_get.h"
#include "testing/support/poll.h"
#include "testing/support/ports.h"
#include "testing/support/temp_dir.h"
#include "testing/vabo/standin.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <pugixml.hpp>

#include "testing/vabo/crc.h"
#include "testing/vabo/store.h"

namespace fs = std::filesystem;

namespace testing_vabo {
namespace {

// Runs the server in-process and checks what comes back over loopback sockets: status, fields and
// XML, and then what was stored, through later reads or the in-process readers. Most requests go
// from Do through Prepare and SignInto to an HTTP client of their own; tests that need a broken,
// stalled or half-sent body build the bytes with SignedHead and send them with RawExchange. The
// fixture starts a server holding one credential before each test, and a test that needs other
// options calls Start again, which stops the old server and, without a data directory, loses its
// objects. Fields must be complete before signing, because the signature covers their values.
constexpr const char* kBucketHost = "bk-1250000000.vabo.ap-test.example.com";

// ---- a client-side signer -------------------------------------------------------------------

std::string HexOf(const unsigned char* p, unsigned n) {
  std::string out;
  // Two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// The key is taken as bytes of any content, so the hex text of an earlier HMAC can serve as the
// key of the next one, as SignInto does.
std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return HexOf(out, n);
}

std::string Sha1Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
  return HexOf(out, n);
}

// The hex form is what an ETag holds between its quotes; a Content-MD5 field needs the raw digest
// in Base64 instead, see Md5Raw and Base64Of.
std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return HexOf(out, n);
}

// Percent-encodes everything but letters, digits and "-_.~", with upper-case hex: "p/d x" becomes
// "p%2Fd%20x". The slash is encoded too, so a key passed through here stays one path segment. The
// loop variable is unsigned so that bytes above 127 are valid arguments to isalnum and print as
// two digits.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// Decodes "%XX" and leaves malformed escapes as they are: "%2" at the end or "%zz" is copied
// unchanged. With `plus` set a "+" becomes a space, which holds for query strings; in a path a "+"
// is itself, so SignInto passes false there.
std::string Unescape(const std::string& s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string before they are looked at; in "a%2" the "%" is at
    // index 1 of 3, 1 + 2 is not below 3, and the "%" is copied as text.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(s[i + 1]) && isxdigit(s[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      // Skips the two digits; the loop's own increment then passes the last of them.
      i += 2;
    } else {
      out.push_back(plus && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::string LowerCase(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// "name=value&..." over sorted names and values, with the names joined by ";" in `list`.
std::string Canonical(const std::multimap<std::string, std::string>& pairs, std::string* list) {
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [k, v] : pairs) sorted[k].push_back(v);
  std::string text;
  // The list is replaced, not appended to, so the caller's string may hold anything before.
  list->clear();
  for (auto& [k, vs] : sorted) {
    // Sorting the values makes the text independent of the order in which repeated names were
    // sent.
    std::sort(vs.begin(), vs.end());
    for (const auto& v : vs) {
      text += (text.empty() ? "" : "&") + k + "=" + Escape(v);
      *list += (list->empty() ? "" : ";") + k;
    }
  }
  return text;
}

// Adds an Authorization field computed over the method, the decoded path, the query and the signed
// fields already in `headers`. Fields added or changed afterwards are not covered, so this comes
// last when a request is built. The target is taken as it will be sent, percent-encoding included.
// A `start` of zero or more fixes the beginning of the time window, which lets a test sign with an
// expired one.
void SignInto(httplib::Headers& headers, const std::string& method, const std::string& target, const Credential& c,
              int64_t start = -1) {
  if (start < 0) start = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // The window is one hour from the start, as "begin;end" in seconds: a start of 1000000000 gives
  // "1000000000;1000003600".
  std::string window = std::to_string(start) + ";" + std::to_string(start + 3600);
  size_t q = target.find('?');
  // Without a "?" the position is npos, and substr then takes the whole target.
  std::string path = Unescape(target.substr(0, q), false);
  std::multimap<std::string, std::string> params, fields;
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t pos = 0;
    // Runs once more for the text after the last "&", which is why the test is "<=". For "a=1&b"
    // the items are "a=1" (pos 0) and "b" (pos 4), then pos is 6 and the loop ends. An empty query
    // gives one empty item, which is skipped.
    while (pos <= query.size()) {
      size_t amp = std::min(query.find('&', pos), query.size());
      std::string item = query.substr(pos, amp - pos);
      size_t eq = item.find('=');
      if (!item.empty()) {
        // Names are decoded and encoded again, so that different spellings of one name on the wire
        // sign alike, and lower-cased last, which turns "%2F" in a name into "%2f". A name without
        // "=" signs with an empty value: "?uploads" becomes "uploads=". Values stay decoded here,
        // since Canonical escapes them.
        params.emplace(LowerCase(Escape(Unescape(item.substr(0, eq), true))),
                       eq == std::string::npos ? "" : Unescape(item.substr(eq + 1), true));
      }
      pos = amp + 1;
    }
  }
  for (const auto& [k, v] : headers) {
    std::string lk = LowerCase(k);
    // Just these fields and the x-vabo- ones go into the signature. Others, such as Cache-Control,
    // If-Match or Connection, are sent without being covered, so they may be added after signing.
    if (lk == "host" || lk == "content-length" || lk == "content-type" || lk == "content-md5" || lk == "range" ||
        lk.rfind("x-vabo-", 0) == 0) {
      fields.emplace(lk, v);
    }
  }
  std::string param_list, header_list;
  // Four parts, each closed by a newline: method, path, parameters, fields. A request without
  // parameters keeps the empty line in their place; dropping it would shift the fields and change
  // the digest.
  std::string format = LowerCase(method) + "\n" + path + "\n" + Canonical(params, &param_list) + "\n" +
                       Canonical(fields, &header_list) + "\n";
  // The signing key depends on the secret and the window, and it is used as its 40-character hex
  // text, not as the 20 raw bytes.
  std::string sign_key = HmacHex(c.secret_key, window);
  std::string signature = HmacHex(sign_key, "sha1\n" + window + "\n" + Sha1Hex(format) + "\n");
  // The two name lists tell the verifier what was covered, so they must come from the same
  // Canonical calls that made the signed text. The one window serves as both the signing time and
  // the key time.
  headers.emplace("Authorization", "q-sign-algorithm=sha1&q-ak=" + c.secret_id + "&q-sign-time=" + window +
                                       "&q-key-time=" + window + "&q-header-list=" + header_list +
                                       "&q-url-param-list=" + param_list + "&q-signature=" + signature);
}

// ---- fixture ------------------------------------------------------------------------------------

using TempDir = testing_support::TempDir;

// Owns the parsed tree. Nodes from Root are handles into it, so the Doc must live as long as they
// are used; Text returns a copy that may outlive it. Text looks at direct children of the root by
// name, despite its parameter's name, and gives "" for a missing child, just as for an empty one.
struct Doc {
  pugi::xml_document xml;
  bool ok = false;
  // pugixml drops the "<?xml ...?>" declaration by default, so the first child is the root
  // element.
  pugi::xml_node Root() const { return xml.first_child(); }
  std::string Text(const char* path) const { return xml.first_child().child_value(path); }
};

// Never returns null: a body that is not XML gives a Doc with `ok` false, whose tree may be empty
// or partial. load_buffer works on a copy, so `body` may be a temporary.
std::unique_ptr<Doc> Parse(const std::string& body) {
  auto d = std::make_unique<Doc>();
  d->ok = static_cast<bool>(d->xml.load_buffer(body.data(), body.size()));
  return d;
}

// Holds one server at a time and the credential that its default options and the signer share.
class Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.credentials = {cred_};
    Start(std::move(o));
  }

  // Replaces the running server. Passing a copy of the same options restarts on the same data
  // directory, which the persistence tests use; with port 0 the new server may get another port,
  // so clients must be made afterwards.
  void Start(Options o) {
    // The old server is stopped before the new one starts, so that two servers never work on one
    // data directory at once.
    server_.reset();
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
    ASSERT_GT(server_->Port(), 0);
  }

  // A new client, hence a new connection, for each call. As nothing is shared between calls but
  // the server and the credential, Do can be called from several threads.
  std::unique_ptr<httplib::Client> NewClient() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
    // Targets are written with their percent-encoding in place. Encoding them again in the client
    // would change "%2F" and the path would no longer be the one that was signed.
    c->set_url_encode(false);
    // Bodies are compared as the server sent them.
    c->set_decompress(false);
    return c;
  }

  // One request with the bucket in the Host field, signed with `cred` unless it is null.
  httplib::Result Do(const std::string& method, const std::string& target, const std::string& body = "",
                     httplib::Headers extra = {}, const Credential* cred = nullptr, bool sign = true) {
    // The body goes into Prepare as well, since its length is among the signed fields.
    httplib::Headers h = Prepare(method, target, body, std::move(extra), cred, sign);
    auto cli = NewClient();
    if (method == "GET") return cli->Get(target, h);
    if (method == "HEAD") return cli->Head(target, h);
    if (method == "DELETE") return cli->Delete(target, h);
    if (method == "PUT") return cli->Put(target, h, body, "");
    // Anything that is not one of the methods above is sent as a POST.
    return cli->Post(target, h, body, "");
  }

  // The fields of one request as Do sends them.
  httplib::Headers Prepare(const std::string& method, const std::string& target, const std::string& body,
                           httplib::Headers extra, const Credential* cred, bool sign) {
    if (cred == nullptr) cred = &cred_;
    // From here on the fields are a multimap: emplace adds a second value instead of replacing the
    // first, so each default below is added after a check that the caller gave none, or to a name
    // callers leave to this method.
    httplib::Headers h = std::move(extra);
    // A Host given by the test addresses another bucket, or path style when it is an IP address.
    if (!h.count("Host")) h.emplace("Host", kBucketHost);
    // The HTTP client adds "Content-Length: 0" to an empty body on its own, even beside ours.
    if ((method == "PUT" || method == "POST") && !body.empty()) h.emplace("Content-Length", std::to_string(body.size()));
    // Content-Type is one of the fields that must be signed: it is set before signing, and the
    // client is handed no type of its own to add.
    if ((method == "PUT" || method == "POST") && !body.empty() && !h.count("Content-Type")) {
      // This default is why an object stored without a type of its own is later answered as
      // "application/octet-stream".
      h.emplace("Content-Type", method == "PUT" ? "application/octet-stream" : "application/xml");
    }
    if (sign) {
      // The HTTP client adds "Content-Length: 0" to an empty PUT or POST after we hand it the
      // fields: it is signed here as if present, and left for the client to send.
      httplib::Headers signed_fields = h;
      if ((method == "PUT" || method == "POST") && body.empty()) signed_fields.emplace("Content-Length", "0");
      SignInto(signed_fields, method, target, *cred);
      // Just the Authorization value is taken from the signed copy. Copying the fields back as a
      // whole would send the length "0" twice, once from here and once from the client.
      auto auth = signed_fields.find("Authorization");
      h.emplace(auth->first, auth->second);
    }
    return h;
  }

  // A signed GET whose body is counted as it arrives.
  testing_support::CountedAnswer CountedGet(const std::string& target, httplib::Headers extra = {}) {
    auto cli = NewClient();
    // For answers that end early: the status, the announced length and the bytes that did arrive
    // remain available, whereas Do reports such an answer as a failed request without a response.
    return testing_support::CountedGet(*cli, target, Prepare("GET", target, "", std::move(extra), nullptr, true));
  }

  // The checksum as its header carries it: an unsigned decimal number, "0" for no bytes.
  std::string Crc(const std::string& data) const { return std::to_string(Crc64(data)); }

  // Without a third member it has no session token, so it counts as a permanent credential.
  Credential cred_{"AKIDtest", "test-secret-key"};
  std::unique_ptr<Server> server_;
};

// Checks a refusal in full: the status, the error document's code and its descriptive members, and
// that the request id in the body equals the one in the header. It needs a body, so refused HEAD
// requests are checked by status alone. The ASSERTs leave this helper, not the calling test.
void ExpectError(const httplib::Result& r, int status, const std::string& code) {
  ASSERT_TRUE(r) << "transport error " << static_cast<int>(r.error());
  EXPECT_EQ(r->status, status);
  auto d = Parse(r->body);
  ASSERT_TRUE(d->ok) << r->body;
  EXPECT_STREQ(d->Root().name(), "Error");
  EXPECT_EQ(d->Text("Code"), code) << r->body;
  EXPECT_FALSE(d->Text("Message").empty());
  EXPECT_FALSE(d->Text("Resource").empty());
  EXPECT_EQ(d->Text("RequestId"), r->get_header_value("X-Vabo-Request-Id"));
  EXPECT_FALSE(d->Text("RequestId").empty());
  EXPECT_FALSE(d->Text("TraceId").empty());
}

// ---- objects --------------------------------------------------------------------------------------

TEST_F(Standin, PutGetHeadRangeDelete) {
  const std::string key = "/dir%2Fa%20b%2Bc.txt";  // the key "dir/a b+c.txt", encoded as a client does
  const std::string data = "hello world";
  auto put = Do("PUT", key, data, {{"x-vabo-meta-color", "blue"}, {"Cache-Control", "no-cache"}});
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  // A single upload's ETag is the hex MD5 of its bytes within double quotes; a multipart object's
  // has another form, see ThreePartUploadInParallel.
  EXPECT_EQ(put->get_header_value("ETag"), "\"" + Md5Hex(data) + "\"");
  EXPECT_EQ(put->get_header_value("x-vabo-hash-crc64ecma"), Crc(data));
  EXPECT_FALSE(put->get_header_value("X-Vabo-Request-Id").empty());

  auto get = Do("GET", key);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, data);
  EXPECT_EQ(get->get_header_value("ETag"), put->get_header_value("ETag"));
  EXPECT_EQ(get->get_header_value("x-vabo-hash-crc64ecma"), Crc(data));
  EXPECT_EQ(get->get_header_value("x-vabo-meta-color"), "blue");
  EXPECT_EQ(get->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(get->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(get->get_header_value("Last-Modified").empty());

  auto head = Do("HEAD", key);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // A HEAD announces the length of the body it does not send: "hello world" has 11 bytes.
  EXPECT_EQ(head->get_header_value("Content-Length"), "11");
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("x-vabo-hash-crc64ecma"), Crc(data));

  // The ends are inclusive. For 11 bytes an open range from 6 and a suffix of 5 name the same
  // bytes, 6 to 10, and "4-4" is a single byte.
  struct RangeCase {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } ranges[] = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/11"},
      {"bytes=6-", 206, "world", "bytes 6-10/11"},
      {"bytes=-5", 206, "world", "bytes 6-10/11"},
      {"bytes=4-4", 206, "o", "bytes 4-4/11"},
  };
  for (const auto& c : ranges) {
    auto r = Do("GET", key, "", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->body, c.body) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.range;
    // The checksum header is the whole object's, whatever part is read.
    EXPECT_EQ(r->get_header_value("x-vabo-hash-crc64ecma"), Crc(data)) << c.range;
  }
  auto beyond = Do("GET", key, "", {{"Range", "bytes=11-"}});
  ExpectError(beyond, 416, "InvalidRange");
  EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */11");

  auto del = Do("DELETE", key);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  ExpectError(Do("GET", key), 404, "NoSuchKey");
  // HEAD answers carry no error document, so the missing key shows by the status only.
  auto gone = Do("HEAD", key);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_TRUE(gone->body.empty());
  // Deleting a missing object succeeds like the first deletion, so a client may repeat the request
  // after a lost answer.
  auto again = Do("DELETE", key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
}

TEST_F(Standin, TheStoreReadInProcessHoldsWhatClientsStored) {
  const std::string big(70000, 'b');
  // Stored in an order other than that of the keys, so that the sorted result below cannot come
  // from the order of arrival.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/z%20last.txt", "zz"}, {"/a%2Fnested%2Bkey", big}, {"/empty", ""}}) {
    auto put = Do("PUT", target, body);
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200) << target;
  }
  auto objects = server_->Objects("bk-1250000000");
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0].key, "a/nested+key");
  EXPECT_EQ(objects[0].size, big.size());
  EXPECT_EQ(objects[0].crc64, Crc64(big));
  EXPECT_EQ(objects[1].key, "empty");
  EXPECT_EQ(objects[1].size, 0u);
  EXPECT_EQ(objects[2].key, "z last.txt");
  EXPECT_EQ(objects[2].crc64, Crc64("zz"));
  EXPECT_EQ(server_->ObjectBytes("bk-1250000000", "a/nested+key"), big);
  // An empty object gives an empty string, a missing one gives no value at all; the two must stay
  // distinct.
  EXPECT_EQ(server_->ObjectBytes("bk-1250000000", "empty"), "");
  EXPECT_EQ(server_->ObjectBytes("bk-1250000000", "missing"), std::nullopt);
  EXPECT_TRUE(server_->Objects("no-such-bucket-1").empty());
}

TEST_F(Standin, IfModifiedSince) {
  Options o;
  // The clock stands at Tue, 14 Nov 2023 22:13:20 GMT, which becomes the modification time of the
  // object written below. The dates in the table are placed around that second.
  o.clock = std::make_shared<cx_common::FakeClock>(cx_common::WallTime(std::chrono::seconds(1700000000)));
  Start(std::move(o));  // unsigned: the fixed clock is far from the signer's
  ASSERT_EQ(Do("PUT", "/k", "v", {}, nullptr, false)->status, 200);
  struct Case {
    const char* since;
    int status;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 304},  // the modification time itself
      {"Wed, 15 Nov 2023 00:00:00 GMT", 304},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 200},
      {"not a date", 200},
  };
  // Equal or later dates mean "not modified"; one second earlier means the object is newer and is
  // sent. A date that cannot be parsed is ignored, so the read is served as if unconditional.
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      auto r = Do(method, "/k", "", {{"If-Modified-Since", c.since}}, nullptr, false);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << method << " " << c.since;
      // Bytes are expected in one combination only, a GET answered 200; a 304 and every HEAD come
      // without a body.
      EXPECT_EQ(r->body, c.status == 200 && std::string(method) == "GET" ? "v" : "") << method << " " << c.since;
    }
  }
}

TEST_F(Standin, IfMatchAndIfUnmodifiedSincePinTheVersionRead) {
  const std::string data = "the first version";
  auto put = Do("PUT", "/k", data);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200);
  const std::string etag = put->get_header_value("ETag");
  auto head = Do("HEAD", "/k");
  ASSERT_TRUE(head);
  const std::string modified = head->get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Well-formed and quoted like a real tag, so that it fails for its value and not for its form.
  const std::string stale = "\"" + Md5Hex("another version") + "\"";
  // One date before and one after any time at which this test can have stored the object.
  const std::string past = "Mon, 01 Jan 2001 00:00:00 GMT", future = "Fri, 01 Jan 2100 00:00:00 GMT";
  // Each case has a name, the fields to send and whether the condition holds. If-Match needs an
  // exact match with the quotes and accepts no weak tag, and when it is present
  // If-Unmodified-Since has no say, which the last two cases show in both directions.
  testing_support::ExpectConditionalReads(
      [&](const std::string& method, const httplib::Headers& fields) { return Do(method, "/k", "", fields); }, data,
      {
          {"the tag answered", {{"If-Match", etag}}, true},
          {"one of a list", {{"If-Match", stale + ", " + etag}}, true},
          {"any tag", {{"If-Match", "*"}}, true},
          {"a stale tag", {{"If-Match", stale}}, false},
          {"a weak tag", {{"If-Match", "W/" + etag}}, false},
          {"the tag without its quotes", {{"If-Match", etag.substr(1, etag.size() - 2)}}, false},
          {"unmodified since its own time", {{"If-Unmodified-Since", modified}}, true},
          {"unmodified since a later time", {{"If-Unmodified-Since", future}}, true},
          {"modified since", {{"If-Unmodified-Since", past}}, false},
          {"If-Match decides over a failing date", {{"If-Match", etag}, {"If-Unmodified-Since", past}}, true},
          {"If-Match decides over a holding date", {{"If-Match", stale}, {"If-Unmodified-Since", future}}, false},
      },
      [](const httplib::Response& refused) {
        auto d = Parse(refused.body);
        ASSERT_TRUE(d->ok) << refused.body;
        EXPECT_EQ(d->Text("Code"), "PreconditionFailed");
        EXPECT_EQ(d->Text("RequestId"), refused.get_header_value("X-Vabo-Request-Id"));
        // A refused read must not carry the object's checksum, which would describe bytes that
        // were not sent.
        EXPECT_FALSE(refused.has_header("x-vabo-hash-crc64ecma"));
      });
}

TEST_F(Standin, KeysThatLookLikePathsAreData) {
  // "a/.." and "../x" sent with their "/" encoded name objects, not directories.
  for (const char* target : {"/a%2F..", "/..%2Fx", "/%2F"}) {
    // The body is the target's own text. All three are written before the first is read, so two
    // keys that fell together would show as one object holding the other's text.
    auto put = Do("PUT", target, target);
    ASSERT_TRUE(put) << target;
    EXPECT_EQ(put->status, 200) << target;
  }
  for (const char* target : {"/a%2F..", "/..%2Fx", "/%2F"}) {
    auto get = Do("GET", target);
    ASSERT_TRUE(get) << target;
    EXPECT_EQ(get->body, target);
  }
}

TEST_F(Standin, EmptyAndChunkedBodies) {
  auto empty = Do("PUT", "/empty", "");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->status, 200) << empty->body;
  // The CRC-64 of no bytes is 0, and the field is still present.
  EXPECT_EQ(empty->get_header_value("x-vabo-hash-crc64ecma"), "0");
  auto got = Do("GET", "/empty");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), "0");
  EXPECT_TRUE(got->body.empty());

  // A body of unknown length goes chunked; the stored bytes and their checksum are all of it.
  const std::vector<std::string> chunks = {"first chunk,", std::string(100000, 'x'), "last"};
  // The type is set here and not left to the client, because SignInto has to see it. No length can
  // be signed: a chunked request has none.
  httplib::Headers h{{"Host", kBucketHost}, {"Content-Type", "application/octet-stream"}};
  SignInto(h, "PUT", "/chunked", cred_);
  size_t next = 0;
  auto put = NewClient()->Put(
      "/chunked", h,
      [&](size_t, httplib::DataSink& sink) {
        // One piece per call, then done() to end the body. The pieces have 12, 100000 and 4 bytes,
        // so the stored object has 100016.
        if (next < chunks.size()) {
          sink.write(chunks[next].data(), chunks[next].size());
          ++next;
        } else {
          sink.done();
        }
        // Returning false would cancel the upload; the end of the data is told through done()
        // instead.
        return true;
      },
      "");
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  std::string whole = chunks[0] + chunks[1] + chunks[2];
  EXPECT_EQ(put->get_header_value("x-vabo-hash-crc64ecma"), Crc(whole));
  auto back = Do("GET", "/chunked");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, whole);
}

TEST_F(Standin, FormDataContentTypeIsJustBytes) {
  // The HTTP library parses form-data bodies unless told otherwise; an object's body is opaque.
  const std::string body = "--x\r\nnot really a form\r\n";
  auto put = Do("PUT", "/form", body, {{"Content-Type", "multipart/form-data; boundary=x"}});
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  auto get = Do("GET", "/form");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, body);
  EXPECT_EQ(get->get_header_value("Content-Type"), "multipart/form-data; boundary=x");
}

TEST_F(Standin, ContentMd5IsChecked) {
  // Two different refusals: a digest of the right form that is not this body's is BadDigest, and
  // text that is no Base64 digest is InvalidDigest.
  auto bad = Do("PUT", "/k", "data", {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}});
  ExpectError(bad, 400, "BadDigest");
  ExpectError(Do("PUT", "/k", "data", {{"Content-MD5", "not base64"}}), 400, "InvalidDigest");
  // Neither refused write may leave an object behind.
  ExpectError(Do("GET", "/k"), 404, "NoSuchKey");
  // base64 of MD5("data")
  auto good = Do("PUT", "/k", "data", {{"Content-MD5", "jXd/OF09/siBXSD3SWAm3A=="}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST_F(Standin, ObjectSizeLimit) {
  Options o;
  // The limit is inclusive: the ten bytes of "/ok" pass and the eleven of "/big" are refused.
  // These options hold no credentials, hence the unsigned requests.
  o.max_object_size = 10;
  Start(std::move(o));
  EXPECT_EQ(Do("PUT", "/ok", "0123456789", {}, nullptr, false)->status, 200);
  ExpectError(Do("PUT", "/big", "0123456789A", {}, nullptr, false), 400, "EntityTooLarge");
  // Chunked, so the size is known only as the bytes arrive.
  auto chunked = NewClient()->Put(
      "/big", httplib::Headers{{"Host", kBucketHost}},
      [sent = false](size_t, httplib::DataSink& sink) mutable {
        if (!sent) {
          sink.write("0123456789AB", 12);
          sent = true;
        } else {
          sink.done();
        }
        return true;
      },
      "application/octet-stream");
  ExpectError(chunked, 400, "EntityTooLarge");
  // Checked after both attempts, so neither the body with a length nor the chunked one left bytes
  // under the key.
  ExpectError(Do("GET", "/big", "", {}, nullptr, false), 404, "NoSuchKey");
  // The connection stays usable after a refused body.
  EXPECT_EQ(Do("GET", "/ok", "", {}, nullptr, false)->body, "0123456789");
}

TEST_F(Standin, BucketOperations) {
  // The bucket comes from the Host, so the target "/" addresses the bucket itself.
  const httplib::Headers other{{"Host", "fresh-1250000000.vabo.ap-test.example.com"}};
  auto created = Do("PUT", "/", "", other);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(Do("HEAD", "/", "", other)->status, 200);
  ASSERT_EQ(Do("PUT", "/k", "v", other)->status, 200);
  // A bucket can go only when it is empty, so the object is deleted before the second attempt.
  // Unlike an object, a bucket that is already gone answers 404 to a repeated deletion.
  ExpectError(Do("DELETE", "/", "", other), 409, "BucketNotEmpty");
  ASSERT_EQ(Do("DELETE", "/k", "", other)->status, 204);
  EXPECT_EQ(Do("DELETE", "/", "", other)->status, 204);
  ExpectError(Do("DELETE", "/", "", other), 404, "NoSuchBucket");
}

// ---- listing --------------------------------------------------------------------------------------

struct Listing {
  std::vector<std::string> keys, prefixes;
  bool truncated = false;
  std::string next;
};

// Uses EXPECT throughout, since an ASSERT cannot leave a function that returns a value. A request
// that failed in transport gives an empty listing after the failure is recorded.
Listing ReadListing(const httplib::Result& r) {
  Listing l;
  EXPECT_TRUE(r);
  if (!r) return l;
  EXPECT_EQ(r->status, 200) << r->body;
  auto d = Parse(r->body);
  EXPECT_TRUE(d->ok);
  EXPECT_STREQ(d->Root().name(), "ListBucketResult");
  // next_sibling with a name passes over the other elements, so keys and common prefixes are each
  // collected in document order even if the two kinds were mixed.
  for (auto c = d->Root().child("Contents"); c; c = c.next_sibling("Contents")) {
    l.keys.push_back(c.child_value("Key"));
    EXPECT_FALSE(std::string(c.child_value("ETag")).empty());
    EXPECT_FALSE(std::string(c.child_value("LastModified")).empty());
  }
  for (auto c = d->Root().child("CommonPrefixes"); c; c = c.next_sibling("CommonPrefixes")) {
    l.prefixes.push_back(c.child_value("Prefix"));
  }
  l.truncated = d->Text("IsTruncated") == "true";
  l.next = d->Text("NextMarker");
  return l;
}

TEST_F(Standin, ListingPagesWithPrefixMarkerAndDelimiter) {
  for (const char* k : {"p/1", "p/2", "p/3", "p/d/x", "p/d/y", "p/e/z", "q/1"}) {
    // The key's slashes are sent encoded; the bucket is in the Host, so the whole path is the key.
    auto r = Do("PUT", std::string("/") + Escape(k), k);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  // Common prefixes count against max-keys like keys do. Without a delimiter six keys at two per
  // page make 3 pages; with "/" three keys and two prefixes, five entries, make 2 + 2 + 1 and also
  // 3 pages. "q/1" lies outside the prefix and must not appear.
  struct Case {
    const char* delimiter;
    std::vector<std::string> keys, prefixes;
  } cases[] = {
      {"", {"p/1", "p/2", "p/3", "p/d/x", "p/d/y", "p/e/z"}, {}},
      {"%2F", {"p/1", "p/2", "p/3"}, {"p/d/", "p/e/"}},
  };
  for (const auto& c : cases) {
    Listing all;
    std::string marker;
    int pages = 0;
    while (true) {
      std::string target = "/?prefix=p%2F&max-keys=2";
      if (*c.delimiter) target += std::string("&delimiter=") + c.delimiter;
      if (!marker.empty()) target += "&marker=" + Escape(marker);
      Listing page = ReadListing(Do("GET", target));
      EXPECT_LE(page.keys.size() + page.prefixes.size(), 2u);
      // Pages are joined without removing duplicates, so a marker that fell inside a common prefix
      // would show the prefix a second time and fail the comparison.
      all.keys.insert(all.keys.end(), page.keys.begin(), page.keys.end());
      all.prefixes.insert(all.prefixes.end(), page.prefixes.begin(), page.prefixes.end());
      ++pages;
      if (!page.truncated) break;
      // A truncated page without a next marker would start the listing over from the beginning, so
      // it ends the test here.
      ASSERT_FALSE(page.next.empty());
      marker = page.next;
      // Bounds the loop in case the marker stops advancing.
      ASSERT_LT(pages, 10);
    }
    EXPECT_EQ(all.keys, c.keys) << c.delimiter;
    EXPECT_EQ(all.prefixes, c.prefixes) << c.delimiter;
    EXPECT_EQ(pages, 3) << c.delimiter;
  }
}

TEST_F(Standin, ListingEncodesWhenAsked) {
  ASSERT_TRUE(Do("PUT", "/sp%20ace%2Bplus", "x"));
  auto r = Do("GET", "/?encoding-type=url&max-keys=1&prefix=sp%20");
  Listing l = ReadListing(r);
  ASSERT_EQ(l.keys.size(), 1u);
  // The key is "sp ace+plus"; both the space and the plus come back encoded, with upper-case hex
  // digits. Without encoding-type it would be given as plain text.
  EXPECT_EQ(l.keys[0], "sp%20ace%2Bplus");
  // Parsed again because Listing keeps neither the encoding nor the echoed prefix, which is
  // encoded as well.
  auto d = Parse(r->body);
  EXPECT_EQ(d->Text("EncodingType"), "url");
  EXPECT_EQ(d->Text("Prefix"), "sp%20");
  ExpectError(Do("GET", "/?max-keys=lots"), 400, "InvalidArgument");
  ExpectError(Do("GET", "/?encoding-type=base64"), 400, "InvalidArgument");
}

// ---- multipart ------------------------------------------------------------------------------------

std::string UploadIdOf(const httplib::Result& r) {
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->status, 200) << r->body;
  auto d = Parse(r->body);
  EXPECT_STREQ(d->Root().name(), "InitiateMultipartUploadResult");
  EXPECT_EQ(d->Text("Bucket"), "bk-1250000000");
  return d->Text("UploadId");
}

TEST_F(Standin, ThreePartUploadInParallel) {
  const std::vector<std::string> parts = {std::string(300000, 'a') + "1", std::string(200000, 'b') + "2", "tail"};
  auto init = Do("POST", "/big%2Fobject?uploads", "", {{"Content-Type", "text/plain"}});
  std::string id = UploadIdOf(init);
  ASSERT_FALSE(id.empty());
  // The tests paste upload ids into query strings without escaping them, which is right as long as
  // ids hold just these characters.
  for (char ch : id) EXPECT_TRUE(islower(ch) || isdigit(ch)) << id;

  // Sized before the threads start, so nothing is reallocated while they run. Each thread writes
  // its own index only, and the values are read after the joins, so no lock is needed.
  std::vector<std::string> etags(parts.size()), crcs(parts.size());
  std::vector<int> statuses(parts.size(), 0);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < parts.size(); ++i) {
    senders.emplace_back([&, i] {
      auto r = Do("PUT", "/big%2Fobject?partNumber=" + std::to_string(i + 1) + "&uploadId=" + id, parts[i]);
      // A transport error leaves the status at 0, which the check after the joins reports on the
      // main thread.
      if (!r) return;
      statuses[i] = r->status;
      etags[i] = r->get_header_value("ETag");
      crcs[i] = r->get_header_value("x-vabo-hash-crc64ecma");
    });
  }
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(etags[i], "\"" + Md5Hex(parts[i]) + "\"") << i;
    EXPECT_EQ(crcs[i], Crc(parts[i])) << i;
  }
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 1u);

  auto listed = Do("GET", "/big%2Fobject?uploadId=" + id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto ld = Parse(listed->body);
  EXPECT_STREQ(ld->Root().name(), "ListPartsResult");
  EXPECT_EQ(ld->Text("UploadId"), id);
  EXPECT_EQ(ld->Text("Key"), "big/object");
  EXPECT_EQ(ld->Text("IsTruncated"), "false");
  size_t n = 0;
  // Parts are listed by ascending number whatever order the threads finished in; the count after
  // the loop catches missing ones.
  for (auto p = ld->Root().child("Part"); p; p = p.next_sibling("Part"), ++n) {
    ASSERT_LT(n, parts.size());
    EXPECT_EQ(std::string(p.child_value("PartNumber")), std::to_string(n + 1));
    EXPECT_EQ(p.child_value("ETag"), etags[n]);
    EXPECT_EQ(std::string(p.child_value("Size")), std::to_string(parts[n].size()));
  }
  EXPECT_EQ(n, parts.size());

  // A page of one part, then the rest from its marker.
  auto first = Parse(Do("GET", "/big%2Fobject?uploadId=" + id + "&max-parts=1")->body);
  EXPECT_EQ(first->Text("IsTruncated"), "true");
  EXPECT_EQ(first->Text("NextPartNumberMarker"), "1");
  auto rest = Parse(Do("GET", "/big%2Fobject?uploadId=" + id + "&part-number-marker=1")->body);
  EXPECT_EQ(std::string(rest->Root().child("Part").child_value("PartNumber")), "2");

  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < parts.size(); ++i) {
    // The ETag is pasted with its quotes, as the part's answer gave it.
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto done = Do("POST", "/big%2Fobject?uploadId=" + id, xml);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  std::string whole = parts[0] + parts[1] + parts[2];
  EXPECT_EQ(done->get_header_value("x-vabo-hash-crc64ecma"), Crc(whole));
  // The same value from the parts' checksums alone.
  uint64_t combined = Crc64(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    // Crc64Join takes the checksum so far, that of the next piece and that piece's length. The
    // length is needed because the earlier checksum has to be carried over as many bytes as follow
    // it.
    combined = Crc64Join(combined, Crc64(parts[i]), parts[i].size());
  }
  EXPECT_EQ(done->get_header_value("x-vabo-hash-crc64ecma"), std::to_string(combined));
  auto dd = Parse(done->body);
  EXPECT_STREQ(dd->Root().name(), "CompleteMultipartUploadResult");
  EXPECT_EQ(dd->Text("Key"), "big/object");
  EXPECT_EQ(dd->Text("Bucket"), "bk-1250000000");
  EXPECT_FALSE(dd->Text("Location").empty());
  // A multipart ETag ends in the number of parts before the closing quote; the last three
  // characters are -3 and the quote.
  EXPECT_EQ(dd->Text("ETag").substr(dd->Text("ETag").size() - 3), "-3\"");

  auto get = Do("GET", "/big%2Fobject");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, whole);
  EXPECT_EQ(get->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(get->get_header_value("x-vabo-hash-crc64ecma"), Crc(whole));
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 0u);
  ExpectError(Do("GET", "/big%2Fobject?uploadId=" + id), 404, "NoSuchUpload");
  // Each part went up once, and the upload was completed once; the failed look-up wrote nothing.
  Server::KeyWrites once;
  // Part number to number of times it was stored. `puts` stays 0: the finished object was never
  // written by a single upload.
  once.parts = {{1, 1}, {2, 1}, {3, 1}};
  once.completions = 1;
  EXPECT_EQ(server_->Writes("bk-1250000000"), (std::map<std::string, Server::KeyWrites>{{"big/object", once}}));
}

TEST_F(Standin, PartCopyTakesTheSourceRangeAsThePart) {
  const std::string source = "0123456789abcdefghij";
  ASSERT_EQ(Do("PUT", "/dir/src", source)->status, 200);
  const std::string id = UploadIdOf(Do("POST", "/dst?uploads"));
  ASSERT_FALSE(id.empty());
  // A copy source is written as host and path, naming bucket and key as a request to the service
  // would.
  const std::string from = std::string(kBucketHost) + "/dir/src";
  struct Part {
    int number;
    std::string range;  // empty: the whole source
    std::string bytes;
  } parts[] = {{1, "bytes=3-7", source.substr(3, 5)}, {2, "bytes=19-19", "j"}, {3, "", source}};
  // The completion document is gathered from the tags in the copy answers. These come in the XML
  // body, whereas an uploaded part's tag comes in a header.
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    httplib::Headers h = {{"x-vabo-copy-source", from}};
    // Leaving the field out means the whole source; an empty range is not the same thing and is
    // never sent.
    if (!p.range.empty()) h.emplace("x-vabo-copy-source-range", p.range);
    auto r = Do("PUT", "/dst?partNumber=" + std::to_string(p.number) + "&uploadId=" + id, "", h);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto doc = Parse(r->body);
    EXPECT_STREQ(doc->Root().name(), "CopyPartResult");
    // The tag is the MD5 of the copied bytes alone: "bytes=3-7" of the source is "34567".
    EXPECT_EQ(doc->Text("ETag"), "\"" + Md5Hex(p.bytes) + "\"") << p.range;
    EXPECT_FALSE(doc->Text("LastModified").empty());
    xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>" + doc->Text("ETag") + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";

  // What the service refuses: a range outside the source or not a range, a missing source.
  const std::pair<std::string, std::string> refused[] = {
      {"bytes=15-20", from}, {"bytes=8-7", from}, {"bytes=-3", from}, {"items=0-1", from}};
  for (const auto& [range, src] : refused) {
    ExpectError(Do("PUT", "/dst?partNumber=4&uploadId=" + id, "",
                   {{"x-vabo-copy-source", src}, {"x-vabo-copy-source-range", range}}),
                400, "InvalidArgument");
  }
  ExpectError(Do("PUT", "/dst?partNumber=4&uploadId=" + id, "",
                 {{"x-vabo-copy-source", std::string(kBucketHost) + "/nothing"}}),
              404, "NoSuchKey");

  auto done = Do("POST", "/dst?uploadId=" + id, xml);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  // Parts 1 to 3 in order: "34567", then "j", then the 20 bytes of the source. The refused copies
  // were aimed at part 4 and left nothing in the upload.
  EXPECT_EQ(Do("GET", "/dst")->body, source.substr(3, 5) + "j" + source);
}

TEST_F(Standin, SyntheticObjectsReadAndChecksumAsTheirBytes) {
  constexpr uint64_t P = kSyntheticPeriod;
  // Sizes around the period at which the generated bytes repeat: one byte, just below, equal and
  // just above it, and many periods with a remainder. These are the edges at which a checksum
  // joined from whole periods and a rest can go wrong.
  for (const uint64_t size : {uint64_t{1}, P - 1, P, P + 1, 7 * P + 17, 100 * P + 5}) {
    ASSERT_TRUE(server_->PutSynthetic("bk-1250000000", "s", size));
    auto got = Do("GET", "/s");
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    ASSERT_EQ(got->body.size(), size);
    bool generated = true;
    // Stops at the first wrong byte and records one failure per size, not one per byte.
    for (uint64_t i = 0; i < size && generated; ++i) generated = got->body[i] == SyntheticByte(i);
    EXPECT_TRUE(generated) << size;
    // The CRC-64 joined from the period's is the bytes' own.
    EXPECT_EQ(got->get_header_value("x-vabo-hash-crc64ecma"), Crc(got->body)) << size;
  }
  // Sizes beyond what memory holds: the length, and any range of the bytes.
  const uint64_t big = 6ULL << 30;
  ASSERT_TRUE(server_->PutSynthetic("bk-1250000000", "big", big));
  auto head = Do("HEAD", "/big");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(big));
  // The last four bytes: an open range from size - 4. The offsets exceed 32 bits, so this also
  // shows that ranges are computed in 64.
  auto tail = Do("GET", "/big", "", {{"Range", "bytes=" + std::to_string(big - 4) + "-"}});
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->status, 206);
  ASSERT_EQ(tail->body.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(tail->body[i], SyntheticByte(big - 4 + i));
  EXPECT_EQ(server_->ObjectBytes("bk-1250000000", "big", big - 4, 4), tail->body);
  // Four bytes from size - 4 end exactly at the end of the object. Asking for five gives nothing
  // at all, not the four that exist.
  EXPECT_FALSE(server_->ObjectBytes("bk-1250000000", "big", big - 4, 5));
}

TEST_F(Standin, CopiesOfASyntheticSourceHoldItsRangesWithoutStoringThem) {
  // Three bytes more than 5 GiB, so the source has to be copied in two parts: bytes 0 to five - 1,
  // which is exactly the limit, and the last three.
  const uint64_t five = 5ULL << 30, size = five + 3;
  ASSERT_TRUE(server_->PutSynthetic("bk-1250000000", "big", size));
  const std::string from = std::string(kBucketHost) + "/big";
  const std::string id = UploadIdOf(Do("POST", "/dst?uploads"));
  ASSERT_FALSE(id.empty());
  std::string xml = "<CompleteMultipartUpload>";
  const std::pair<int, std::string> parts[] = {{1, "bytes=0-" + std::to_string(five - 1)},
                                               {2, "bytes=" + std::to_string(five) + "-" + std::to_string(size - 1)}};
  for (const auto& [n, range] : parts) {
    auto r = Do("PUT", "/dst?partNumber=" + std::to_string(n) + "&uploadId=" + id, "",
                {{"x-vabo-copy-source", from}, {"x-vabo-copy-source-range", range}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + Parse(r->body)->Text("ETag") + "</ETag></Part>";
  }
  auto done = Do("POST", "/dst?uploadId=" + id, xml + "</CompleteMultipartUpload>");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  // The parts' checksums joined must equal the source's, without the 5 GiB being read by the test.
  EXPECT_EQ(done->get_header_value("x-vabo-hash-crc64ecma"), Do("HEAD", "/big")->get_header_value("x-vabo-hash-crc64ecma"));
  // Six bytes at three places: the start; five - 5, which takes five bytes of the first part and
  // one of the second; and size - 6, three bytes from each part.
  for (const uint64_t at : {uint64_t{0}, five - 5, size - 6}) {
    EXPECT_EQ(server_->ObjectBytes("bk-1250000000", "dst", at, 6), server_->ObjectBytes("bk-1250000000", "big", at, 6)) << at;
  }
  EXPECT_EQ(Do("HEAD", "/dst")->get_header_value("Content-Length"), std::to_string(size));

  // One copy (or one part) is at most 5 GiB.
  ExpectError(Do("PUT", "/whole", "", {{"x-vabo-copy-source", from}}), 400, "InvalidRequest");
  const std::string more = UploadIdOf(Do("POST", "/more?uploads"));
  // "bytes=0-five" holds five + 1 bytes because the end is inclusive, one byte past the limit.
  ExpectError(Do("PUT", "/more?partNumber=1&uploadId=" + more, "",
                 {{"x-vabo-copy-source", from}, {"x-vabo-copy-source-range", "bytes=0-" + std::to_string(five)}}),
              400, "InvalidRequest");
  // Exactly 5 GiB may be copied in one request; the source refused above is larger by three bytes.
  ASSERT_TRUE(server_->PutSynthetic("bk-1250000000", "five", five));
  auto whole = Do("PUT", "/whole", "", {{"x-vabo-copy-source", std::string(kBucketHost) + "/five"}});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200) << whole->body;
  EXPECT_EQ(Parse(whole->body)->Text("CRC64"), Do("HEAD", "/five")->get_header_value("x-vabo-hash-crc64ecma"));
  EXPECT_EQ(Do("HEAD", "/whole")->get_header_value("Content-Length"), std::to_string(five));
}

TEST_F(Standin, ACopyOfAMissingSourceOrRangeIsRefusedBeforeAnyFault) {
  ASSERT_EQ(Do("PUT", "/src", "0123456789")->status, 200);
  const std::string from = std::string(kBucketHost) + "/src";
  const std::string id = UploadIdOf(Do("POST", "/dst?uploads"));
  // Without a path it matches any PUT. It is added after the source is stored, so that this PUT
  // does not use it up.
  FaultSpec f;
  f.method = "PUT";
  f.status = 503;
  ASSERT_TRUE(server_->AddFault(f));
  const std::string part = "/dst?partNumber=1&uploadId=" + id;
  // The source has the offsets 0 to 9: "5-10" runs one past the end and is refused, while "5-9"
  // further down is valid and meets the fault.
  ExpectError(Do("PUT", part, "", {{"x-vabo-copy-source", from}, {"x-vabo-copy-source-range", "bytes=5-10"}}), 400,
              "InvalidArgument");
  ExpectError(Do("PUT", part, "", {{"x-vabo-copy-source", std::string(kBucketHost) + "/nothing"}}), 404, "NoSuchKey");
  ExpectError(Do("PUT", "/copy", "", {{"x-vabo-copy-source", std::string(kBucketHost) + "/nothing"}}), 404, "NoSuchKey");
  // Three refused copies have passed and the fault is still waiting. A client test that counts on
  // the fault can thus rely on its meeting a valid copy.
  EXPECT_EQ(server_->PendingFaults().size(), 1u);
  // A copy the service would serve takes the fault.
  ExpectError(Do("PUT", part, "", {{"x-vabo-copy-source", from}, {"x-vabo-copy-source-range", "bytes=5-9"}}), 503,
              "SlowDown");
  EXPECT_TRUE(server_->PendingFaults().empty());
}

TEST_F(Standin, SyntheticObjectsSurviveARestartWithADataDirectory) {
  TempDir tmp;
  Options o;
  o.credentials = {cred_};
  o.data_dir = tmp.path() + "/data";
  // Passes a copy, so the same options can start a second server on the directory below.
  Start(o);
  const uint64_t size = 3 * kSyntheticPeriod + 1;
  ASSERT_TRUE(server_->PutSynthetic("bk-1250000000", "s", size));
  ASSERT_EQ(Do("PUT", "/c", "", {{"x-vabo-copy-source", std::string(kBucketHost) + "/s"}})->status, 200);
  // Read from the first server, so the values after the restart are compared with something that
  // was not loaded from the directory.
  const std::string crc = Do("HEAD", "/s")->get_header_value("x-vabo-hash-crc64ecma");

  Start(o);
  for (const char* key : {"/s", "/c"}) {
    auto got = Do("GET", key);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << key;
    ASSERT_EQ(got->body.size(), size) << key;
    EXPECT_EQ(got->body[size - 1], SyntheticByte(size - 1)) << key;
    EXPECT_EQ(got->get_header_value("x-vabo-hash-crc64ecma"), crc) << key;
    // The field could have been kept while the bytes were generated wrongly, so the checksum is
    // also computed from the bytes received.
    EXPECT_EQ(Crc(got->body), crc) << key;
  }
  // Nothing of their bytes was written.
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/data/buckets/bk-1250000000/blobs"));
}

TEST_F(Standin, CompleteRefusesBadDocuments) {
  std::string id = UploadIdOf(Do("POST", "/k?uploads"));
  auto part = Do("PUT", "/k?partNumber=1&uploadId=" + id, "abc");
  // One valid part is stored, so each case below fails for its document and not for want of parts.
  ASSERT_TRUE(part);
  std::string etag = part->get_header_value("ETag");
  // In order: not closed, another root element, no parts, a part number that is no number, a wrong
  // tag for an existing part, and the right tag under a number never sent. The first four are
  // faults of form, MalformedXML; the last two are well-formed but name no stored part.
  struct Case {
    std::string body;
    const char* code;
  } cases[] = {
      {"<CompleteMultipartUpload>", "MalformedXML"},
      {"<Other/>", "MalformedXML"},
      {"<CompleteMultipartUpload></CompleteMultipartUpload>", "MalformedXML"},
      {"<CompleteMultipartUpload><Part><PartNumber>x</PartNumber></Part></CompleteMultipartUpload>", "MalformedXML"},
      {"<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"0\"</ETag></Part></CompleteMultipartUpload>",
       "InvalidPart"},
      {"<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>" + etag +
           "</ETag></Part></CompleteMultipartUpload>",
       "InvalidPart"},
  };
  for (const auto& c : cases) ExpectError(Do("POST", "/k?uploadId=" + id, c.body), 400, c.code);
  // A document past the size limit is refused as too large, not as a body that did not arrive.
  auto huge = Do("POST", "/k?uploadId=" + id, "<CompleteMultipartUpload>" + std::string(5 << 20, ' '));
  ExpectError(huge, 400, "MalformedXML");
  EXPECT_NE(huge->body.find("too large"), std::string::npos) << huge->body;
  // An unknown upload is reported as such even though the document, without any parts, would be
  // refused as well.
  ExpectError(Do("POST", "/k?uploadId=0000", "<CompleteMultipartUpload/>"), 404, "NoSuchUpload");
  // Part numbers run from 1 to 10000; the tests take the value just outside each end.
  ExpectError(Do("PUT", "/k?partNumber=0&uploadId=" + id, "x"), 400, "InvalidArgument");
  ExpectError(Do("PUT", "/k?partNumber=10001&uploadId=" + id, "x"), 400, "InvalidArgument");
  ExpectError(Do("PUT", "/k?partNumber=1&uploadId=nope", "x"), 404, "NoSuchUpload");
}

TEST_F(Standin, AbortRemovesTheUpload) {
  std::string id = UploadIdOf(Do("POST", "/k?uploads"));
  ASSERT_TRUE(Do("PUT", "/k?partNumber=1&uploadId=" + id, "abc"));
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 1u);
  auto abort = Do("DELETE", "/k?uploadId=" + id);
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->status, 204);
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 0u);
  // After the abort the id is unknown to every operation, a second abort included. Aborting is
  // thus not repeatable in the way that deleting an object is.
  ExpectError(Do("GET", "/k?uploadId=" + id), 404, "NoSuchUpload");
  ExpectError(Do("PUT", "/k?partNumber=2&uploadId=" + id, "x"), 404, "NoSuchUpload");
  ExpectError(Do("DELETE", "/k?uploadId=" + id), 404, "NoSuchUpload");
  ExpectError(Do("GET", "/k"), 404, "NoSuchKey");
}

// Unfinished uploads are listed by key prefix, a page at a time, in key order and within a key by
// upload id; completed and aborted ones are gone from the listing.
TEST_F(Standin, ListsUnfinishedUploadsByPrefixAPageAtATime) {
  std::vector<std::pair<std::string, std::string>> want;  // (key, id) of those under "a"
  // Two uploads share the key "a", so the order by id within a key matters, and two keys lie
  // outside the prefix.
  for (const char* k : {"a", "b", "a%2Fb", "a", "sp%20ace"}) {
    std::string id = UploadIdOf(Do("POST", std::string("/") + k + "?uploads"));
    ASSERT_FALSE(id.empty());
    // The listing gives decoded keys, so the expected one is decoded as well. "sp%20ace" may stay
    // as it is, since keys not starting with "a" are not kept here.
    std::string key = k == std::string("a%2Fb") ? "a/b" : k;
    if (key.starts_with("a")) want.emplace_back(key, id);
  }
  const std::string done = UploadIdOf(Do("POST", "/a?uploads"));
  const std::string aborted = UploadIdOf(Do("POST", "/a?uploads"));
  auto part = Do("PUT", "/a?partNumber=1&uploadId=" + done, "abc");
  ASSERT_TRUE(part);
  ASSERT_EQ(Do("POST", "/a?uploadId=" + done,
               "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + part->get_header_value("ETag") +
                   "</ETag></Part></CompleteMultipartUpload>")->status, 200);
  ASSERT_EQ(Do("DELETE", "/a?uploadId=" + aborted)->status, 204);
  // Pairs compare by key and then by id, which is the order the listing promises.
  std::sort(want.begin(), want.end());

  std::vector<std::pair<std::string, std::string>> got;
  std::string keyMarker, idMarker;
  int pages = 0;
  for (;;) {
    std::string target = "/?uploads&prefix=a&max-uploads=2";
    // Both markers are needed to resume within a key: the first page can end between two uploads
    // of "a".
    if (!keyMarker.empty()) target += "&key-marker=" + Escape(keyMarker) + "&upload-id-marker=" + idMarker;
    auto r = Do("GET", target);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto d = Parse(r->body);
    ASSERT_STREQ(d->Root().name(), "ListMultipartUploadsResult");
    EXPECT_EQ(d->Text("Bucket"), "bk-1250000000");
    EXPECT_EQ(d->Text("Prefix"), "a");
    size_t n = 0;
    for (auto u = d->Root().child("Upload"); u; u = u.next_sibling("Upload"), ++n) {
      got.emplace_back(u.child_value("Key"), u.child_value("UploadId"));
      EXPECT_FALSE(std::string(u.child_value("Initiated")).empty());
    }
    EXPECT_LE(n, 2u);
    ++pages;
    if (d->Text("IsTruncated") != "true") break;
    keyMarker = d->Text("NextKeyMarker");
    idMarker = d->Text("NextUploadIdMarker");
    // The next markers name the last upload shown, so the following page starts just after it.
    ASSERT_EQ(got.back(), std::make_pair(keyMarker, idMarker));
    ASSERT_LT(pages, 5);
  }
  EXPECT_EQ(got, want);
  // Three uploads lie under the prefix, the two of "a" and one of "a/b"; at two per page that is
  // two pages.
  EXPECT_EQ(pages, 2);

  // A key marker alone passes over that key's uploads.
  auto after = Parse(Do("GET", "/?uploads&prefix=a&key-marker=a")->body);
  std::vector<std::string> keys;
  for (auto u = after->Root().child("Upload"); u; u = u.next_sibling("Upload")) keys.push_back(u.child_value("Key"));
  EXPECT_EQ(keys, std::vector<std::string>{"a/b"});
  auto encoded = Parse(Do("GET", "/?uploads&prefix=sp&encoding-type=url")->body);
  // This listing spells the element "Encoding-Type", with a hyphen, while the object listing has
  // "EncodingType".
  EXPECT_EQ(encoded->Text("Encoding-Type"), "url");
  EXPECT_STREQ(encoded->Root().child("Upload").child_value("Key"), "sp%20ace");
  // The five started in the loop, whatever their prefix; the completed and the aborted one are
  // gone.
  EXPECT_EQ(server_->Uploads("bk-1250000000").size(), 5u);
  ExpectError(Do("GET", "/?uploads&delimiter=%2F"), 501, "NotImplemented");
  ExpectError(Do("GET", "/?uploads&max-uploads=0"), 400, "InvalidArgument");
}

// ---- signatures -----------------------------------------------------------------------------------

TEST_F(Standin, RefusesBadSignatures) {
  ASSERT_EQ(Do("PUT", "/k", "v")->status, 200);
  // The right id with a wrong key fails in the signature, while an unknown id is refused under a
  // code of its own. A request with no signature at all is AccessDenied.
  Credential wrong_key{"AKIDtest", "not-the-key"};
  Credential unknown{"AKIDother", "test-secret-key"};
  ExpectError(Do("GET", "/k", "", {}, &wrong_key), 403, "SignatureDoesNotMatch");
  ExpectError(Do("PUT", "/k", "other", {}, &wrong_key), 403, "SignatureDoesNotMatch");
  ExpectError(Do("GET", "/k", "", {}, &unknown), 403, "InvalidAccessKeyId");
  ExpectError(Do("GET", "/k", "", {}, nullptr, false), 403, "AccessDenied");

  // Signed for one object, sent for another.
  httplib::Headers h{{"Host", kBucketHost}};
  SignInto(h, "GET", "/k", cred_);
  ExpectError(NewClient()->Get("/other", h), 403, "SignatureDoesNotMatch");
  // Signed for one bucket, sent to another.
  httplib::Headers h2{{"Host", kBucketHost}};
  SignInto(h2, "GET", "/k", cred_);
  // The old Host must be erased first, since emplace would add a second one beside it.
  h2.erase("Host");
  h2.emplace("Host", "other-1250000000.vabo.ap-test.example.com");
  ExpectError(NewClient()->Get("/k", h2), 403, "SignatureDoesNotMatch");
  // A window that ended long ago.
  httplib::Headers h3{{"Host", kBucketHost}};
  // This window ended in 2001, far outside the allowed clock skew. The signature itself is
  // correct, so the refusal is about the time alone.
  SignInto(h3, "GET", "/k", cred_, 1000000000);
  ExpectError(NewClient()->Get("/k", h3), 403, "RequestTimeTooSkewed");

  // A refused write stored nothing.
  EXPECT_EQ(Do("GET", "/k")->body, "v");
}

TEST_F(Standin, WithoutCredentialsUnsignedRequestsPass) {
  Start(Options{});
  auto put = Do("PUT", "/k", "v", {}, nullptr, false);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(Do("GET", "/k", "", {}, nullptr, false)->body, "v");
}

// ---- addressing -----------------------------------------------------------------------------------

TEST_F(Standin, PathStyleAndDefaultBucket) {
  Start(Options{});
  // An IP address has no bucket label and no default bucket is set, so the first path segment
  // names the bucket: "/bk-2/dir/k" is the key "dir/k" in "bk-2".
  httplib::Headers ip{{"Host", "127.0.0.1"}};
  ASSERT_EQ(Do("PUT", "/bk-2/dir/k", "path style", ip, nullptr, false)->status, 200);
  EXPECT_EQ(Do("GET", "/k", "", {{"Host", "bk-2.vabo.local"}}, nullptr, false)->status, 404);  // not a bucket label
  // "bk-2-7" is a bucket of its own, so the object stored in "bk-2" is not found there.
  EXPECT_EQ(Do("GET", "/dir%2Fk", "", {{"Host", "bk-2-7.vabo.local"}}, nullptr, false)->status, 404);
  EXPECT_EQ(Do("GET", "/bk-2/dir/k", "", ip, nullptr, false)->body, "path style");
  Listing l = ReadListing(Do("GET", "/bk-2/", "", ip, nullptr, false));
  EXPECT_EQ(l.keys, std::vector<std::string>{"dir/k"});
  // The first segment is checked as a bucket name, so an invalid one is a bad request and not a
  // missing bucket.
  ExpectError(Do("GET", "/Bad_Bucket/k", "", ip, nullptr, false), 400, "InvalidBucketName");

  Options o;
  o.default_bucket = "bk-2";
  // A new server with an empty store. With a default bucket the whole path is the key, and
  // "dir%2Fk" and "dir/k" name the same object once decoded.
  Start(std::move(o));
  ASSERT_EQ(Do("PUT", "/dir%2Fk", "default", ip, nullptr, false)->status, 200);
  EXPECT_EQ(Do("GET", "/dir/k", "", ip, nullptr, false)->body, "default");
}

TEST_F(Standin, NoAutoCreateRefusesUnknownBuckets) {
  Options o;
  o.auto_create_buckets = false;
  // With automatic creation off, the buckets made at the start are the ones that can be written
  // to.
  o.buckets = {"known-1"};
  Start(std::move(o));
  ExpectError(Do("PUT", "/k", "v", {{"Host", "unknown-1.vabo.x.local"}}, nullptr, false), 404, "NoSuchBucket");
  EXPECT_EQ(Do("PUT", "/k", "v", {{"Host", "known-1.vabo.x.local"}}, nullptr, false)->status, 200);
}

TEST_F(Standin, TakenPortFailsToBind) {
  Options o;
  o.port = server_->Port();
  // Calls Server::Start itself and not the fixture's Start, which would first stop the server that
  // holds the port.
  auto second = Server::Start(std::move(o));
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Text().find("bind"), std::string::npos);
}

// ---- faults ---------------------------------------------------------------------------------------

TEST_F(Standin, StatusFaultForTheNextCallsOfAPattern) {
  FaultSpec f;
  f.method = "PUT";
  f.path = "/flaky*";
  // Two matching requests take the fault, and the third is served. Requests with another method or
  // path neither take it nor count towards the two.
  f.times = 2;
  f.status = 503;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  EXPECT_EQ(Do("PUT", "/other", "x")->status, 200);  // no match
  ExpectError(Do("PUT", "/flaky", "1"), 503, "SlowDown");
  ExpectError(Do("GET", "/flaky"), 404, "NoSuchKey");  // the faulted write had no effect; GET does not match
  ExpectError(Do("PUT", "/flaky", "2"), 503, "SlowDown");
  EXPECT_EQ(Do("PUT", "/flaky", "3")->status, 200);
  EXPECT_EQ(Do("GET", "/flaky")->body, "3");
  EXPECT_TRUE(server_->PendingFaults().empty());
  // The faulted writes are none of the key's.
  const auto writes = server_->Writes("bk-1250000000");
  // Two keys in all: "flaky" with its third attempt and "other" with its single write.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes.at("flaky").puts, 1);
  EXPECT_EQ(writes.at("other").puts, 1);
  EXPECT_TRUE(server_->Writes("no-such-1250000000").empty());
}

TEST_F(Standin, StatusFaultWithBodyOfItsOwn) {
  std::string id = UploadIdOf(Do("POST", "/k?uploads"));
  auto part = Do("PUT", "/k?partNumber=1&uploadId=" + id, "abc");
  ASSERT_TRUE(part);
  FaultSpec f;
  f.method = "POST";
  f.path = "*uploadId=*";
  // A status of 200 with an error document in the body: the case in which a client that looks at
  // the status alone would take a failed completion for a success.
  f.status = 200;
  f.body = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code></Error>";
  ASSERT_TRUE(server_->AddFault(f).has_value());
  auto r = Do("POST", "/k?uploadId=" + id,
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + part->get_header_value("ETag") +
                  "</ETag></Part></CompleteMultipartUpload>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, *f.body);
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 1u);  // the upload was not touched
}

TEST_F(Standin, WrongCrcFault) {
  FaultSpec f;
  // With neither method nor path set, the very next request takes it.
  f.bad_crc = true;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  auto put = Do("PUT", "/k", "payload");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  // The announced checksum is the true one plus 1, so it is certain to differ.
  EXPECT_EQ(put->get_header_value("x-vabo-hash-crc64ecma"), std::to_string(Crc64("payload") + 1));
  // The wrong value replaces the true one. Were both sent, a client might read either.
  EXPECT_EQ(put->get_header_value_count("x-vabo-hash-crc64ecma"), 1u);
  // The object itself is stored and later answers carry the true value.
  auto get = Do("GET", "/k");
  EXPECT_EQ(get->body, "payload");
  EXPECT_EQ(get->get_header_value("x-vabo-hash-crc64ecma"), Crc("payload"));
}

TEST_F(Standin, DropFaultCutsTheAnswer) {
  const std::string data(10000, 'z');
  ASSERT_EQ(Do("PUT", "/k", data)->status, 200);
  FaultSpec f;
  f.method = "GET";
  f.drop = true;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  auto cut = Do("GET", "/k");
  EXPECT_FALSE(cut);  // the body ended before its length
  auto whole = Do("GET", "/k");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, data);

  FaultSpec put_drop;
  put_drop.method = "PUT";
  put_drop.drop = true;
  ASSERT_TRUE(server_->AddFault(put_drop).has_value());
  // The connection ends without a usable answer, so the client cannot tell whether the write took
  // place. The read below shows that it did.
  EXPECT_FALSE(Do("PUT", "/k2", "v"));
  EXPECT_EQ(Do("GET", "/k2")->body, "v");  // served, then the answer was lost
}

TEST_F(Standin, CutFaultsEndTheBodyShortOfTheLengthAnnounced) {
  const std::string data(10000, 'z');
  ASSERT_EQ(Do("PUT", "/k", data)->status, 200);
  // A cut is counted in bytes of the body actually sent: for "bytes=1000-2999" the length
  // announced is 2000 and 100 bytes arrive. A drop without a count ends half way, at 5000 of
  // 10000.
  struct Case {
    const char* what;
    std::optional<uint64_t> cut_after;
    bool drop;
    std::string range;
    std::string announced;
    size_t arrives;
  } cases[] = {
      {"cut_after on a whole read", 1234, false, "", "10000", 1234},
      {"cut_after on a range", 100, false, "bytes=1000-2999", "2000", 100},
      {"cut_after 0", 0, false, "", "10000", 0},
      {"drop: half way", std::nullopt, true, "", "10000", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(server_->AddFault({.method = "GET", .path = "/k", .drop = c.drop, .cut_after = c.cut_after}).has_value());
    httplib::Headers fields;
    if (!c.range.empty()) fields.emplace("Range", c.range);
    auto cut = CountedGet("/k", fields);
    // The announced length stays the full one, and that is how a client can notice the cut.
    EXPECT_FALSE(cut.whole);
    EXPECT_EQ(cut.status, c.range.empty() ? 200 : 206);
    EXPECT_EQ(cut.length, c.announced);
    // All bytes of the object are alike, so the beginning of `data` can stand for the beginning of
    // a range too.
    EXPECT_EQ(cut.body, data.substr(0, c.arrives));
    auto again = CountedGet("/k", fields);  // the fault was used up
    EXPECT_TRUE(again.whole);
    EXPECT_EQ(again.length, c.announced);
    EXPECT_EQ(again.body.size(), std::stoul(c.announced));
  }
  // A count not below the body's length cuts nothing off.
  ASSERT_TRUE(server_->AddFault({.cut_after = 10000}).has_value());
  auto whole = CountedGet("/k");
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.body, data);
}

TEST_F(Standin, RangeTotalFaultMisstatesOnlyTheSizeOfTheWhole) {
  const std::string data = "0123456789abcdefghij";
  ASSERT_EQ(Do("PUT", "/k", data)->status, 200);
  // Changes only the number after the slash in Content-Range. The range, the length and the bytes
  // stay right, so a client can notice it only by comparing totals.
  ASSERT_TRUE(server_->AddFault({.method = "GET", .range_total = 12345}).has_value());
  auto wrong = Do("GET", "/k", "", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 206);
  EXPECT_EQ(wrong->body, "56789");
  EXPECT_EQ(wrong->get_header_value("Content-Range"), "bytes 5-9/12345");
  EXPECT_EQ(wrong->get_header_value("Content-Length"), "5");
  auto right = Do("GET", "/k", "", {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(right);
  EXPECT_EQ(right->get_header_value("Content-Range"), "bytes 5-9/20");
  EXPECT_EQ(right->body, "56789");
}

TEST_F(Standin, HookRunsOnceAfterTheNthMatchingRequestIsAnswered) {
  const std::string first = "part1part2", second = "PART1PART2";
  auto put = Do("PUT", "/k", first);
  ASSERT_TRUE(put);
  // The tag of the first version, sent with the later reads so that a replacement in between is
  // refused instead of mixing the bytes of two versions.
  const std::string etag = put->get_header_value("ETag");
  // Set on the serving thread, read here once its answer has arrived.
  std::atomic<int> calls{0};
  std::atomic<bool> replaced{false};
  auto replace = [&] {
    ++calls;
    // Writes straight into the store and bypasses the faults, so it neither meets nor uses up the
    // fault whose hook is running.
    const auto etag = server_->PutObject("bk-1250000000", "k", second);
    replaced = etag.has_value() && *etag == "\"" + Md5Hex(second) + "\"";
  };
  // Applies to the second GET of the object.
  ASSERT_TRUE(server_->AddFault({.method = "GET", .path = "/k", .skip = 1, .hook = replace}).has_value());
  // Reads of another object, and HEADs, are not counted.
  ASSERT_EQ(Do("PUT", "/other", "x")->status, 200);
  EXPECT_EQ(Do("GET", "/other")->body, "x");
  EXPECT_EQ(Do("HEAD", "/k", "", {{"If-Match", etag}})->status, 200);

  struct Step {
    // Each row is one GET of the same object; a null body marks the one that is refused.
    const char* range;
    int status;
    const char* body;
    int calls_after;
  } steps[] = {
      {"bytes=0-4", 206, "part1", 0},  // the first GET: let pass
      {"bytes=5-9", 206, "part2", 1},  // the second: answered from the old bytes, then replaced
      {"bytes=0-4", 412, nullptr, 1},  // the version the client pinned is gone
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.range);
    auto r = Do("GET", "/k", "", {{"Range", s.range}, {"If-Match", etag}});
    ASSERT_TRUE(r);
    if (s.body) {
      EXPECT_EQ(r->status, s.status);
      EXPECT_EQ(r->body, s.body);
      EXPECT_EQ(r->get_header_value("ETag"), etag);
    } else {
      ExpectError(r, s.status, "PreconditionFailed");
    }
    // `calls` goes from 0 to 1 at the second GET and stays there at the third, so the hook belongs
    // to one request and does not run again.
    EXPECT_EQ(calls, s.calls_after);
  }
  EXPECT_TRUE(replaced);
  auto now = Do("GET", "/k", "", {{"If-Match", "\"" + Md5Hex(second) + "\""}});
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, second);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(server_->PendingFaults().empty());
}

TEST_F(Standin, DelayFaultServesAfterwardsAndStopInterruptsIt) {
  FaultSpec f;
  f.delay_ms = 1;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  auto r = Do("PUT", "/k", "v");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(server_->PendingFaults().empty());

  // A delay far beyond the test's patience: stopping the server must not wait for it.
  f.delay_ms = 600000;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  // Written by the other thread and read after the join, so it need not be atomic. It keeps -1 if
  // the request ends without an answer.
  int slow_status = -1;
  std::thread caller([&] {
    auto r = Do("GET", "/k");
    if (r) slow_status = r->status;
  });
  // Polled until the request has taken the fault and is waiting in it (bounded).
  ASSERT_TRUE(testing_support::PollUntil([&] { return server_->PendingFaults().empty(); }, testing_support::kPatience,
                                        std::chrono::milliseconds(1)));
  server_->Stop();
  caller.join();
  // The interrupted request is still answered, with a 503, before the connection goes away.
  EXPECT_EQ(slow_status, 503);
}

TEST_F(Standin, ControlEndpointDrivesFaults) {
  // Control requests are sent unsigned although the server has credentials configured.
  auto cli = NewClient();
  auto add = cli->Post("/__standin/faults",
                       R"({"faults":[{"method":"GET","path":"/k","status":500,"times":2},{"bad_crc":true,"path":"/x"}]})",
                       "application/json");
  ASSERT_TRUE(add);
  ASSERT_EQ(add->status, 200) << add->body;
  auto pending = cli->Get("/__standin/faults");
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->body.find("\"times\":2"), std::string::npos) << pending->body;
  // Uses the first of the fault's two calls; the DELETE then removes what is left of it.
  ExpectError(Do("GET", "/k"), 500, "InternalError");
  auto clear = cli->Delete("/__standin/faults");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 204);
  ExpectError(Do("GET", "/k"), 404, "NoSuchKey");  // the second call of the fault was cleared

  auto bad = cli->Post("/__standin/faults", "{\"status\":\"x\"}", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("error"), std::string::npos);
  // A fault document with an error in it adds nothing to the list.
  EXPECT_TRUE(server_->PendingFaults().empty());

  // An object whose key has the control path's text is only an object.
  ASSERT_EQ(Do("PUT", "/__standin%2Ffaults", "data")->status, 200);
  EXPECT_EQ(Do("GET", "/__standin%2Ffaults")->body, "data");
  // The four are the two GETs of "/k" and the PUT and GET of the object with the control path's
  // name.
  EXPECT_EQ(server_->RequestCount(), 4u);  // the control requests are not counted
}

// ---- data directory -------------------------------------------------------------------------------

TEST_F(Standin, DataDirectoryKeepsKeysInsideAndPersists) {
  TempDir tmp;
  // Two levels below the temporary directory, so that a key climbing with "../.." would still land
  // inside it, where the checks below can find the file.
  std::string data = tmp.path() + "/x/data";
  Options o;
  o.data_dir = data;
  o.credentials = {cred_};
  Start(o);
  const char* target = "/..%2F..%2Fetc%2Fx";  // the key "../../etc/x"
  ASSERT_EQ(Do("PUT", target, "escaped?")->status, 200);
  // An unfinished upload with a climbing key as well, since parts are stored by another path than
  // whole objects.
  std::string id = UploadIdOf(Do("POST", "/..%2F..%2Fmp?uploads"));
  ASSERT_EQ(Do("PUT", "/..%2F..%2Fmp?partNumber=1&uploadId=" + id, "p")->status, 200);
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), tmp.path()).string();
    // Regular files may lie under the bucket's own directory only, whatever the key says.
    EXPECT_EQ(rel.rfind("x/data/buckets/bk-1250000000/", 0), 0u) << rel;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/etc"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/x/etc"));

  Start(o);  // a new server on the same directory
  auto get = Do("GET", target);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "escaped?");
  EXPECT_EQ(get->get_header_value("x-vabo-hash-crc64ecma"), Crc("escaped?"));
  // The key comes back letter for letter; it was neither normalised nor renamed for the disk.
  Listing l = ReadListing(Do("GET", "/"));
  EXPECT_EQ(l.keys, std::vector<std::string>{"../../etc/x"});
}

// ---- the wire as it arrives: bodies that do not arrive whole, Expect, bare POSTs ---------------

// One exchange over a raw socket: sends `bytes`, optionally half-closes (the peer's body ends
// there), and reads until the server closes or `wait` passes.
std::string RawExchange(int port, const std::string& bytes, bool half_close,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
  // The text returned on failure starts with no status line, so callers that look for one fail and
  // show it.
  int fd = testing_support::DialLoopback(port);
  if (fd < 0) return "connect failed";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Closes the sending direction only: the server sees the end of the data while its answer can
  // still be read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  // One deadline for the whole exchange. The time left is computed again before each poll, so an
  // answer that trickles in cannot extend it.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means that the server closed the connection, a negative value an error such as a reset.
    // Either way, what was read so far is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A signed request head for a raw exchange: the fields given, signed, in this order.
std::string SignedHead(const std::string& method, const std::string& target, httplib::Headers fields,
                       const Credential& cred) {
  // Host goes in before signing, since it must be covered. No length or type is added here: the
  // caller gives exactly the fields it wants on the wire, wrong ones included.
  fields.emplace("Host", kBucketHost);
  SignInto(fields, method, target, cred);
  fields.emplace("Connection", "close");  // so that the exchange ends with the answer
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
  return head + "\r\n";
}

TEST_F(Standin, BodiesThatDoNotArriveWholeAreRefusedAndStoreNothing) {
  const std::string id = UploadIdOf(Do("POST", "/up?uploads", ""));
  ASSERT_FALSE(id.empty());
  struct Case {
    const char* name;
    std::string target;
    httplib::Headers fields;
    std::string body;
    bool half_close;
  };
  // In turn: 5 of 10 bytes, 400 of 1000 for a part, a chunk announcing 9 bytes of which 3 come, a
  // size line that is not hex, and 8 bytes where 3 were announced. The half-close ends the body in
  // the first three; the other two are wrong in what was sent.
  const std::vector<Case> cases = {
      {"Content-Length 10, 5 bytes", "/short", {{"Content-Length", "10"}}, "12345", true},
      {"a part cut mid-body", "/up?partNumber=1&uploadId=" + id, {{"Content-Length", "1000"}}, std::string(400, 'p'),
       true},
      {"chunked body cut off", "/chunked", {{"Transfer-Encoding", "chunked"}}, "5\r\nhello\r\n9\r\nabc", true},
      {"chunked body with a broken size line", "/badchunk", {{"Transfer-Encoding", "chunked"}}, "zz\r\nhello\r\n0\r\n\r\n",
       false},
      {"more bytes than its length", "/long", {{"Content-Length", "3"}}, "abcdefgh", false},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(server_->Port(), SignedHead("PUT", c.target, c.fields, cred_) + c.body, c.half_close);
    // Either a 400 IncompleteBody reaches the peer, or the connection is dropped: never a 200.
    EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << c.name << "\n" << answer;
    // An empty answer means that the connection was dropped, which is accepted. If there is an
    // answer it must be the 400.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << c.name << "\n" << answer;
      EXPECT_NE(answer.find("<Code>IncompleteBody</Code>"), std::string::npos) << c.name << "\n" << answer;
    }
  }
  for (const char* key : {"/short", "/chunked", "/badchunk", "/long"}) {
    auto r = Do("HEAD", key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << key;
  }
  auto parts = Do("GET", "/up?uploadId=" + id);
  ASSERT_TRUE(parts);
  auto d = Parse(parts->body);
  // The cut part must not be listed, or a client resuming the upload would count it as sent.
  EXPECT_FALSE(d->Root().child("Part")) << parts->body;
  // The same kind of request, sent whole, is stored.
  std::string whole = RawExchange(server_->Port(), SignedHead("PUT", "/short", {{"Content-Length", "5"}}, cred_) + "12345",
                                  true);
  EXPECT_EQ(whole.rfind("HTTP/1.1 200", 0), 0u) << whole;
  EXPECT_EQ(Do("GET", "/short")->body, "12345");
}

// Two writes under one status fault, one still sending its body when the other arrives whole:
// one is answered the fault, and the other is stored with every byte it sent.
TEST_F(Standin, AWriteThatReadItsBodyForAFaultTakesThatFault) {
  // Applies once, while two matching writes are under way.
  FaultSpec f;
  f.method = "PUT";
  f.path = "/race*";
  f.status = 500;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  int fd = testing_support::DialLoopback(server_->Port());
  ASSERT_GE(fd, 0);
  const std::string head = SignedHead("PUT", "/race-slow", {{"Content-Length", "10"}}, cred_);
  // The whole head and half of the body; the server then waits for the other five bytes.
  ASSERT_GT(::send(fd, (head + "12345").data(), head.size() + 5, MSG_NOSIGNAL), 0);
  // Gives the server time to be reading this body before the second write arrives. The pause after
  // the second write, in turn, lets it finish before the rest of the slow body is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int whole = 0;
  std::thread other([&] {
    if (auto r = Do("PUT", "/race-whole", "whole")) whole = r->status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_GT(::send(fd, "67890", 5, MSG_NOSIGNAL), 0);
  std::string answer;
  // Reads until the server closes, which it does after the answer because the head asked for it,
  // or until five seconds pass without data.
  for (char buf[4096];;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  other.join();
  // The status follows the nine characters of "HTTP/1.1 "; without a status line it is 0, which
  // fails the comparison.
  const int slow = answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  // Compared as a multiset because either write may take the fault; what must hold is that exactly
  // one does.
  EXPECT_EQ(std::multiset<int>({slow, whole}), std::multiset<int>({200, 500})) << answer;
  const std::map<std::string, std::string> sent = {{"race-slow", "1234567890"}, {"race-whole", "whole"}};
  EXPECT_EQ(server_->Writes("bk-1250000000").size(), 1u);
  for (const auto& [key, w] : server_->Writes("bk-1250000000")) {
    // The loop sees the one stored key, and its bytes are compared with what that very client
    // sent. A buffer shared or mixed up between the two writes would show here.
    EXPECT_EQ(w.puts, 1) << key;
    EXPECT_EQ(server_->ObjectBytes("bk-1250000000", key), sent.at(key)) << key << " stored other bytes than it sent";
  }
}

TEST_F(Standin, ABodyThatStallsTimesOutAndStoresNothing) {
  Options o;
  o.credentials = {cred_};
  // Well below the five seconds for which RawExchange waits, so the refusal arrives while the
  // client is still listening.
  o.read_timeout = std::chrono::milliseconds(300);
  Start(std::move(o));
  // No half-close: the connection stays open and silent, so only the server's time-out can end the
  // wait. That gives RequestTimeout where a body that visibly ended gives IncompleteBody.
  std::string answer = RawExchange(server_->Port(), SignedHead("PUT", "/slow", {{"Content-Length", "10"}}, cred_) + "12345",
                                   false);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
  EXPECT_NE(answer.find("<Code>RequestTimeout</Code>"), std::string::npos) << answer;
  EXPECT_EQ(Do("HEAD", "/slow")->status, 404);
}

TEST_F(Standin, ExpectContinueInAnyCaseAndBodilessRequests) {
  // The interim answer comes before the body is sent, whatever the letter case of the field.
  for (const char* expect : {"100-continue", "100-Continue", "100-CONTINUE"}) {
    int fd = testing_support::DialLoopback(server_->Port());
    ASSERT_GE(fd, 0);
    // Expect is not among the signed fields, so its spelling does not affect the signature.
    std::string head = SignedHead("PUT", "/expect", {{"Content-Length", "4"}, {"Expect", expect}}, cred_);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << expect;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // The buffer must hold the interim answer with its blank line before any of the body has been
    // sent.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << expect;
    // Sent only now; the final answer comes as a second response on the same connection.
    ASSERT_EQ(::send(fd, "body", 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u) << expect;
    ::close(fd);
  }
  EXPECT_EQ(Do("GET", "/expect")->body, "body");

  // A refused request with Expect gets its final answer without being asked for the body.
  std::string refused = RawExchange(
      server_->Port(), SignedHead("PUT", "/expect", {{"Content-Length", "4"}, {"Expect", "100-Continue"}},
                                  Credential{"AKIDtest", "not-the-key"}),
      false, std::chrono::milliseconds(2000));
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;

  // A POST with neither Content-Length nor chunked coding has no body: answered at once.
  auto started = std::chrono::steady_clock::now();
  // The exchange may last 20 seconds but must end within 5. A server waiting for a body would thus
  // be caught by the time taken and not by an unfinished test.
  std::string init = RawExchange(server_->Port(), SignedHead("POST", "/bare?uploads", {}, cred_), false,
                                 std::chrono::milliseconds(20000));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(init.rfind("HTTP/1.1 200", 0), 0u) << init;
  EXPECT_NE(init.find("<UploadId>"), std::string::npos) << init;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the answer waited for a body that never comes";
}

TEST_F(Standin, SignatureMustCoverTheFieldsTheSchemeRequires) {
  // Sends all the fields but signs only those not named in `unsigned_fields`, which are given in
  // lower case. The signature is correct for what it covers, so a refusal is due to the missing
  // coverage.
  auto send = [&](const std::string& method, const std::string& target, httplib::Headers fields,
                  const std::set<std::string>& unsigned_fields, const std::string& body) {
    httplib::Headers to_sign;
    for (const auto& [k, v] : fields) {
      if (!unsigned_fields.count(LowerCase(k))) to_sign.emplace(k, v);
    }
    if (!unsigned_fields.count("host")) to_sign.emplace("Host", kBucketHost);
    SignInto(to_sign, method, target, cred_);
    fields.emplace("Host", kBucketHost);
    // Just the Authorization value is taken over from the signed subset; the fields themselves go
    // out in full.
    fields.emplace("Authorization", to_sign.find("Authorization")->second);
    fields.emplace("Connection", "close");
    std::string head = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : fields) head += k + ": " + v + "\r\n";
    return RawExchange(server_->Port(), head + "\r\n" + body, false, std::chrono::milliseconds(3000));
  };
  const httplib::Headers put = {{"Content-Length", "5"}, {"Content-Type", "text/plain"}, {"x-vabo-meta-a", "1"}};
  struct Case {
    const char* name;
    std::set<std::string> left_out;
  };
  // Each case leaves out one field that has to be signed, and the first leaves out all of them,
  // which gives an empty field list.
  const std::vector<Case> refused = {
      {"empty signed-header list", {"host", "content-length", "content-type", "x-vabo-meta-a"}},
      {"host not signed", {"host"}},
      {"content type not signed", {"content-type"}},
      {"content length not signed", {"content-length"}},
      {"an x-vabo- field not signed", {"x-vabo-meta-a"}},
  };
  for (const auto& c : refused) {
    std::string answer = send("PUT", "/fields", put, c.left_out, "hello");
    EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << c.name << "\n" << answer;
  }
  EXPECT_EQ(Do("HEAD", "/fields")->status, 404);
  // The same request with everything covered is stored, so the cases above failed for no other
  // reason.
  std::string ok = send("PUT", "/fields", put, {}, "hello");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
}

TEST_F(Standin, SessionTokensMustBeTheOnesIssued) {
  Options o;
  // The third member is the session token issued with the key, so requests under this id must
  // carry it.
  const Credential temporary{"AKIDtemp", "temp-key", "issued-token"};
  o.credentials = {cred_, temporary};
  Start(std::move(o));
  struct Case {
    const char* name;
    const Credential* cred;
    std::optional<std::string> token;
    int status;
  };
  const std::vector<Case> cases = {
      {"temporary credentials with their token", &temporary, "issued-token", 200},
      {"temporary credentials with a bogus token", &temporary, "bogus-token", 403},
      {"temporary credentials without a token", &temporary, std::nullopt, 403},
      {"permanent credentials with a token", &cred_, "issued-token", 403},
      {"permanent credentials without a token", &cred_, std::nullopt, 200},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    // An x-vabo- field, so Prepare signs it like the others. The signature is valid in every case,
    // and the refusals come from the token, as the code checked below shows.
    if (c.token) h.emplace("x-vabo-security-token", *c.token);
    auto r = Do("PUT", "/t", "v", h, c.cred);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << "\n" << r->body;
    if (c.status == 403) {
      EXPECT_NE(r->body.find("<Code>InvalidToken</Code>"), std::string::npos) << c.name;
    }
  }
}

TEST_F(Standin, AFaultIsNeverAnsweredToARequestTheServiceRefuses) {
  FaultSpec f;
  f.method = "PUT";
  f.status = 503;
  ASSERT_TRUE(server_->AddFault(f).has_value());
  Credential wrong{"AKIDtest", "not-the-key"};
  auto bad = Do("PUT", "/faulted", "v", {}, &wrong);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  // Still pending: the request with the bad signature was refused before the fault was looked at.
  ASSERT_EQ(server_->PendingFaults().size(), 1u);
  // A short body under a fault is refused as such, too.
  std::string cut = RawExchange(server_->Port(), SignedHead("PUT", "/faulted", {{"Content-Length", "10"}}, cred_) + "12",
                                true);
  // A 400 or a dropped connection would do, but not the fault's status, which would tell the
  // client to repeat a request that never arrived whole.
  EXPECT_EQ(cut.find("HTTP/1.1 503"), std::string::npos) << cut;
  ASSERT_EQ(server_->PendingFaults().size(), 1u);
  auto good = Do("PUT", "/faulted", "v");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 503);
  EXPECT_TRUE(server_->PendingFaults().empty());
}

TEST_F(Standin, CompletionDocumentDigestIsChecked) {
  const std::string id = UploadIdOf(Do("POST", "/md5?uploads", ""));
  auto part = Do("PUT", "/md5?partNumber=1&uploadId=" + id, "data");
  ASSERT_EQ(part->status, 200);
  const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                          part->get_header_value("ETag") + "</ETag></Part></CompleteMultipartUpload>";
  auto b64 = [](const std::string& raw) {
    // Four characters for each three bytes begun: a 16-byte MD5 gives 24. EVP_EncodeBlock also
    // writes a NUL after them, which falls on the string's own terminator.
    std::string out(4 * ((raw.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                    static_cast<int>(raw.size()));
    return out;
  };
  auto raw_md5 = [](const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  };
  // The digest of the document with one more space: valid in form but not of the bytes sent.
  ExpectError(Do("POST", "/md5?uploadId=" + id, doc, {{"Content-MD5", b64(raw_md5(doc + " "))}}), 400, "BadDigest");
  // The refused completion left the upload as it was, so the same document with the right digest
  // can complete it.
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 1u);
  auto done = Do("POST", "/md5?uploadId=" + id, doc, {{"Content-MD5", b64(raw_md5(doc))}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(Do("GET", "/md5")->body, "data");
}

TEST_F(Standin, AFaultIsNeverAnsweredToAMalformedCompletion) {
  const std::string id = UploadIdOf(Do("POST", "/faulted?uploads", ""));
  auto first = Do("PUT", "/faulted?partNumber=1&uploadId=" + id, "one");
  auto second = Do("PUT", "/faulted?partNumber=2&uploadId=" + id, "two");
  ASSERT_TRUE(first && second);
  auto part = [](int n, const std::string& etag) {
    return "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  };
  const std::string e1 = first->get_header_value("ETag"), e2 = second->get_header_value("ETag");
  const std::string good = "<CompleteMultipartUpload>" + part(1, e1) + part(2, e2) + "</CompleteMultipartUpload>";
  // `target` carries the upload id, so that the last case can name an upload that does not exist.
  struct Case {
    const char* name;
    std::string target, body;
    httplib::Headers extra;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"digest of another document", "/faulted?uploadId=" + id, good, {{"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="}},
       400, "BadDigest"},
      {"not a completion document", "/faulted?uploadId=" + id, "<CompleteMultipartUpload>", {}, 400, "MalformedXML"},
      {"parts out of order", "/faulted?uploadId=" + id,
       "<CompleteMultipartUpload>" + part(2, e2) + part(1, e1) + "</CompleteMultipartUpload>", {}, 400,
       "InvalidPartOrder"},
      {"a part that was never sent", "/faulted?uploadId=" + id,
       "<CompleteMultipartUpload>" + part(1, e1) + part(3, e2) + "</CompleteMultipartUpload>", {}, 400, "InvalidPart"},
      {"an upload that does not exist", "/faulted?uploadId=0123", good, {}, 404, "NoSuchUpload"},
  };
  struct Kind {
    const char* name;
    FaultSpec fault;
  };
  FaultSpec status_fault, reset_fault;
  status_fault.method = reset_fault.method = "POST";
  // The pattern covers the query as well and matches the unknown upload too, so every refused
  // request below could have taken the fault.
  status_fault.path = reset_fault.path = "/faulted?uploadId=*";
  status_fault.status = 503;
  reset_fault.reset = true;
  for (const Kind& kind : {Kind{"status fault", status_fault}, Kind{"reset fault", reset_fault}}) {
    // Removes the fault left over from the round before: the refused requests never use it up, and
    // a second one would upset the counts.
    server_->ClearFaults();
    ASSERT_TRUE(server_->AddFault(kind.fault).has_value());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      ExpectError(Do("POST", c.target, c.body, c.extra), c.status, c.code);
      EXPECT_EQ(server_->PendingFaults().size(), 1u);
    }
  }
  // A well-formed completion meets the fault, which completes nothing; the next one completes.
  auto reset = Do("POST", "/faulted?uploadId=" + id, good);
  // The fault still pending is the one from the last round, the reset: the connection ends without
  // any answer.
  EXPECT_FALSE(reset) << "a reset fault answers nothing";
  EXPECT_TRUE(server_->PendingFaults().empty());
  // The reset request was complete and valid, yet it must not have been carried out, or the next
  // completion would find no upload.
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 1u);
  auto done = Do("POST", "/faulted?uploadId=" + id, good);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(Do("GET", "/faulted")->body, "onetwo");
}

TEST_F(Standin, SwitchesForWhatRealServersDo) {
  Options o;
  o.credentials = {cred_};
  o.omit_next_marker = true;
  o.ignore_range = true;
  o.head_content_md5 = true;
  Start(std::move(o));
  ASSERT_EQ(Do("PUT", "/a", "0123456789")->status, 200);
  ASSERT_EQ(Do("PUT", "/b", "b")->status, 200);

  // Two objects and a page of one, so the listing is truncated. Without NextMarker a client has to
  // continue from the last key it received.
  auto page = Do("GET", "/?max-keys=1");
  ASSERT_TRUE(page);
  auto d = Parse(page->body);
  EXPECT_EQ(d->Text("IsTruncated"), "true") << page->body;
  EXPECT_FALSE(d->Root().child("NextMarker")) << page->body;

  auto ranged = Do("GET", "/a", "", {{"Range", "bytes=2-4"}});
  ASSERT_TRUE(ranged);
  // A plain 200 with all ten bytes although three were asked for, so a client must look at the
  // status before it writes the body at an offset.
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, "0123456789");

  auto head = Do("HEAD", "/a");
  ASSERT_TRUE(head);
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest("0123456789", 10, md5, &n, EVP_md5(), nullptr);
  // Base64 of a 16-byte digest is 24 characters with the padding.
  std::string b64(24, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md5, static_cast<int>(n));
  EXPECT_EQ(head->get_header_value("Content-MD5"), b64);

  // Off by default: the next marker is there, ranges are served, HEAD carries no digest.
  Options plain;
  plain.credentials = {cred_};
  Start(std::move(plain));
  ASSERT_EQ(Do("PUT", "/a", "0123456789")->status, 200);
  ASSERT_EQ(Do("PUT", "/b", "b")->status, 200);
  EXPECT_TRUE(Parse(Do("GET", "/?max-keys=1")->body)->Root().child("NextMarker"));
  EXPECT_EQ(Do("GET", "/a", "", {{"Range", "bytes=2-4"}})->status, 206);
  EXPECT_FALSE(Do("HEAD", "/a")->has_header("Content-MD5"));
}

TEST_F(Standin, UnfinishedUploadsSurviveARestartWithADataDirectory) {
  TempDir tmp;
  Options o;
  o.credentials = {cred_};
  o.data_dir = tmp.path() + "/data";
  Start(o);
  // The type is given when the upload starts, and completion does not repeat it. It has to survive
  // both restarts to appear on the finished object.
  const std::string id = UploadIdOf(Do("POST", "/resume?uploads", "", {{"Content-Type", "text/csv"}}));
  auto p1 = Do("PUT", "/resume?partNumber=1&uploadId=" + id, "first,");
  ASSERT_EQ(p1->status, 200);

  Start(o);  // a new server on the same directory
  auto listed = Do("GET", "/resume?uploadId=" + id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto d = Parse(listed->body);
  ASSERT_TRUE(d->Root().child("Part")) << listed->body;
  // The tag has to be the same after the restart, because a client that resumes completes with the
  // tags it was given before.
  EXPECT_EQ(std::string(d->Root().child("Part").child_value("ETag")), p1->get_header_value("ETag"));
  auto p2 = Do("PUT", "/resume?partNumber=2&uploadId=" + id, "second");
  ASSERT_EQ(p2->status, 200);
  const std::string doc = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + p1->get_header_value("ETag") +
                          "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" + p2->get_header_value("ETag") +
                          "</ETag></Part></CompleteMultipartUpload>";
  auto done = Do("POST", "/resume?uploadId=" + id, doc);
  ASSERT_EQ(done->status, 200) << done->body;
  // Part 1 was stored by the first server and part 2 by the second, so the joined checksum relies
  // on what was kept on disk for part 1.
  EXPECT_EQ(done->get_header_value("x-vabo-hash-crc64ecma"), Crc("first,second"));

  Start(o);  // the completed object, made of the part files, survives too
  auto got = Do("GET", "/resume");
  EXPECT_EQ(got->body, "first,second");
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/csv");
  EXPECT_EQ(got->get_header_value("x-vabo-hash-crc64ecma"), Crc("first,second"));
  EXPECT_EQ(server_->UploadCount("bk-1250000000"), 0u);
}

// ---- as a new user tries it: curl on the command line -------------------------------------------

// Runs curl with `args` (no shell) and returns the status and total time it printed for "-w".
struct CurlRun {
  int status = 0;
  double seconds = 0;
};
std::optional<CurlRun> Curl(std::vector<std::string> args) {
  // Loopback only: a proxy from the environment must not carry the request away.
  args.insert(args.begin(), {"-s", "-S", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{time_total}"});
  auto child = testing_support::ChildProcess::Start({"curl", std::move(args)});
  if (!child) {
    ADD_FAILURE() << "curl: " << child.error();
    return std::nullopt;
  }
  std::optional<int> code = (*child)->Wait();
  // Compares the optional itself: an exit code other than 0 and no exit code at all both end up
  // here, the latter shown as -1.
  if (code != 0) {
    ADD_FAILURE() << "curl ended with " << code.value_or(-1) << ": " << (*child)->Err();
    return std::nullopt;
  }
  CurlRun run;
  // Both numbers must be read, or the run would be judged by the defaults of CurlRun.
  if (std::sscanf((*child)->Out().c_str(), "%d %lf", &run.status, &run.seconds) != 2) {
    ADD_FAILURE() << "curl printed " << (*child)->Out();
    return std::nullopt;
  }
  return run;
}

TEST_F(Standin, CurlUploadWithExpectAndBareInitiateAnswerPromptly) {
  Options o;  // no credentials: curl sends unsigned requests
  Start(std::move(o));
  TempDir tmp;
  const std::string file = tmp.path() + "/five-mib";
  std::string data(5 << 20, '\0');
  // Varying content, so that missing, repeated or moved bytes change the checksum compared at the
  // end.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  {
    // The braces close the file before curl opens it, so all of the data has been written out.
    std::ofstream out(file, std::ios::binary);
    out << data;
  }
  // The host is an IP address and no default bucket is set, so the bucket is the first path
  // segment, "bk-1".
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/bk-1";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"upload with a capitalised Expect", {"-H", "Expect: 100-Continue", "-T", file, base + "/five"}},
      {"upload with curl's own Expect", {"-T", file, base + "/five"}},
      {"initiate without a body", {"-X", "POST", base + "/key?uploads"}},
  };
  for (const auto& c : cases) {
    // curl is told to wait a minute for an interim answer that does not come (its own wait is
    // a second), as long as the stand-in's read time-out, which a server that waits for a body
    // without a length would wait out. Each answers in about 50 ms in the sanitized build and in
    // a few seconds on a machine loaded many times over, so either wait shows beyond doubt.
    std::vector<std::string> args = {"--expect100-timeout", "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = Curl(std::move(args));
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->status, 200) << c.name;
    // Far above a normal answer and far below the minute that either kind of waiting would take.
    EXPECT_LT(run->seconds, 15.0) << c.name;
  }
  auto head = Do("HEAD", "/bk-1/five", "", {{"Host", "127.0.0.1"}}, nullptr, false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(data.size()));
  // The object was uploaded twice; the checksum shows that the bytes arrived whole whichever way
  // the Expect field was written.
  EXPECT_EQ(head->get_header_value("x-vabo-hash-crc64ecma"), Crc(data));
}


// ---- the journal ------------------------------------------------------------------------------

std::string Base64Of(const std::string& raw) {
  // The size is rounded up to whole groups of three bytes, so the encoder always has room for the
  // padding. The resize then sets the length it reports, which leaves an empty input empty.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The raw bytes of the digest, for Base64Of; encoding the hex text of Md5Hex would give another
// value.
std::string Md5Raw(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

TEST_F(Standin, JournalJudgesSignaturesOfEveryRequest) {
  // The journal keeps the parameters in the order sent, "acl" before "a", although signing sorts
  // them. "acl=" has an empty value, and "b%20c" is decoded to "b c".
  ASSERT_EQ(Do("PUT", "/k?acl=&a=b%20c", "v")->status, 200);
  ExpectError(Do("GET", "/k", "", {}, nullptr, false), 403, "AccessDenied");
  // Signed for one object, sent for another: tampered on the way.
  httplib::Headers h{{"Host", kBucketHost}};
  SignInto(h, "GET", "/k", cred_);
  ExpectError(NewClient()->Get("/other", h), 403, "SignatureDoesNotMatch");

  const auto j = server_->Journal();
  // Refused requests are recorded like served ones, each with the verdict on its signature.
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].method, "PUT");
  EXPECT_EQ(j[0].target, "/k?acl=&a=b%20c");
  EXPECT_EQ(j[0].path, "/k");
  EXPECT_EQ(j[0].query, (std::vector<std::pair<std::string, std::string>>{{"acl", ""}, {"a", "b c"}}));
  EXPECT_EQ(j[0].body, "v");
  EXPECT_EQ(j[0].body_length, 1u);
  EXPECT_EQ(j[0].Header("content-length"), "1");
  EXPECT_EQ(j[0].signature, "ok");
  EXPECT_EQ(j[0].status, 200);
  EXPECT_EQ(j[1].signature, "unsigned");
  EXPECT_EQ(j[1].status, 403);
  EXPECT_EQ(j[2].signature, "SignatureDoesNotMatch");
  // The path is the one that arrived and not the one that was signed, so the entry shows what the
  // request really asked for.
  EXPECT_EQ(j[2].path, "/other");

  server_->ClearJournal();
  EXPECT_TRUE(server_->Journal().empty());
}

TEST_F(Standin, JournalChecksContentMd5AgainstTheBody) {
  const std::string doc = "<CORSConfiguration></CORSConfiguration>";
  // A bucket write takes a document the stand-in does not keep; the verdict is its own.
  ASSERT_EQ(Do("PUT", "/?cors", doc, {{"Content-MD5", Base64Of(Md5Raw(doc))}})->status, 200);
  // A wrong digest is answered 200 here, unlike on an object upload. A test that wants to know
  // whether a client sends the right digest has to read the journal, not the status.
  ASSERT_EQ(Do("PUT", "/?cors", doc, {{"Content-MD5", Base64Of(Md5Raw("another document"))}})->status, 200);
  ASSERT_EQ(Do("PUT", "/?cors", doc, {{"Content-MD5", "not base64!"}})->status, 200);
  ASSERT_EQ(Do("PUT", "/?cors", doc)->status, 200);
  const auto j = server_->Journal();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0].content_md5, "ok");
  EXPECT_EQ(j[1].content_md5, "mismatch");
  EXPECT_EQ(j[2].content_md5, "invalid");
  EXPECT_EQ(j[3].content_md5, "absent");
  // The verdict on the digest stands apart from the one on the signature: all four requests are
  // signed correctly, and the body is kept whatever the digest says.
  for (const auto& e : j) {
    EXPECT_EQ(e.body, doc);
    EXPECT_EQ(e.signature, "ok");
  }
}

TEST_F(Standin, ScriptedAnswerWithFieldsAndABodyInTimedWrites) {
  FaultSpec f;
  f.method = "POST";
  // The pattern goes on into the query, so it catches the append calls of this object and not
  // other POSTs to it.
  f.path = "/k?append*";
  f.status = 200;
  // Two halves of different letters, one for each timed write, so that a swapped or repeated half
  // would change the body.
  f.body = std::string(1000, 'a') + std::string(1000, 'b');
  f.headers = {{"x-vabo-next-append-position", "7"}};
  f.writes = 2;
  f.write_gap_ms = 50;
  ASSERT_TRUE(server_->AddFault(f));
  auto r = Do("POST", "/k?append&position=0", "1234567");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("x-vabo-next-append-position"), "7");
  EXPECT_EQ(r->body, *f.body);
  // The length covers both writes; the pause between them does not turn the answer into a chunked
  // one.
  EXPECT_EQ(r->get_header_value("Content-Length"), "2000");

  // The same script through the control endpoint's JSON form.
  auto parsed = ParseFaults(
      R"({"status": 200, "body": "xy", "headers": {"x-vabo-next-append-position": "9"}, "writes": 2, "write_gap_ms": 50})");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].headers, (std::vector<std::pair<std::string, std::string>>{{"x-vabo-next-append-position", "9"}}));
  EXPECT_EQ((*parsed)[0].writes, 2);
  EXPECT_EQ((*parsed)[0].write_gap_ms, 50);
  ASSERT_TRUE(server_->AddFault((*parsed)[0]));
  auto r2 = Do("GET", "/any");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "xy");
  EXPECT_EQ(r2->get_header_value("x-vabo-next-append-position"), "9");
  // Both faults have been used up by now, and the document still names its list.
  EXPECT_NE(FaultsToJson(server_->PendingFaults()).find("faults"), std::string::npos);
}

TEST_F(Standin, OneListenerPerBaseUrlSharesTheJournal) {
  Options o;
  o.credentials = {cred_};
  o.listeners = {"batch", "fetch"};
  Start(std::move(o));
  ASSERT_FALSE(server_->Endpoint("batch").empty());
  EXPECT_NE(server_->Endpoint("batch"), server_->Endpoint());
  EXPECT_NE(server_->Endpoint("batch"), server_->Endpoint("fetch"));
  EXPECT_EQ(server_->Endpoint("other"), "");
  const std::string base = server_->Endpoint("batch");
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  httplib::Client batch("127.0.0.1", port);
  httplib::Headers h{{"Host", kBucketHost}};
  SignInto(h, "GET", "/jobs", cred_);
  auto r = batch.Get("/jobs", h);
  ASSERT_TRUE(r);
  // Sent through the main listener, so the journal below has one entry from each, in the order
  // answered: "batch" first, then the main listener with the empty name.
  ASSERT_EQ(Do("GET", "/k")->status, 404);
  const auto j = server_->Journal();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].listener, "batch");
  EXPECT_EQ(j[0].path, "/jobs");
  EXPECT_EQ(j[0].signature, "ok");
  EXPECT_EQ(j[1].listener, "");
}

// Works on an entry made by hand, without a server, to put a credential in each place where one
// can appear: a parameter, a field known by its name, and the text of an ordinary field.
TEST(JournalLineTest, MasksCredentialsAndWritesNoBody) {
  JournalEntry e;
  e.method = "GET";
  e.target = "/d?password=hunter2&sign=s1&x=1";
  e.path = "/d";
  e.query = {{"password", "hunter2"}, {"sign", "s1"}, {"x", "1"}};
  e.headers = {{"Authorization", "q-sign-algorithm=sha1&q-ak=AK&q-signature=abc"},
               {"x-vabo-security-token", "tok-123"},
               {"X-Note", "holds the-secret-key inside"}};
  e.body = "body with the-secret-key";
  e.body_length = 24;
  e.signature = "ok";
  e.content_md5 = "absent";
  e.status = 200;
  const std::string line = JournalLine(e, {"the-secret-key", "tok-123"});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The search covers the entire line, so a value masked in the fields but still present in the
  // target or the query list would be found. "body with" shows that the body is not written at
  // all.
  for (const char* hidden : {"hunter2", "s1", "abc", "tok-123", "the-secret-key", "body with"})
    EXPECT_EQ(line.find(hidden), std::string::npos) << hidden << " in " << line;
  // Names stay readable and the harmless "x=1" is kept, so the line still tells which request it
  // was.
  EXPECT_NE(line.find(R"("target":"/d?password=***&sign=***&x=1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(["Authorization","***"])"), std::string::npos) << line;
  // The length is written in place of the body: 24 bytes for the text set above.
  EXPECT_NE(line.find(R"("body_length":24)"), std::string::npos) << line;
}

}  // namespace
}  // namespace testing_vabo
