/*
 * Lists the blobs of one container page by page over the List Blobs XML interface.
 * NewAzureBlobLister checks the texts that form the address and joins credential, signing
 * transport and client into a lister. List then gives RunPagedListing a fetch function, and each
 * call of it sends one request through ListBlobsFlatSegment and turns the XML into a page with
 * ParsePage. Errors travel back as results at each of these steps, and the client itself does not
 * repeat a request.
 */
#include "lister/pkg/lister/azure/azure.h"

#include <pugixml.hpp>

#include "framework/cx_common/date.h"
#include "framework/fennic/curl_transport.h"
#include "framework/fennic/escape.h"
#include "sources/azure/azclient.h"

namespace lister::lister::azure {

using cx_logger::String;

namespace {

// The cap holds for error answers too, because the body is read before the status is looked at. It
// comes to 33,554,432 bytes, or about 6,700 for each of 5000 blobs.
constexpr size_t kMaxAnswerBytes = 32u << 20;  // a page of 5000 blobs stays far below this

// All or nothing: one unreadable blob fails the whole page, so a listing cannot pass over it
// silently. The body is taken by value because it ends up in the page; load_buffer parses a copy
// of its own, so the nodes do not depend on it.
cx_common::Result<BlobsPage> ParsePage(std::string body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return cx_common::Fail(std::string("failed to parse the listing answer: ") + parsed.description());
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return cx_common::Fail("failed to parse the listing answer: no EnumerationResults");
  BlobsPage page;
  // A missing element gives an empty node in pugixml, and its children are empty too, so a page
  // without blobs simply skips the loop.
  for (pugi::xml_node b = root.child("Blobs").child("Blob"); b; b = b.next_sibling("Blob")) {
    BlobItem item;
    pugi::xml_node name = b.child("Name");
    item.name = name.text().get();
    // Names without the attribute are taken literally: decoding them as well would turn a blob
    // really called "a%41" into "aA".
    if (std::string_view(name.attribute("Encoded").value()) == "true") {
      auto plain = fennic::PathUnescape(item.name);
      if (!plain) return cx_common::Fail("failed to parse the listing answer: blob name \"" + item.name + "\"");
      item.name = std::move(*plain);
    }
    pugi::xml_node props = b.child("Properties");
    // An absent element leaves the time unset, while one that is present but unreadable is an
    // error. The length below follows the same rule.
    if (pugi::xml_node t = props.child("Last-Modified")) {
      auto when = cx_common::ParseHTTPDate(t.text().get());
      if (!when) return cx_common::Fail(std::string("failed to parse the listing answer: Last-Modified \"") + t.text().get() + "\"");
      item.lastModified = *when;
    }
    if (pugi::xml_node l = props.child("Content-Length")) {
      try {
        size_t used = 0;
        const std::string v = l.text().get();
        // stoll stops at the first character it cannot use, hence the comparison with the full
        // size: "12x" gives used = 2 against 3. Text without digits or beyond 64 bits throws and
        // ends in the same handler.
        item.contentLength = std::stoll(v, &used);
        if (used != v.size() || *item.contentLength < 0) throw std::invalid_argument("not a length");
      } catch (const std::exception&) {
        return cx_common::Fail(std::string("failed to parse the listing answer: Content-Length \"") + l.text().get() + "\"");
      }
    }
    page.items.push_back(std::move(item));
  }
  page.nextMarker = root.child("NextMarker").text().get();
  page.text = std::move(body);
  return page;
}

bool PlainName(const std::string& s) {
  if (s.empty()) return false;
  // The unsigned type matters: isalnum is undefined for the negative values a plain char can hold.
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

ContainerClient::ContainerClient(azureContainerInfo info, fennic::TransportPtr signingTransport)
    : info_(std::move(info)), transport_(std::move(signingTransport)) {}

cx_common::Result<BlobsPage> ContainerClient::ListBlobsFlatSegment(const cx_common::ContextPtr& ctx,
                                                                   const std::string& marker, const std::string& prefix,
                                                                   int32_t maxResults) const {
  fennic::Request req;
  req.ctx = ctx;
  // No delimiter is sent, which is what makes the service list flat instead of grouping names by
  // folder.
  req.url = info_.containerURL + "?restype=container&comp=list";
  // Encoded because a "&" or "#" inside the text would otherwise end the parameter early.
  if (!prefix.empty()) req.url += "&prefix=" + fennic::PercentEncode(prefix);
  if (!marker.empty()) req.url += "&marker=" + fennic::PercentEncode(marker);
  req.url += "&maxresults=" + std::to_string(maxResults);
  auto resp = transport_->Send(std::move(req));
  if (!resp) return cx_common::Fail(resp.error());
  // Read before the status check, since ServiceError builds its message from the body of a failed
  // answer.
  auto body = fennic::ReadAll(*resp->body, kMaxAnswerBytes);
  if (!body) return cx_common::Fail(body.error());
  if (resp->status / 100 != 2) return cx_common::Fail(sources::azure::ServiceError(*resp, *body));
  return ParsePage(std::move(*body));
}

AzureBlobLister::AzureBlobLister(std::shared_ptr<const ContainerClient> client, int32_t maxPerList, RetryOptions retry)
    : client_(std::move(client)), maxPerList_(maxPerList), retry_(retry) {}

cx_common::Status AzureBlobLister::List(const ListArgs& args) {
  ListArgs call = args;
  // Must come before the log fields are built, so that they name the prefix really listed.
  if (call.prefix.empty()) call.prefix = call.srcPrefix;
  PageRules rules;
  rules.logFields = {String("platform", "Azure"), String("container", client_->info().container),
                     String("prefix", call.prefix)};
  rules.maxRetry = maxRetry_;
  // The service's markers are its own tokens, not keys: a batch resumes at the page it was cut from.
  rules.batchMarkerIsRequestMarker = true;
  rules.keysAfterMarker = false;
  PageFetch fetch = [this](const cx_common::ContextPtr& ctx, const PageRequest& in,
                           const cx_logger::Logger&) -> cx_common::Result<Page> {
    auto out = client_->ListBlobsFlatSegment(ctx, in.marker, in.prefix, maxPerList_);
    if (!out) return cx_common::Fail(out.error());
    // Kept before the marker is moved out below; afterwards the string's content is unspecified.
    const bool more = !out->nextMarker.empty();
    Page p{.Marker = std::nullopt,
           .NextMarker = more ? std::optional<std::string>(std::move(out->nextMarker)) : std::nullopt,
           .IsTruncated = more,
           .EncodingType = std::nullopt,
           .Objects = {},
           .CommonPrefixes = {},
           .Describe = nullptr};
    for (BlobItem& b : out->items) p.Objects.push_back({std::move(b.name), b.lastModified, b.contentLength});
    // Shared so that copies of the Describe closure hold one text instead of duplicating a
    // possibly large answer.
    auto text = std::make_shared<const std::string>(std::move(out->text));
    p.Describe = [text] { return *text; };
    return p;
  };
  return RunPagedListing(call, fetch, rules, retry_);
}

// The checks run in the order key, account, container, endpoint, and the first that fails decides
// the error text.
cx_common::Result<std::shared_ptr<AzureBlobLister>> NewAzureBlobLister(const std::string& accountName,
                                                                      const std::string& accountKey,
                                                                      const std::string& container,
                                                                      const std::string& suffix, Options options) {
  auto cred = sources::azure::NewSharedKeyCredential(accountName, accountKey);
  if (!cred) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "failed to create shared key credential for Azure Blob, your account key is not "
                           "well-formed, must be a base64-encoded string. err=" + cred.error().Text());
  }
  // Both become part of the address: a name that could move the request elsewhere is refused.
  if (!PlainName(accountName)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid account name \"" + accountName + "\"");
  }
  if (!PlainName(container)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "invalid container name \"" + container + "\"");
  }
  azureContainerInfo info;
  info.accountName = accountName;
  info.container = container;
  info.serviceURL = sources::azure::ServiceUrl(accountName, suffix);
  if (auto st = CheckEndpointHost(info.serviceURL.substr(std::string_view("https://").size())); !st) {
    return cx_common::Fail(st.error());
  }
  if (auto parsed = fennic::ParseUrl(info.serviceURL); !parsed) return cx_common::Fail(parsed.error());
  info.containerURL = info.serviceURL + "/" + sources::azure::EscapePath(container);
  // This moves the credential out, so cred must not be read after this line.
  auto signing = sources::azure::NewSigningTransport(std::move(*cred), SourceTransport(options), options.clock);
  auto client = std::make_shared<const ContainerClient>(std::move(info), std::move(signing));
  return std::make_shared<AzureBlobLister>(std::move(client), options.maxPerList, options.retry);
}

}  // namespace lister::lister::azure
