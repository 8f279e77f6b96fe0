// Test helpers of the S3-family listers: a log sink, a handler that keeps every batch, and a
// scripted S3 listing stand-in on a loopback port (for what a real server cannot be made to do:
// omit elements, fail on purpose, hang). Test-only; not part of any library.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/peer_testing.h"
#include "lister/pkg/lister/lister.h"
#include "sources/s3/s3client.h"

namespace lister::lister::listing_fixture {

class LogSink final : public cx_logger::WriteSyncer {
 public:
  cx_common::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return cx_common::Ok();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Lines that contain `needle`.
  size_t Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    size_t n = 0, start = 0;
    while (start < text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      if (std::string_view(text_).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
      start = end + 1;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct Batch {
  std::string marker;
  std::vector<std::string> keys;
  int64_t num = 0;
  int64_t skip = 0;
  std::string prefix;
};

// Keeps every batch handed over.
struct Collector {
  std::mutex mu;
  std::vector<Batch> batches;
  std::vector<ContentPtr> objects;

  ResultHandler Handler() {
    return [this](const std::string&, Result& r) -> cx_common::Status {
      std::lock_guard lock(mu);
      Batch b{r.Marker, {}, r.Num, r.Skip, r.Prefix};
      for (const auto& c : r.Contents) {
        b.keys.push_back(c->Key);
        objects.push_back(c);
      }
      batches.push_back(std::move(b));
      return cx_common::Ok();
    };
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> all;
    for (const auto& b : batches) all.insert(all.end(), b.keys.begin(), b.keys.end());
    return all;
  }
};

// One scripted answer of the stand-in.
struct Answer {
  int status = 200;
  std::string body;
};

// An S3 listing stand-in: every GET goes to `script` with the query's marker (decoded by the
// server, as a service sees it) and the request number (0-based).
class ListingStandIn {
 public:
  using Script = std::function<Answer(const httplib::Request& req, int n)>;
  explicit ListingStandIn(Script script) : script_(std::move(script)), server_(MakeServer()) {}

  int port() const { return server_.port(); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> Markers() {
    std::lock_guard lock(mu_);
    return markers_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<httplib::Headers> Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::unique_ptr<httplib::Server> MakeServer() {
    auto s = std::make_unique<httplib::Server>();
    s->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int n;
      {
        std::lock_guard lock(mu_);
        n = static_cast<int>(markers_.size());
        markers_.push_back(req.has_param("marker") ? req.get_param_value("marker") : "");
        paths_.push_back(req.path);
        headers_.push_back(req.headers);
      }
      Answer a = script_(req, n);
      res.status = a.status;
      res.set_content(a.body, "application/xml");
    });
    return s;
  }

  Script script_;
  std::mutex mu_;
  std::vector<std::string> markers_;
  std::vector<std::string> paths_;
  std::vector<httplib::Headers> headers_;
  fennic::testpeer::Running<httplib::Server> server_;
};

// A ListBucketResult body; null texts leave the element out. Its keys and markers are said to be
// URL-encoded unless `encodingType` is null.
inline std::string Page(const std::vector<std::string>& keys, const char* isTruncated, const char* marker = "",
                        const char* nextMarker = nullptr, const char* encodingType = "url") {
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>";
  if (encodingType) b += std::string("<EncodingType>") + encodingType + "</EncodingType>";
  if (marker) b += std::string("<Marker>") + marker + "</Marker>";
  if (nextMarker) b += std::string("<NextMarker>") + nextMarker + "</NextMarker>";
  if (isTruncated) b += std::string("<IsTruncated>") + isTruncated + "</IsTruncated>";
  for (const auto& k : keys) {
    b += "<Contents><Key>" + k + "</Key><LastModified>2020-09-13T12:26:40.000Z</LastModified><Size>7</Size></Contents>";
  }
  return b + "</ListBucketResult>";
}

// A ListBucketResult page of the vabo service. Objects without a time of their own get
// `defaultTime`; `encodingType` (when set) is named on the page.
struct PageObject {
  std::string key;
  std::string time = {};
};
inline std::string VaboPage(const std::string& defaultTime, const std::string& encodingType,
                            const std::vector<PageObject>& objs, bool truncated, const std::string& marker,
                            const std::string& next, const std::vector<std::string>& prefixes) {
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>src</Name><Marker>" + marker +
                  "</Marker>";
  if (!next.empty()) b += "<NextMarker>" + next + "</NextMarker>";
  b += std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>";
  if (!encodingType.empty()) b += "<EncodingType>" + encodingType + "</EncodingType>";
  for (const auto& o : objs) {
    b += "<Contents><Key>" + o.key + "</Key><LastModified>" + (o.time.empty() ? defaultTime : o.time) +
         "</LastModified><Size>3</Size></Contents>";
  }
  for (const auto& p : prefixes) b += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return b + "</ListBucketResult>";
}

// Query-decoded keys; one that does not decode shows as "<undecodable ...>".
inline std::vector<std::string> Decoded(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    auto d = sources::s3::QueryUnescape(k);
    out.push_back(d ? *d : "<undecodable " + k + ">");
  }
  return out;
}

// Keys "k/<4 digits>", in that order whatever a server's collation, with awkward tails ("%41",
// "+", "%zz", blanks, non-ASCII, a lone "%") exactly at both sides of the 1,000-key page
// boundaries: the last key of a page is where the next page starts.
inline std::vector<std::string> BoundaryKeys() {
  const std::vector<std::pair<int, std::string>> tails = {
      {998, "%41"}, {999, "+"}, {1000, "%zz"}, {1001, " x y"}, {1998, "\xC3\xBC\xE2\x82\xAC"},
      {1999, "+%41 %zz%"}, {2000, " "}, {2001, "%"}};
  std::vector<std::string> keys;
  for (int i = 0; i < 2003; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k/%04d", i);
    keys.emplace_back(k);
  }
  for (const auto& [i, tail] : tails) keys[static_cast<size_t>(i)] += tail;
  return keys;
}

inline ListArgs Args(const cx_logger::Logger& logger, ResultHandler handler, int64_t fragFileNum = 1000,
                     std::string marker = "", cx_common::ContextPtr ctx = cx_common::Background()) {
  ListArgs a;
  a.ctx = std::move(ctx);
  a.taskId = "job-1";
  a.prefix = "";
  a.marker = std::move(marker);
  a.fragFileNum = fragFileNum;
  a.fragMaxSize = int64_t{1} << 40;
  a.handler = std::move(handler);
  a.logger = logger;
  return a;
}

// Lists the whole range of `keys` (in listing order) in batches of `fragFileNum`, then again from
// every batch marker: each run hands every key it covers exactly once, in order, and a run from
// a batch's marker lists exactly the keys after that batch.
inline void ExpectEveryKeyOnce(FileLister& lister, const std::vector<std::string>& keys,
                               const cx_logger::Logger& logger, int64_t fragFileNum = 700) {
  Collector whole;
  ASSERT_TRUE(lister.List(Args(logger, whole.Handler(), fragFileNum)));
  ASSERT_EQ(Decoded(whole.Keys()), keys);
  size_t handed = 0;
  for (size_t b = 0; b < whole.batches.size(); ++b) {
    handed += whole.batches[b].keys.size();
    SCOPED_TRACE("resumed from batch " + std::to_string(b) + ", marker \"" + whole.batches[b].marker + "\"");
    Collector again;
    ASSERT_TRUE(lister.List(Args(logger, again.Handler(), fragFileNum, whole.batches[b].marker)));
    const std::vector<std::string> rest = Decoded(again.Keys());
    ASSERT_FALSE(rest.empty() && handed < keys.size());
    const size_t start = rest.empty() ? keys.size() : static_cast<size_t>(std::find(keys.begin(), keys.end(), rest.front()) - keys.begin());
    EXPECT_EQ(start, handed) << "a resumed listing repeats objects of the batches before";
    EXPECT_EQ(rest, std::vector<std::string>(keys.begin() + static_cast<std::ptrdiff_t>(std::min(start, keys.size())), keys.end()));
  }
}

}  // namespace lister::lister::listing_fixture
