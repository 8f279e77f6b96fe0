/*
 * Builds, sends and decodes the requests of a multipart upload: start it, send a part, list its
 * parts, complete or abort it, and list a bucket's open uploads. Each operation fills a request
 * description with small stack objects that hold references or pointers to the caller's options or
 * to the result, so those must outlive the send. The two list decoders write straight into the
 * result, while initiate and complete collect the raw body, decode it as XML and can fall back to
 * literal text patterns. The upload id that initiate yields is what the part, list, complete and
 * abort calls take. When decoding fails after an answer has arrived, initiate and complete attach
 * the response to the error.
 */
#include "trelkit/multipart.h"

#include <algorithm>

#include <pugixml.hpp>

#include "trelkit/xml_util.h"

namespace trelkit {
namespace {

// A body of zero bytes: the first read already reports the end, and a rewind has nothing to undo.
// It holds no state, so one instance can serve many requests at once. IsEmptyBody recognises it by
// this type.
class EmptyBodyReader final : public fennic::BodyReader {
 public:
  cx_common::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  std::optional<uint64_t> Length() const override { return 0; }
  cx_common::Status Rewind() override { return cx_common::Ok(); }
};

// Collects an answer body whole (initiate and complete decode it themselves, so that a body
// that is not XML can still be read by the patterns).
class Collect final : public ResultWriter {
 public:
  cx_common::Status Write(std::string_view data) override {
    // Checked before the append, so a refused chunk leaves the body as it was. A total of exactly
    // the limit still passes.
    if (body.size() + data.size() > kLimit) return cx_common::Fail("answer body larger than 64 MiB");
    body.append(data);
    return cx_common::Ok();
  }
  std::string body;

 private:
  // 64 shifted by 20 bits is 67,108,864 bytes. It bounds the memory that one answer can take,
  // since the body is held whole.
  static constexpr size_t kLimit = 64u << 20;
};

// Passes on the caller's extra headers. There are two ways to have none: a null pointer, when the
// caller gave no options at all, and an empty optional inside given options.
class SetHeaders final : public HeaderOptions {
 public:
  explicit SetHeaders(const std::optional<fennic::Headers>* set) : set_(set) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    if (set_ != nullptr && *set_) AddHeaderSet(out, **set_);
    return cx_common::Ok();
  }

 private:
  const std::optional<fennic::Headers>* set_;
};

// Keeps a reference, not a copy. UploadPart hands in its local options after it has settled
// ContentLength, so the header carries the final value.
class UploadPartHeaders final : public HeaderOptions {
 public:
  explicit UploadPartHeaders(const ObjectUploadPartOptions& o) : o_(o) {}
  cx_common::Status EncodeHeaders(fennic::Headers& out) const override {
    AddHeaderField(out, "Expect", o_.Expect, true);
    AddHeaderField(out, "x-vabo-content-sha1", o_.XVaboContentSHA1, true);
    // Zero stands for "not set" here and for the traffic limit below, so neither header is sent
    // with a zero.
    if (o_.ContentLength != 0) AddHeaderField(out, "Content-Length", std::to_string(o_.ContentLength), true);
    AddHeaderField(out, "Content-MD5", o_.ContentMD5, true);
    AddHeaderField(out, "x-vabo-server-side-encryption-customer-algorithm", o_.XVaboSSECustomerAglo, true);
    AddHeaderField(out, "x-vabo-server-side-encryption-customer-key", o_.XVaboSSECustomerKey, true);
    AddHeaderField(out, "x-vabo-server-side-encryption-customer-key-MD5", o_.XVaboSSECustomerKeyMD5, true);
    if (o_.XVaboTrafficLimit != 0)
      AddHeaderField(out, "x-vabo-traffic-limit", std::to_string(o_.XVaboTrafficLimit), true);
    if (o_.XOptionHeader) AddHeaderSet(out, *o_.XOptionHeader);
    return cx_common::Ok();
  }

 private:
  const ObjectUploadPartOptions& o_;
};

// Leaves the target untouched when the element is absent, so a reader of the result can tell "no
// initiator" from one whose fields are empty. Both list decoders use it, one on the document root
// and one on each upload.
void DecodeInitiator(const pugi::xml_node& parent, std::optional<Initiator>& out) {
  if (const pugi::xml_node n = parent.child("Initiator"))
    out = Initiator{xml::Text(n, "uin"), xml::Text(n, "ID"), xml::Text(n, "DisplayName")};
}

class ListPartsQuery final : public QueryOptions {
 public:
  explicit ListPartsQuery(const ObjectListPartsOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    // Null options mean a plain listing with no query fields beyond those already in the URI.
    if (o_ == nullptr) return cx_common::Ok();
    AddQueryField(out, "encoding-type", o_->EncodingType, true);
    AddQueryField(out, "max-parts", o_->MaxParts, true);
    AddQueryField(out, "part-number-marker", o_->PartNumberMarker, true);
    return cx_common::Ok();
  }

 private:
  const ObjectListPartsOptions* o_;
};

// Fills the caller's result in place while parsing. A failure halfway leaves it partly filled,
// which does no harm because ListParts then returns only the error and drops the result.
class ListPartsDecoder final : public XmlResult {
 public:
  explicit ListPartsDecoder(ObjectListPartsResult& r) : r_(r) {}
  cx_common::Status UnmarshalXml(std::string_view body) override {
    pugi::xml_document doc;
    if (auto st = xml::Parse(body, "ListPartsResult", doc); !st) return st;
    const pugi::xml_node root = doc.document_element();
    r_.Bucket = xml::Text(root, "Bucket");
    r_.EncodingType = xml::Text(root, "Encoding-type");
    r_.Key = xml::Text(root, "Key");
    r_.UploadID = xml::Text(root, "UploadId");
    DecodeInitiator(root, r_.Initiator);
    DecodeOwner(root, "Owner", r_.Owner);
    r_.StorageClass = xml::Text(root, "StorageClass");
    r_.PartNumberMarker = xml::Text(root, "PartNumberMarker");
    r_.NextPartNumberMarker = xml::Text(root, "NextPartNumberMarker");
    r_.MaxParts = xml::Text(root, "MaxParts");
    if (auto st = xml::Bool(root, "IsTruncated", r_.IsTruncated); !st) return st;
    // Walks only the siblings named Part, so other elements between them are skipped, and the
    // parts keep the order of the document. One entry that cannot be decoded fails the whole
    // listing.
    for (pugi::xml_node n = root.child("Part"); n; n = n.next_sibling("Part")) {
      Object o;
      if (auto st = DecodeObjectEntry(n, o); !st) return st;
      r_.Parts.push_back(std::move(o));
    }
    return cx_common::Ok();
  }

 private:
  ObjectListPartsResult& r_;
};

class ListUploadsQuery final : public QueryOptions {
 public:
  explicit ListUploadsQuery(const ObjectListUploadsOptions* o) : o_(o) {}
  cx_common::Status EncodeQuery(QueryValues& out) const override {
    if (o_ == nullptr) return cx_common::Ok();
    AddQueryField(out, "delimiter", o_->Delimiter, true);
    AddQueryField(out, "encoding-type", o_->EncodingType, true);
    AddQueryField(out, "prefix", o_->Prefix, true);
    // MaxUploads is a number, so zero has to mean "no limit asked for"; otherwise default options
    // would ask for a page of zero uploads.
    if (o_->MaxUploads != 0) AddQueryField(out, "max-uploads", std::to_string(o_->MaxUploads), true);
    AddQueryField(out, "key-marker", o_->KeyMarker, true);
    AddQueryField(out, "upload-id-marker", o_->UploadIdMarker, true);
    return cx_common::Ok();
  }

 private:
  const ObjectListUploadsOptions* o_;
};

// Same scheme as the decoder of the parts list: the fields go directly into the result that
// ListUploads returns, and a failed decode makes that method return the error alone.
class ListUploadsDecoder final : public XmlResult {
 public:
  explicit ListUploadsDecoder(ObjectListUploadsResult& r) : r_(r) {}
  cx_common::Status UnmarshalXml(std::string_view body) override {
    pugi::xml_document doc;
    if (auto st = xml::Parse(body, "ListMultipartUploadsResult", doc); !st) return st;
    const pugi::xml_node root = doc.document_element();
    r_.Bucket = xml::Text(root, "Bucket");
    r_.EncodingType = xml::Text(root, "Encoding-Type");
    r_.KeyMarker = xml::Text(root, "KeyMarker");
    r_.UploadIdMarker = xml::Text(root, "UploadIdMarker");
    r_.NextKeyMarker = xml::Text(root, "NextKeyMarker");
    r_.NextUploadIdMarker = xml::Text(root, "NextUploadIdMarker");
    r_.MaxUploads = xml::Text(root, "MaxUploads");
    if (auto st = xml::Bool(root, "IsTruncated", r_.IsTruncated); !st) return st;
    r_.Prefix = xml::Text(root, "Prefix");
    r_.Delimiter = xml::Text(root, "Delimiter");
    for (pugi::xml_node n = root.child("Upload"); n; n = n.next_sibling("Upload")) {
      ListUploadsResultUpload u;
      u.Key = xml::Text(n, "Key");
      u.UploadID = xml::Text(n, "UploadId");
      u.StorageClass = xml::Text(n, "StorageClass");
      DecodeInitiator(n, u.Initiator);
      DecodeOwner(n, "Owner", u.Owner);
      u.Initiated = xml::Text(n, "Initiated");
      r_.Upload.push_back(std::move(u));
    }
    // Two nested loops flatten both possible shapes: several CommonPrefixes elements with one
    // Prefix each, or one element with several. Either way two prefixes give two entries, in
    // document order.
    for (pugi::xml_node n = root.child("CommonPrefixes"); n; n = n.next_sibling("CommonPrefixes")) {
      for (pugi::xml_node p = n.child("Prefix"); p; p = p.next_sibling("Prefix")) r_.CommonPrefixes.emplace_back(p.text().get());
    }
    return cx_common::Ok();
  }

 private:
  ObjectListUploadsResult& r_;
};

// Delays the marshalling until the request asks for its body. It refers to the options, so they
// must stay alive and unchanged until the send is over.
class CompleteBody final : public XmlBody {
 public:
  explicit CompleteBody(const CompleteMultipartUploadOptions& o) : o_(o) {}
  cx_common::Result<std::string> MarshalXml() const override { return MarshalCompleteMultipartUpload(o_); }

 private:
  const CompleteMultipartUploadOptions& o_;
};

// The answer patterns, matched by hand (each is a literal frame around one group): the first
// frame, from the left, whose content the group accepts.
//   bucket    "<Bucket>([a-z0-9-]+-[0-9]+)</Bucket>"
//   key       "<Key>(.*?)</Key>"
//   upload id "<UploadId>([a-z0-9]+)</UploadId>"
//   location  "<Location>(.*?)</Location>"
//   ETag      "<ETag>&quot;(.*?)&quot;</ETag>"
// "." does not match a newline, so a lazy group ends at the first closing frame and fails when
// a newline comes before it.
bool AnyText(std::string_view s) { return s.find('\n') == std::string_view::npos; }
// Compares byte ranges instead of using the C library's character tests, so the locale has no say
// and bytes above 127 are refused.
bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The emptiness test is needed because all_of is true for an empty range, while the pattern wants
// at least one character.
bool UploadIDText(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), LowerAlnum);
}
// Counts the digits at the end, then wants a hyphen right before them and something before that.
// For "abc-123" it counts 3 digits, the length 7 is at least 5, and the byte before the digits is
// the hyphen, so it passes. "abc123" fails for lack of the hyphen and "-123" for its length of 4.
bool BucketText(std::string_view s) {
  if (!std::all_of(s.begin(), s.end(), [](char c) { return LowerAlnum(c) || c == '-'; })) return false;
  size_t digits = 0;
  while (digits < s.size() && s[s.size() - 1 - digits] >= '0' && s[s.size() - 1 - digits] <= '9') ++digits;
  // "<name>-<digits>" with a name of at least one byte.
  return digits > 0 && s.size() >= digits + 2 && s[s.size() - 1 - digits] == '-';
}

// Returns a copy of the first accepted group. With AnyText, "<Key>a\nb</Key><Key>c</Key>" (a
// newline between a and b) has its first group refused, and the search goes on from one byte past
// that opening and yields "c". The text is returned as it stands in the body, with no XML entities
// resolved.
std::optional<std::string> FirstMatch(std::string_view body, std::string_view open, std::string_view close,
                                      bool (*accept)(std::string_view)) {
  for (size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
    const size_t from = at + open.size();
    const size_t to = body.find(close, from);
    // If no closing frame follows this opening, none can follow a later one either, so the search
    // can stop.
    if (to == std::string_view::npos) return std::nullopt;
    const std::string_view group = body.substr(from, to - from);
    if (accept(group)) return std::string(group);
  }
  return std::nullopt;
}

// "[60 69 114 ...]": the body's bytes as decimal numbers. Kept in this form on purpose: callers
// match the error text, and an error document may carry bytes that would garble a log line.
std::string ByteList(std::string_view body) {
  std::string out = "[";
  for (size_t i = 0; i < body.size(); ++i) {
    if (i) out += ' ';
    // The step through unsigned char matters where char is signed: byte 239 would otherwise be
    // negative and print as 4294967279. An empty body gives "[]".
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(body[i])));
  }
  return out + "]";
}

// Passes the parser's error on unchanged, because InitiateMultipartUpload looks at its kind to
// decide whether the text patterns get a try.
cx_common::Status DecodeInitiate(std::string_view body, InitiateMultipartUploadResult& r) {
  pugi::xml_document doc;
  if (auto st = xml::Parse(body, "InitiateMultipartUploadResult", doc); !st) return st;
  const pugi::xml_node root = doc.document_element();
  r.Bucket = xml::Text(root, "Bucket");
  r.Key = xml::Text(root, "Key");
  r.UploadID = xml::Text(root, "UploadId");
  return cx_common::Ok();
}

// The name of the root element is a parameter because the client's policy chooses it. An absent
// ETag is not an error here; CompleteMultipartUpload judges that after decoding.
cx_common::Status DecodeComplete(std::string_view body, CompleteMultipartUploadResult& r,
                                 std::string_view rootName = "CompleteMultipartUploadResult") {
  pugi::xml_document doc;
  if (auto st = xml::Parse(body, rootName, doc); !st) return st;
  const pugi::xml_node root = doc.document_element();
  r.Location = xml::Text(root, "Location");
  r.Bucket = xml::Text(root, "Bucket");
  r.Key = xml::Text(root, "Key");
  r.ETag = xml::Text(root, "ETag");
  return cx_common::Ok();
}

// Shared by list, complete and abort. UploadPart builds its own URI, since there the part number
// comes before the upload id.
std::string MultipartURI(const Client& c, std::string_view name, std::string_view uploadID) {
  return ObjectURI(c, name) + "?uploadId=" + std::string(uploadID);
}

}  // namespace

fennic::BodyReaderPtr EmptyBody() {
  // Created on the first call, which C++ makes safe across threads; later calls hand out further
  // owners of the same object.
  static const fennic::BodyReaderPtr marker = std::make_shared<EmptyBodyReader>();
  return marker;
}
// A null pointer gives false, so callers that treat null as empty too must test for it themselves,
// as UploadPart does.
bool IsEmptyBody(const fennic::BodyReaderPtr& r) { return dynamic_cast<const EmptyBodyReader*>(r.get()) != nullptr; }

// The patterns run as a chain, each tried only if the one before matched, so the single test of
// the id covers all three. The output is written only after that, and a failure leaves it
// unchanged. The error text carries the whole body.
cx_common::Status UnmarshalInitMultiUploadResult(std::string_view body, InitiateMultipartUploadResult& out) {
  const std::string text(body);
  auto bucket = FirstMatch(text, "<Bucket>", "</Bucket>", BucketText);
  auto key = bucket ? FirstMatch(text, "<Key>", "</Key>", AnyText) : std::nullopt;
  auto id = key ? FirstMatch(text, "<UploadId>", "</UploadId>", UploadIDText) : std::nullopt;
  if (!id) return cx_common::Fail("Unmarshal failed, " + text);
  out.Bucket = std::move(*bucket);
  out.Key = std::move(*key);
  out.UploadID = std::move(*id);
  return cx_common::Ok();
}

// Unlike the initiate variant, each pattern has its own check, so the error names the first field
// that did not match. The output is assigned only once all four are found.
cx_common::Status UnmarshalCompleteMultiUploadResult(std::string_view body, CompleteMultipartUploadResult& out) {
  const std::string text(body);
  auto location = FirstMatch(text, "<Location>", "</Location>", AnyText);
  if (!location) return cx_common::Fail("Unmarshal Location failed, " + text);
  auto bucket = FirstMatch(text, "<Bucket>", "</Bucket>", BucketText);
  if (!bucket) return cx_common::Fail("Unmarshal Bucket failed, " + text);
  auto key = FirstMatch(text, "<Key>", "</Key>", AnyText);
  if (!key) return cx_common::Fail("Unmarshal Key failed, " + text);
  // The escaped quotes belong to the frame, so the group is the bare tag and the quotes are put
  // back below. "<ETag>&quot;abc&quot;</ETag>" thus yields "abc" with its quotes, the same form
  // that XML decoding gives.
  auto etag = FirstMatch(text, "<ETag>&quot;", "&quot;</ETag>", AnyText);
  if (!etag) return cx_common::Fail("Unmarshal Etag failed, " + text);
  out.Location = std::move(*location);
  out.Bucket = std::move(*bucket);
  out.Key = std::move(*key);
  out.ETag = "\"" + *etag + "\"";
  return cx_common::Ok();
}

// Writes the parts in the order given, without sorting or merging duplicates. Callers whose parts
// finished out of order should run ObjectList over them first, as the protocol wants ascending
// part numbers.
std::string MarshalCompleteMultipartUpload(const CompleteMultipartUploadOptions& opt) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  for (const auto& p : opt.Parts) {
    pugi::xml_node n = root.append_child("Part");
    xml::Put(n, "Key", p.Key);
    xml::Put(n, "ETag", p.ETag);
    // Zero means "unknown" for the size and the part number, so those elements are left out
    // instead of being sent as 0.
    if (p.Size != 0) xml::Put(n, "Size", std::to_string(p.Size));
    if (p.PartNumber != 0) xml::Put(n, "PartNumber", std::to_string(p.PartNumber));
    xml::Put(n, "LastModified", p.LastModified);
    xml::Put(n, "StorageClass", p.StorageClass);
    if (p.Owner) {
      pugi::xml_node o = n.append_child("Owner");
      xml::Put(o, "uin", p.Owner->UIN);
      xml::Put(o, "ID", p.Owner->ID);
      xml::Put(o, "DisplayName", p.Owner->DisplayName);
    }
    xml::Put(n, "VersionId", p.VersionId);
    xml::Put(n, "StorageTier", p.StorageTier);
    xml::Put(n, "RestoreStatus", p.RestoreStatus);
  }
  return xml::Write(doc);
}

// ---- the operations ------------------------------------------------------------------------

cx_common::Result<Reply<InitiateMultipartUploadResult>> ObjectService::InitiateMultipartUpload(
    const cx_common::ContextPtr& ctx, std::string_view name, const InitiateMultipartUploadOptions* opt) const {
  Reply<InitiateMultipartUploadResult> out;
  // Checked before anything is sent, so a refused key costs no request and the error has no
  // response attached.
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  // Either group of options may be missing on its own, so each is passed as a pointer that can be
  // null.
  PutHeaderEncoder enc(opt != nullptr && opt->ACLHeaderOptions ? &*opt->ACLHeaderOptions : nullptr,
                       opt != nullptr && opt->ObjectPutHeaderOptions ? &*opt->ObjectPutHeaderOptions : nullptr,
                       client->Policy.putZeroContentLength);
  Collect body;
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = ObjectURI(*client, name) + "?uploads";
  so.method = "POST";
  so.optHeader = &enc;
  // The cast picks the raw writer, so the body arrives undecoded and is still at hand for the
  // patterns if the XML parser refuses it.
  so.result = static_cast<ResultWriter*>(&body);
  auto res = client->doRetry(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  // Stored before decoding, since the lambda below captures the reply by reference and adds its
  // response to each decoding error.
  out.Response = std::move(*res);
  auto failed = [&out](cx_common::Error e) { return cx_common::Fail(WithResponse(std::move(e), out.Response)); };
  if (auto st = DecodeInitiate(body.body, out.Result); !st) {
    // Only text that is not well-formed XML gets the second try with the patterns. A well-formed
    // document that fails for another reason, such as an unexpected root, is reported as it is.
    if (!xml::IsSyntaxError(st.error())) return failed(st.error());
    out.Result = {};
    if (auto fb = UnmarshalInitMultiUploadResult(body.body, out.Result); !fb) return failed(fb.error());
  }
  return out;
}

cx_common::Result<ResponsePtr> ObjectService::UploadPart(const cx_common::ContextPtr& ctx, std::string_view name,
                                     std::string_view uploadID, int partNumber, fennic::BodyReaderPtr r,
                                     const ObjectUploadPartOptions* opt) const {
  // A null reader and the EmptyBody marker are treated alike from here on: the length stays 0 and
  // the call gets no reader.
  const bool no_body = !r || IsEmptyBody(r);
  if (no_body && opt != nullptr && opt->ContentLength != 0)
    return cx_common::Fail(cx_common::Error("ContentLength must be 0 when the reader is nil or trelkit::EmptyBody()"));
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());

  // A working copy, because ContentLength may be filled in below and the caller's options are
  // const and may be reused for other parts.
  ObjectUploadPartOptions o = opt != nullptr ? *opt : ObjectUploadPartOptions{};
  int64_t length = 0;
  if (!no_body) {
    // The length may be unknown, as with a stream. If it is known, it must not exceed the policy's
    // limit nor contradict a declared ContentLength, and it becomes the length of the call.
    auto len = UploadLength(*r);
    if (len && *len > client->Policy.maxSingleUpload)
      return cx_common::Fail(cx_common::Error("The single object size you upload can not be larger than 5GB"));
    if (auto bad = LengthDisagrees(len, o.ContentLength)) return cx_common::Fail(*bad);
    if (len) {
      length = *len;
      // Fills in the header only when the caller declared no length and the reader counts as
      // sized. A declared value has already been compared above, so it stays.
      if (o.ContentLength == 0 && IsSizedReader(*r)) o.ContentLength = length;
    } else if (o.Listener) {
      // A listener needs a total to report progress against. With an unknown length the declared
      // ContentLength serves as that total, and without one the call fails with the reason the
      // length could not be found. With no listener an unknown length is let through as 0.
      if (o.ContentLength == 0) return cx_common::Fail(len.error());
      length = o.ContentLength;
    }
  }

  UploadPartHeaders enc(o);
  UploadCall call;
  // An endpoint given in the part's own options takes precedence over the client's bucket URL for
  // this one request.
  call.endpoint = o.innerSwitchURL ? o.innerSwitchURL : client->BaseURL.BucketURL;
  call.uri =
      ObjectURI(*client, name) + "?partNumber=" + std::to_string(partNumber) + "&uploadId=" + std::string(uploadID);
  call.r = no_body ? nullptr : r;
  call.length = length;
  call.listener = o.Listener;
  call.headers = &enc;
  return sendUpload(*client, ctx, call);
}

cx_common::Result<Reply<ObjectListPartsResult>> ObjectService::ListParts(const cx_common::ContextPtr& ctx, std::string_view name,
                                                           std::string_view uploadID,
                                                           const ObjectListPartsOptions* opt) const {
  // Fetches one page. While IsTruncated is set, the caller gets the next one by passing
  // NextPartNumberMarker back as PartNumberMarker.
  Reply<ObjectListPartsResult> out;
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  ListPartsQuery q(opt);
  ListPartsDecoder dec(out.Result);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = MultipartURI(*client, name, uploadID);
  so.method = "GET";
  so.optQuery = &q;
  // Here the cast picks the XML route, so the decoder fills out.Result during the send and a
  // decoding failure comes back as the error of doRetry.
  so.result = static_cast<XmlResult*>(&dec);
  auto res = client->doRetry(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  return out;
}

cx_common::Result<Reply<CompleteMultipartUploadResult>> ObjectService::CompleteMultipartUpload(
    const cx_common::ContextPtr& ctx, std::string_view name, std::string_view uploadID,
    const CompleteMultipartUploadOptions* opt) const {
  Reply<CompleteMultipartUploadResult> out;
  if (!NarrowKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  // Stands in for null options, so the code below can use one reference. Being static, it outlives
  // the body and header objects that point into it.
  static const CompleteMultipartUploadOptions kNone;
  const CompleteMultipartUploadOptions& o = opt != nullptr ? *opt : kNone;
  CompleteBody doc(o);
  SetHeaders headers(&o.XOptionHeader);
  Collect body;
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = MultipartURI(*client, name, uploadID);
  so.method = "POST";
  so.body = static_cast<const XmlBody*>(&doc);
  so.optHeader = &headers;
  so.result = static_cast<ResultWriter*>(&body);
  auto res = client->doRetry(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  auto failed = [&out](cx_common::Error e) { return cx_common::Fail(WithResponse(std::move(e), out.Response)); };
  if (out.Response->StatusCode != 200) {
    // Only a 200 carries the document with the object's ETag: another success status would let
    // the caller take an upload without a checksum to compare for a verified one.
    return failed(cx_common::Error("unexpected status " + std::to_string(out.Response->StatusCode) +
                                   " to the completion of a multipart upload"));
  }
  std::optional<cx_common::Error> decode_err;
  const bool lenient = client->Policy.completeLenient;
  // Strictly an empty answer decodes to an empty result (and so fails for its missing ETag).
  const bool decode = lenient || !body.body.empty();
  // The strict policy treats each decoding failure as final. The lenient one decodes an empty body
  // too, tries the patterns on malformed XML, and puts other errors aside until the ETag has been
  // checked.
  if (auto st = decode ? DecodeComplete(body.body, out.Result, client->Policy.completeRoot) : cx_common::Ok(); !st) {
    if (!lenient) return failed(st.error());
    if (xml::IsSyntaxError(st.error())) {
      out.Result = {};
      if (auto fb = UnmarshalCompleteMultiUploadResult(body.body, out.Result); !fb) return failed(fb.error());
    } else {
      // Held back so that the ETag check speaks first. For a well-formed error document with a
      // different root, the caller then gets the message with the body's bytes instead of a
      // complaint about the root name.
      decode_err = st.error();
    }
  }
  // The service can answer 200 and still report a failure in the body, so the status alone proves
  // nothing. The ETag is taken as the sign that the object was really assembled.
  if (out.Result.ETag.empty()) {
    if (!lenient) return failed(cx_common::Error("response 200 OK, but body contains an error"));
    return failed(cx_common::Error("response 200 OK, but body contains an error, " + ByteList(body.body)));
  }
  if (decode_err) return failed(std::move(*decode_err));
  return out;
}

cx_common::Result<ResponsePtr> ObjectService::AbortMultipartUpload(const cx_common::ContextPtr& ctx, std::string_view name,
                                               std::string_view uploadID,
                                               const AbortMultipartUploadOptions* opt) const {
  // An empty name or a bare slash names no object, so it is refused before the key check. That
  // check is the full one here, where the other operations on an object use the narrow one.
  if (name.empty() || name == "/") return cx_common::Fail(cx_common::Error("empty object name"));
  if (!FullKeyCheckPasses(*client, name)) return cx_common::Fail(ObjectKeySimplifyCheckErr());
  SetHeaders headers(opt != nullptr ? &opt->XOptionHeader : nullptr);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = MultipartURI(*client, name, uploadID);
  so.method = "DELETE";
  so.optHeader = &headers;
  // No result target is set, so the caller gets the response itself with no decoded document.
  return client->doRetry(ctx, so);
}

cx_common::Result<Reply<ObjectListUploadsResult>> ObjectService::ListUploads(const cx_common::ContextPtr& ctx,
                                                                           const ObjectListUploadsOptions* opt) const {
  // Concerns the whole bucket, so there is no object name to check. It returns one page; a
  // truncated list is continued by passing NextKeyMarker and NextUploadIdMarker back as KeyMarker
  // and UploadIdMarker.
  Reply<ObjectListUploadsResult> out;
  ListUploadsQuery q(opt);
  ListUploadsDecoder dec(out.Result);
  sendOptions so;
  so.baseURL = client->BaseURL.BucketURL;
  so.uri = "/?uploads";
  so.method = "GET";
  so.optQuery = &q;
  so.result = static_cast<XmlResult*>(&dec);
  auto res = client->doRetry(ctx, so);
  if (!res) return cx_common::Fail(std::move(res.error()));
  out.Response = std::move(*res);
  return out;
}

// Sorts in place by ascending part number, so 3, 1, 2 becomes 1, 2, 3. The sort is stable: entries
// with the same number stay in their given order, and none is removed.
void ObjectList(std::vector<Object>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const Object& a, const Object& b) { return a.PartNumber < b.PartNumber; });
}

}  // namespace trelkit
