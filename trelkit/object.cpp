/*
 * Turns calls for listing, reading, inspecting, storing and deleting objects into requests for the
 * client, and reads the bucket listing back from XML. The object operations check the key first;
 * then each operation wraps the caller's options in an encoder and passes a sendOptions to the
 * client's doRetry. Put takes another path: it settles the body's length, then calls sendUpload,
 * which plans how a body may be sent again. Encoders keep plain pointers to the options, and the
 * request points to the encoder, so both must stay alive until the call returns. The key checks,
 * length helpers and sendUpload have external linkage, so other operations can share them.
 */
#include "trelkit/object.h"

#include <algorithm>
#include <charconv>

#include "trelkit/encoding.h"
#include <pugixml.hpp>

#include "trelkit/xml_util.h"

namespace trelkit {
namespace {

// Zero stands for "not set" and adds nothing. Where a zero must really be sent, as with the
// Content-Length of an empty body, the caller has to write it without this helper.
void AddInt(fennic::Headers& out, std::string_view name, int64_t v) {
  if (v != 0) AddHeaderField(out, name, std::to_string(v), true);
}

// Shared by get, head, delete and put, so the header names stay the same among them. Nothing here
// checks that the three values belong together.
void AddCustomerKey(fennic::Headers& out, const std::string& algo, const std::string& key, const std::string& md5) {
  AddHeaderField(out, "x-vabo-server-side-encryption-customer-algorithm", algo, true);
  AddHeaderField(out, "x-vabo-server-side-encryption-customer-key", key, true);
  AddHeaderField(out, "x-vabo-server-side-encryption-customer-key-MD5", md5, true);
}

// An unset optional adds nothing, so callers can pass their option through without testing it.
void AddSet(fennic::Headers& out, const std::optional<fennic::Headers>& set) {
  if (set) AddHeaderSet(out, *set);
}

// One object serves as both query and header encoder of a listing. It does not own the options,
// and a null pointer means a listing without any.
class BucketGetEncoder final : public QueryOptions, public HeaderOptions {
 public:
  explicit BucketGetEncoder(const BucketGetOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddQueryField(out, "prefix", o_->Prefix, true);
    AddQueryField(out, "delimiter", o_->Delimiter, true);
    AddQueryField(out, "encoding-type", o_->EncodingType, true);
    AddQueryField(out, "marker", o_->Marker, true);
    // A MaxKeys of 0 leaves the parameter out, so the page size is up to the service.
    if (o_->MaxKeys != 0) AddQueryField(out, "max-keys", std::to_string(o_->MaxKeys), true);
    return cx_common::Ok();
  }
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ != nullptr) AddSet(out, o_->XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const BucketGetOptions* o_;
};

}  // namespace

// When the element is missing, out is left untouched. A new record thus keeps an empty optional,
// which tells "no owner given" from an owner whose fields are empty.
void DecodeOwner(const pugi::xml_node& parent, const char* name, std::optional<Owner>& out) {
  const pugi::xml_node n = parent.child(name);
  if (n) out = Owner{xml::Text(n, "uin"), xml::Text(n, "ID"), xml::Text(n, "DisplayName")};
}

// Reads one entry into the record that also describes parts, hence PartNumber. It stops at the
// first number that cannot be read, and the fields after it keep their old values.
cx_common::Status DecodeObjectEntry(const pugi::xml_node& n, Object& o) {
  o.Key = xml::Text(n, "Key");
  o.ETag = xml::Text(n, "ETag");
  if (auto st = xml::Int(n, "Size", o.Size); !st) return st;
  if (auto st = xml::Int(n, "PartNumber", o.PartNumber); !st) return st;
  o.LastModified = xml::Text(n, "LastModified");
  o.StorageClass = xml::Text(n, "StorageClass");
  DecodeOwner(n, "Owner", o.Owner);
  o.VersionId = xml::Text(n, "VersionId");
  o.StorageTier = xml::Text(n, "StorageTier");
  o.RestoreStatus = xml::Text(n, "RestoreStatus");
  return cx_common::Ok();
}

// Writes straight into r as it goes, so after an error r may be half filled and must not be used.
// Entries are appended without clearing the lists first, so r should start out empty.
cx_common::Status DecodeBucketGetResult(std::string_view body, BucketGetResult& r) {
  pugi::xml_document doc;
  if (auto st = xml::Parse(body, "ListBucketResult", doc); !st) return st;
  const pugi::xml_node root = doc.document_element();
  r.Name = xml::Text(root, "Name");
  r.Prefix = xml::Text(root, "Prefix");
  r.Marker = xml::Text(root, "Marker");
  r.NextMarker = xml::Text(root, "NextMarker");
  r.Delimiter = xml::Text(root, "Delimiter");
  r.EncodingType = xml::Text(root, "EncodingType");
  if (auto st = xml::Int(root, "MaxKeys", r.MaxKeys); !st) return st;
  if (auto st = xml::Bool(root, "IsTruncated", r.IsTruncated); !st) return st;
  // Steps from one "Contents" to the next by name, so other elements in between are skipped and
  // the document's order is kept. The Object is new in each round; otherwise an entry without an
  // owner would show the one before it.
  for (pugi::xml_node n = root.child("Contents"); n; n = n.next_sibling("Contents")) {
    Object o;
    if (auto st = DecodeObjectEntry(n, o); !st) return st;
    r.Contents.push_back(std::move(o));
  }
  for (pugi::xml_node n = root.child("CommonPrefixes"); n; n = n.next_sibling("CommonPrefixes"))
    r.CommonPrefixes.push_back(xml::Text(n, "Prefix"));
  return cx_common::Ok();
}

namespace {

// Lets the client hand an answer's body to DecodeBucketGetResult. It holds a reference to the
// caller's result, which has to outlive the request.
class BucketGetDecoder final : public XmlResult {
 public:
  explicit BucketGetDecoder(BucketGetResult& r) : r_(r) {}
  cx_common::Status UnmarshalXml(std::string_view body) override { return DecodeBucketGetResult(body, r_); }

 private:
  BucketGetResult& r_;
};

}  // namespace

// The version is not among these fields: VersionURI has already put it into the URI.
cx_common::Status ObjectGetEncoder::EncodeQuery(QueryValues& out) const {
  if (o_ == nullptr) return cx_common::Ok();
  AddQueryField(out, "response-content-type", o_->ResponseContentType, true);
  AddQueryField(out, "response-content-language", o_->ResponseContentLanguage, true);
  AddQueryField(out, "response-expires", o_->ResponseExpires, true);
  AddQueryField(out, "response-cache-control", o_->ResponseCacheControl, true);
  AddQueryField(out, "response-content-disposition", o_->ResponseContentDisposition, true);
  AddQueryField(out, "response-content-encoding", o_->ResponseContentEncoding, true);
  AddQueryField(out, "ximo-process", o_->XimoProcess, true);
  return cx_common::Ok();
}
// Range goes out as the text the caller gave; FormatRangeOptions builds such a text from numbers.
cx_common::Status ObjectGetEncoder::EncodeHeaders(fennic::Headers& out) const {
  if (o_ == nullptr) return cx_common::Ok();
  AddHeaderField(out, "Range", o_->Range, true);
  AddHeaderField(out, "If-Modified-Since", o_->IfModifiedSince, true);
  AddCustomerKey(out, o_->XVaboSSECustomerAglo, o_->XVaboSSECustomerKey, o_->XVaboSSECustomerKeyMD5);
  AddSet(out, o_->XOptionHeader);
  AddInt(out, "x-vabo-traffic-limit", o_->XVaboTrafficLimit);
  return cx_common::Ok();
}

namespace {

class ObjectHeadEncoder final : public HeaderOptions {
 public:
  explicit ObjectHeadEncoder(const ObjectHeadOptions* o) : o_(o) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddHeaderField(out, "If-Modified-Since", o_->IfModifiedSince, true);
    AddCustomerKey(out, o_->XVaboSSECustomerAglo, o_->XVaboSSECustomerKey, o_->XVaboSSECustomerKeyMD5);
    AddSet(out, o_->XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const ObjectHeadOptions* o_;
};

// Extra query parameters from XOptionQuery are not encoded here: Delete writes them into the URI
// itself.
class ObjectDeleteEncoder final : public QueryOptions, public HeaderOptions {
 public:
  explicit ObjectDeleteEncoder(const ObjectDeleteOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    if (o_ != nullptr) AddQueryField(out, "VersionId", o_->VersionId, true);
    return cx_common::Ok();
  }
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddCustomerKey(out, o_->XVaboSSECustomerAglo, o_->XVaboSSECustomerKey, o_->XVaboSSECustomerKeyMD5);
    AddSet(out, o_->XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const ObjectDeleteOptions* o_;
};

// The caller's reader seen from the position the upload began at: a replay (a retry, or the
// transport starting the body again) goes back there, not to the reader's first byte.
class FromPosition final : public fennic::BodyReader {
 public:
  FromPosition(fennic::BodyReaderPtr inner, SeekableReader* seek, int64_t start)
      : inner_(std::move(inner)), seek_(seek), start_(start) {}
  cx_common::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  std::optional<uint64_t> Length() const override { return inner_->Length(); }
  // With a reader of "xxpart body" standing at 2 when the upload began, this goes back to 2, and
  // the replay again sends "part body".
  cx_common::Status Rewind() override { return seek_->SeekTo(start_); }

 private:
  fennic::BodyReaderPtr inner_;
  // The same object as inner_, seen through its seeking interface. It is not owned here; inner_
  // keeps it alive.
  SeekableReader* seek_;
  int64_t start_;
};

// The version part of a get or head URI.
cx_common::Result<std::string> VersionURI(const Client& c, std::string_view name, const std::vector<std::string>& id) {
  // The vector stands for an optional argument: empty means no version, one entry is the version,
  // and more are refused. Name "a" with id "7" gives "/a?versionId=7".
  if (id.size() > 1) return cx_common::Fail("wrong params");
  std::string uri = ObjectURI(c, name);
  if (id.size() == 1) uri += "?versionId=" + id[0];
  return uri;
}

}  // namespace

// One shared instance, built on first use, which C++ makes safe across threads. Every refused key
// returns a copy of it, so the function below can recognise the refusal by comparison.
const cx_common::Error& ObjectKeySimplifyCheckErr() {
  static const cx_common::Error e("The Getobject Key is illegal");
  return e;
}
bool IsObjectKeySimplifyCheckErr(const cx_common::Error& err) { return err == ObjectKeySimplifyCheckErr(); }

// Resolves a path by its text alone, without touching a file system. Segments are kept as views
// into the argument and copied just when the result is put together. "/a/../b//c/" becomes "/b/c":
// ".." takes "a" away, and the empty segments of the double and the last slash are dropped. A path
// with nothing left becomes "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  size_t i = 0;
  // The bound includes the size, so the piece after the last slash is looked at too. Without a
  // further slash j becomes the size and i ends one past it, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing to take away, so a ".." too many is ignored.
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Turns down keys that resolve to the root, such as "", ".", "/" and "a/..", while "a/../b" passes
// because "b" is left. The cleaned path is used for this test alone; the key itself is not
// rewritten.
bool ObjectKeyFullCheck(std::string_view key) { return CleanPath("/" + std::string(key)) != "/"; }
// Compares with three exact strings, so "a/.." passes here though the full check refuses it.
bool ObjectKeyNarrowCheck(std::string_view key) { return key != "" && key != "." && key != ".."; }

std::string ObjectURI(std::string_view key) { return "/" + EncodeURIComponent(key); }
std::string ObjectURI(const Client& c, std::string_view key) {
  return "/" + EncodeURIComponent(key, {}, c.Policy.keyHex);
}

// Picks the check by configuration: with ObjectKeySimplifyCheck off any key passes, otherwise the
// client's policy chooses between the full and the narrow one. Get and Delete use this.
bool FullKeyCheckPasses(const Client& c, std::string_view key) {
  if (!c.Conf.ObjectKeySimplifyCheck) return true;
  return c.Policy.fullKeyCheck ? ObjectKeyFullCheck(key) : ObjectKeyNarrowCheck(key);
}
// For operations that use the narrow check whatever the policy says, such as Head and Put.
bool NarrowKeyCheckPasses(const Client& c, std::string_view key) {
  return !c.Conf.ObjectKeySimplifyCheck || ObjectKeyNarrowCheck(key);
}

// Flags tell which ends are set, since 0 is a valid start. Start 0 with end 9 gives "bytes=0-9",
// ten bytes because HTTP counts both ends. Start 100 alone gives "bytes=100-", the rest of the
// object. End 5 alone gives "bytes=-5", which in HTTP asks for the last five bytes, not the first.
// Start and End are not compared.
std::string FormatRangeOptions(const RangeOptions* opt) {
  if (opt == nullptr) return "";
  if (opt->HasStart && opt->HasEnd) return "bytes=" + std::to_string(opt->Start) + "-" + std::to_string(opt->End);
  if (opt->HasStart) return "bytes=" + std::to_string(opt->Start) + "-";
  if (opt->HasEnd) return "bytes=-" + std::to_string(opt->End);
  return "";
}

// Put changes the length in its options, so it works on this copy and leaves the caller's record
// alone. Both header groups are filled in, which lets Put use them without testing for null.
ObjectPutOptions CloneObjectPutOptions(const ObjectPutOptions* opt) {
  ObjectPutOptions out;
  if (opt != nullptr) out = *opt;  // value members: the maps are copies, the listener is shared
  if (!out.ACLHeaderOptions) out.ACLHeaderOptions.emplace();
  if (!out.ObjectPutHeaderOptions) out.ObjectPutHeaderOptions.emplace();
  return out;
}

// The two groups are independent: either pointer may be null, and its headers are then left out.
cx_common::Status PutHeaderEncoder::EncodeHeaders(fennic::Headers& out) const {
  if (acl_ != nullptr) {
    AddHeaderField(out, "x-vabo-acl", acl_->XVaboACL, true);
    AddHeaderField(out, "x-vabo-grant-read", acl_->XVaboGrantRead, true);
    AddHeaderField(out, "x-vabo-grant-write", acl_->XVaboGrantWrite, true);
    AddHeaderField(out, "x-vabo-grant-full-control", acl_->XVaboGrantFullControl, true);
    AddHeaderField(out, "x-vabo-grant-read-acp", acl_->XVaboGrantReadACP, true);
    AddHeaderField(out, "x-vabo-grant-write-acp", acl_->XVaboGrantWriteACP, true);
  }
  if (put_ != nullptr) {
    const auto& p = *put_;
    AddHeaderField(out, "Cache-Control", p.CacheControl, true);
    AddHeaderField(out, "Content-Disposition", p.ContentDisposition, true);
    AddHeaderField(out, "Content-Encoding", p.ContentEncoding, true);
    AddHeaderField(out, "Content-Type", p.ContentType, true);
    AddHeaderField(out, "Content-MD5", p.ContentMD5, true);
    // AddInt would drop a zero, so an announced length of 0 needs its own branch. It is taken just
    // when the creator of the encoder asked for it; otherwise a length of 0 leaves the header out.
    if (zeroLength_ && p.ContentLength == 0) {
      AddHeaderField(out, "Content-Length", "0", false);
    } else {
      AddInt(out, "Content-Length", p.ContentLength);
    }
    AddHeaderField(out, "Content-Language", p.ContentLanguage, true);
    AddHeaderField(out, "Expect", p.Expect, true);
    AddHeaderField(out, "Expires", p.Expires, true);
    AddHeaderField(out, "x-vabo-content-sha1", p.XVaboContentSHA1, true);
    AddSet(out, p.XVaboMetaXXX);
    AddHeaderField(out, "x-vabo-storage-class", p.XVaboStorageClass, true);
    AddHeaderField(out, "x-vabo-server-side-encryption", p.XVaboServerSideEncryption, true);
    AddCustomerKey(out, p.XVaboSSECustomerAglo, p.XVaboSSECustomerKey, p.XVaboSSECustomerKeyMD5);
    AddSet(out, p.XOptionHeader);
    AddInt(out, "x-vabo-traffic-limit", p.XVaboTrafficLimit);
  }
  return cx_common::Ok();
}

// Gives the number of bytes the upload will send: a 100-byte file read up to 40 counts as 60. An
// unknown file position is an error and not 0, which would look like an empty body.
cx_common::Result<int64_t> UploadLength(const fennic::BodyReader& r) {
  // A file the caller has read into goes out from where it stands: announcing its whole size
  // would leave the service waiting for bytes that never come.
  if (const auto* f = dynamic_cast<const FileReader*>(&r)) {
    auto rest = f->Length();
    if (!rest) return cx_common::Fail("can't get reader length: the file's position is unknown");
    return static_cast<int64_t>(*rest);
  }
  return GetReaderLen(r);
}

// The reader types for which Put fills in Content-Length by itself. The test goes by the object's
// own type, so a wrapper around one of them does not count.
bool IsSizedReader(const fennic::BodyReader& r) {
  return dynamic_cast<const FileReader*>(&r) != nullptr || dynamic_cast<const StringReader*>(&r) != nullptr ||
         dynamic_cast<const FileSliceReader*>(&r) != nullptr;
}

// An empty optional means no objection. A length that is unknown, or a Content-Length of 0 meaning
// "not set", leaves nothing to compare. Testing len first also keeps *len from being read when it
// holds an error.
std::optional<cx_common::Error> LengthDisagrees(const cx_common::Result<int64_t>& len, int64_t content_length) {
  if (!len || content_length == 0 || content_length == *len) return std::nullopt;
  // Sent as it stands, the service would wait for bytes that never come, or cut the body short.
  return cx_common::Error("Content-Length " + std::to_string(content_length) + " disagrees with the body's length " +
                          std::to_string(*len));
}

// Sends one PUT whose body may have to go out more than once. Whether it can be replayed hangs on
// start: without it the body is passed on unwrapped, the plan is marked as not replayable and no
// rewind is set.
cx_common::Result<ResponsePtr> sendUpload(Client& c, const cx_common::ContextPtr& ctx, const UploadCall& call) {
  // A cast sideways between two interfaces of one object; it gives null when the reader cannot
  // seek.
  SeekableReader* seek = call.r ? dynamic_cast<SeekableReader*>(call.r.get()) : nullptr;
  std::optional<int64_t> start;
  // Three things must hold for a replay: a reader that can seek, a policy that allows it, and a
  // position that can be read. The position is noted before a byte is sent, because afterwards it
  // would have moved.
  if (seek != nullptr && c.Policy.replayUploads) {
    if (auto pos = seek->Tell()) start = *pos;
  }
  fennic::BodyReaderPtr body = call.r;
  if (body && start) body = std::make_shared<FromPosition>(call.r, seek, *start);

  Client::AttemptPlan plan;
  plan.replayable = start.has_value();
  // Every attempt counts and checksums its body afresh.
  plan.body = [&]() -> RequestBody {
    if (!body) return NoBody{};
    // A sink kept from an earlier attempt would still hold the bytes of that attempt, and the
    // checksum of the next one could not match. With EnableCRC off the sink stays null and the
    // wrapper just reports progress.
    std::shared_ptr<ChecksumSink> sink;
    if (c.Conf.EnableCRC) sink = std::make_shared<Crc64Sink>();
    return fennic::BodyReaderPtr(std::make_shared<teeReader>(body, sink, call.length, call.listener));
  };
  // This lambda and plan.body capture locals by reference, so the plan must not be kept beyond
  // this function; doAttempts is called before it returns.
  if (start) plan.rewind = [&] { return seek->SeekTo(*start).has_value(); };
  sendOptions so;
  so.baseURL = call.endpoint;
  so.uri = call.uri;
  so.method = "PUT";
  so.optHeader = call.headers;
  return c.doAttempts(ctx, so, plan);
}

// ---- the operations ------------------------------------------------------------------------

cx_common::Result<Reply<BucketGetResult>> BucketService::Get(const cx_common::ContextPtr& ctx,
                                                             const BucketGetOptions* opt) const {
  Reply<BucketGetResult> out;
  BucketGetEncoder enc(opt);
  // Decodes directly into the reply returned below. If the request or the decoding fails, the
  // reply is dropped with whatever it already holds.
  BucketGetDecoder dec(out.Result);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = "/";
  so.method = "GET";
  so.optQuery = &enc;
  so.optHeader = &enc;
  so.result = static_cast<XmlResult*>(&dec);
  auto res = client->doRetry(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  return out;
}

cx_common::Result<ResponsePtr> ObjectService::Get(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectGetOptions* opt,
                              const std::vector<std::string>& id) const {
  if (!FullKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  auto uri = VersionURI(*client, name, id);
  if (!uri) return cx_common::Fail(uri.error());
  ObjectGetEncoder enc(opt);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = std::move(*uri);
  so.method = "GET";
  so.optQuery = &enc;
  so.optHeader = &enc;
  // The caller reads the object from the response after this returns, so the client must leave the
  // body open.
  so.disableCloseBody = true;
  auto res = client->doRetry(ctx, so);
  if (res && *res && opt != nullptr && opt->Listener) {
    const ResponsePtr& resp = *res;
    const std::string text = resp->Header.Get("Content-Length");
    int64_t total = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
    // The listener needs a total, so the body is wrapped just when Content-Length is a complete
    // decimal number. For a text such as "12x" parsing stops before the end, and the body is
    // handed out unwrapped, without progress reports.
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) {
      resp->Body = std::make_shared<teeReader>(resp->Body, nullptr, total, opt->Listener);
    }
  }
  return res;
}

cx_common::Result<ResponsePtr> ObjectService::Head(const cx_common::ContextPtr& ctx, std::string_view name, const ObjectHeadOptions* opt,
                               const std::vector<std::string>& id) const {
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  auto uri = VersionURI(*client, name, id);
  if (!uri) return cx_common::Fail(uri.error());
  ObjectHeadEncoder enc(opt);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = std::move(*uri);
  so.method = "HEAD";
  so.optHeader = &enc;
  auto res = client->doRetry(ctx, so);
  if (const ResponsePtr resp = AnswerOf(res)) {
    // An appendable object grows at its end, so its present size is the position of the next
    // append. The size is copied into a header of its own, where callers look for that position.
    const auto types = resp->Header.Values("X-Vabo-Object-Type");
    if (!types.empty() && types.front() == "appendable")
      resp->Header.Add("x-vabo-next-append-position", resp->Header.Get("Content-Length"));
  }
  return res;
}

// Checks run before anything is sent: reader, key, size limit, then a stated length against the
// real one. A reader of unknown length passes the size check, since there is nothing to compare.
cx_common::Result<ResponsePtr> ObjectService::Put(const cx_common::ContextPtr& ctx, std::string_view name, fennic::BodyReaderPtr r,
                              const ObjectPutOptions* opt) const {
  if (!r) return cx_common::Fail(cx_common::Error("reader is nil"));
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  auto len = UploadLength(*r);
  if (len && *len > client->Policy.maxSingleUpload)
    return cx_common::Fail(cx_common::Error("The single object size you upload can not be larger than 5GB"));

  ObjectPutOptions o = CloneObjectPutOptions(opt);
  auto& h = *o.ObjectPutHeaderOptions;
  if (auto bad = LengthDisagrees(len, h.ContentLength)) return cx_common::Fail(*bad);
  int64_t length = 0;
  bool empty = false;
  // Settles two things: the length announced in the header and the total given to the listener. A
  // sized reader with no stated length gets both, so "0123456789" announces 10. Another reader of
  // known length gives a total, but the header stays as the caller left it. With an unknown
  // length, a listener needs the caller's ContentLength as its total, and without one the call
  // fails.
  if (len) {
    length = *len;
    if (h.ContentLength == 0 && IsSizedReader(*r)) {
      h.ContentLength = length;
      empty = length == 0;
    }
  } else if (h.Listener) {
    if (h.ContentLength == 0) return cx_common::Fail(len.error());
    length = h.ContentLength;
  }

  // A zero length goes out only for a body that is empty indeed: on a stream of unknown length it
  // would cut the upload to nothing.
  PutHeaderEncoder enc(&*o.ACLHeaderOptions, &h, client->Policy.putZeroContentLength && empty);
  UploadCall call;
  // A switch URL in the options replaces the bucket's own address for this one upload.
  call.endpoint = o.innerSwitchURL ? o.innerSwitchURL : client->BaseURL.BucketURL;
  call.uri = ObjectURI(*client, name);
  // A body known to be empty is dropped, so sendUpload sends no body at all. A reader that is not
  // one of the sized types is passed on even if its length is 0.
  call.r = empty ? nullptr : r;
  call.length = length;
  call.listener = h.Listener;
  call.headers = &enc;
  return sendUpload(*client, ctx, call);
}

cx_common::Result<ResponsePtr> ObjectService::Delete(const cx_common::ContextPtr& ctx, std::string_view name,
                                 const std::vector<const ObjectDeleteOptions*>& opt) const {
  // Tested whatever the configuration says: an empty name would make the URI "/", the one
  // BucketService::Get uses for the bucket itself, and the DELETE would be aimed there.
  if (name.empty() || name == "/") return cx_common::Fail(cx_common::Error("empty object name"));
  if (!FullKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  // The vector stands for an optional argument: the first entry counts and later ones are ignored.
  // A null entry is the same as no options.
  const ObjectDeleteOptions* o = opt.empty() ? nullptr : opt.front();
  std::string uri = ObjectURI(*client, name);
  if (o != nullptr && o->XOptionQuery) {
    const std::string extra = o->XOptionQuery->Encode();
    // The question mark is added just when there is something to follow it, so empty extra
    // parameters leave the URI as it was.
    if (!extra.empty()) uri += "?" + extra;
  }
  ObjectDeleteEncoder enc(o);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = std::move(uri);
  so.method = "DELETE";
  so.optQuery = &enc;
  so.optHeader = &enc;
  return client->doRetry(ctx, so);
}

}  // namespace trelkit
