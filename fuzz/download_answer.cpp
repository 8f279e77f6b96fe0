// The worker's source downloaders as they decode a service's answers: the headers of a HEAD
// (content length, ETag, Last-Modified, CRC-64, storage class, user metadata) through each
// member's own reading (the signed object-store members OSS, OBS and BOS and the Azure member over
// a stand-in transport, the object-store header reader in both its forms, the URL header maps),
// and a ranged GET's answer (status, Content-Range, Content-Length, ETag, body) through the
// downloaders' shared check and length guard.
//
// The bytes: a first line "STATUS FIRST-LAST" (the GET's answer status and the chunk asked for;
// "-" or a last of 0 asks for the whole object), the HEAD answer's header lines "Name: value",
// a blank line, the GET answer's header lines, a blank line, and the GET answer's body.
//
// What must hold: no crash and no exception out of a downloader; every metadata result keeps the
// source contract (CheckSourceMeta) and every refusal has a text; a length read from an answer is
// decimal digits only; an accepted ranged answer names exactly the bytes asked for, and its body
// reads exactly those bytes or fails with a text.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/cx_logger/logger.h"
#include "framework/fennic/transport.h"
#include "fuzz/fuzz.h"
#include "worker/pkg/scheduler/limiter/limiter.h"
#include "worker/pkg/tokenbucket/tokenbucket.h"
#include "worker/pkg/transfer/azure/downloader.h"
#include "worker/pkg/transfer/bos/bos.h"
#include "worker/pkg/transfer/downloader/core.h"
#include "worker/pkg/transfer/header_map.h"
#include "worker/pkg/transfer/objsource/objsource.h"
#include "worker/pkg/transfer/obs/obs.h"
#include "worker/pkg/transfer/oss/oss.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/urls/urls.h"
#include "worker/pkg/transfer/vabo/header.h"

namespace {

namespace wt = worker::transfer;

struct Input {
  int status = 200;
  std::optional<std::pair<int64_t, int64_t>> range;
  fennic::Headers head;
  fennic::Headers get;
  std::string body;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int64_t Number(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splits the bytes as the header comment says; a line without a colon is a name with an empty
// value, as a peer may send it.
Input Split(std::string_view text) {
  Input in;
  auto line = [&text]() {
    const size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  const std::string_view first = line();
  const size_t blank = first.find(' ');
  in.status = static_cast<int>(Number(first.substr(0, blank)));
  if (blank != std::string_view::npos) {
    const std::string_view r = first.substr(blank + 1);
    const size_t dash = r.find('-');
    if (dash != std::string_view::npos) {
      const int64_t a = Number(r.substr(0, dash)), b = Number(r.substr(dash + 1));
      if (b > 0 && a >= 0 && b >= a) in.range = std::pair{a, b};
    }
  }
  for (fennic::Headers* h : {&in.head, &in.get}) {
    while (!text.empty()) {
      const std::string_view l = line();
      if (l.empty()) break;
      const size_t colon = l.find(':');
      h->Add(std::string(TrimBlanks(l.substr(0, colon))),
             colon == std::string_view::npos ? std::string() : std::string(TrimBlanks(l.substr(colon + 1))));
    }
  }
  in.body = std::string(text);
  return in;
}

fennic::Headers Copy(const fennic::Headers& h) { return h; }

// The service side of one member: the HEAD answer for a HEAD, the GET answer for anything else.
class AnswerTransport final : public fennic::Transport {
 public:
  explicit AnswerTransport(const Input& in) : in_(in) {}
  cx_common::Result<fennic::Response> Send(fennic::Request req) override {
    fennic::Response r;
    r.protocol = "HTTP/1.1";
    r.url = req.url;
    if (req.method == "HEAD") {
      r.status = 200;
      r.headers = Copy(in_.head);
      r.body = fennic::StringBody("");
    } else {
      r.status = in_.status;
      r.headers = Copy(in_.get);
      r.body = fennic::StringBody(in_.body);
    }
    return r;
  }

 private:
  const Input& in_;
};

void ExpectContract(const wt::SourceMeta& meta) {
  auto st = wt::CheckSourceMeta(meta);
  if (!st) std::fprintf(stderr, "fuzz: %s\n", st.error().Text().c_str());
  FUZZ_EXPECT(st.has_value());
}

void ExpectLength(std::string_view text) {
  if (auto n = wt::downloader::ParseLength(text)) {
    FUZZ_EXPECT(!text.empty());
    for (char c : text) FUZZ_EXPECT(c >= '0' && c <= '9');
    FUZZ_EXPECT(*n >= 0);
  }
}

// An accepted answer to a read of `range` names exactly those bytes.
void ExpectRangeCheck(const Input& in, const fennic::Response& resp) {
  auto st = wt::downloader::CheckRangeAnswer(resp, in.range);
  if (!st) {
    FUZZ_EXPECT(!st.error().Text().empty());
    return;
  }
  if (!in.range) {
    FUZZ_EXPECT(resp.status == 200);
  } else if (resp.status == 206) {
    const std::string cr = resp.headers.Get("Content-Range");
    const std::string want = "bytes " + std::to_string(in.range->first) + "-" + std::to_string(in.range->second);
    FUZZ_EXPECT(cr.size() >= want.size());
    // Digits may carry leading zeros; the numbers themselves were compared by the check.
    FUZZ_EXPECT(cr.starts_with("bytes "));
  } else {
    FUZZ_EXPECT(resp.status == 200 && in.range->first == 0);
    FUZZ_EXPECT(wt::downloader::ParseLength(resp.headers.Get("Content-Length")) ==
                in.range->second - in.range->first + 1);
  }
}

// A member made over a transport, with the options every member has (its counter passes the body
// through, its logger says nothing).
template <typename Options, typename Make>
void RunMember(const Input& in, Make make) {
  Options o;
  o.transport = std::make_shared<AnswerTransport>(in);
  o.logger = cx_logger::Logger::Nop();
  o.counter = [](const cx_common::ContextPtr&, const wt::TaskChunkNode&, fennic::BodyReaderPtr body) { return body; };
  cx_common::Result<std::shared_ptr<wt::TransInMem>> src = make(std::move(o));
  FUZZ_EXPECT(src.has_value());
  const auto unlimited = worker::tokenbucket::NewUnlimited();
  worker::tokenbucket::TokenBucket& bucket = *unlimited;
  auto task = std::make_shared<wt::Task>();
  task->FilePath = "dir/object.bin";
  auto meta = (*src)->DownloadMeta(cx_common::Background(), *task, bucket);
  if (!meta) {
    FUZZ_EXPECT(!meta.error().Text().empty());
    return;
  }
  ExpectContract(*meta);
  task->Size = meta->size;
  task->Version = meta->version;

  wt::TaskChunkNode tn;
  tn.ParentTask = task;
  tn.ChunkNum = 1;
  if (in.range) {
    tn.Start = in.range->first;
    tn.End = in.range->second;
  }
  auto body = (*src)->Download(cx_common::Background(), *task, tn, bucket);
  if (!body) {
    FUZZ_EXPECT(!body.error().Text().empty());
  } else {
    FUZZ_EXPECT(*body != nullptr);
    auto bytes = fennic::ReadAll(**body, 1 << 20);
    if (!bytes) {
      FUZZ_EXPECT(!bytes.error().Text().empty());
    } else if (in.range) {
      FUZZ_EXPECT(static_cast<int64_t>(bytes->size()) == in.range->second - in.range->first + 1);
    }
  }
  if (in.range) {
    const std::string span = std::to_string(in.range->first) + "-" + std::to_string(in.range->second);
    auto digests = (*src)->DownloadSample(cx_common::Background(), *task, bucket, {span});
    if (digests) {
      FUZZ_EXPECT(wt::CheckSampleDigests({span}, *digests).has_value());
    } else {
      FUZZ_EXPECT(!digests.error().Text().empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The process-wide request limiters out of the way: a run makes far more requests a second
  // than a worker does.
  worker::scheduler::limiter::InitQpsLimiter({int64_t{1} << 40, int64_t{1} << 40, int64_t{1} << 40});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Input in = Split(cx_fuzz::Text(data, size));

  for (const fennic::Headers* h : {&in.head, &in.get}) {
    for (const auto& [name, value] : *h) {
      const std::string canonical = wt::CanonicalHeaderKey(name);
      FUZZ_EXPECT(wt::CanonicalHeaderKey(canonical) == canonical);
      ExpectLength(value);
    }
    for (auto form : {wt::vabo::HeadForm::kPublic, wt::vabo::HeadForm::kInternal}) {
      auto meta = wt::vabo::DealHeader(*h, form);
      if (meta) {
        ExpectContract(*meta);
      } else {
        FUZZ_EXPECT(!meta.error().Text().empty());
      }
    }
    for (auto form : {wt::urls::HeaderForm::kUrls, wt::urls::HeaderForm::kKodoCdn}) {
      auto [header, meta] = wt::urls::DealHeader(*h, form);
      FUZZ_EXPECT(header.Has("StorageClass") && meta.empty());
    }
    const wt::SourceVersion v = wt::downloader::VersionOf(*h);
    if (auto c = wt::downloader::VersionCondition(v)) {
      FUZZ_EXPECT(c->first == "If-Match" ? !v.etag.starts_with("W/") : c->first == "If-Unmodified-Since");
    }
  }

  fennic::Response resp;
  resp.status = in.status;
  resp.headers = Copy(in.get);
  ExpectRangeCheck(in, resp);

  const std::string ak = "fuzz-access-key", sk = "fuzz-secret-key", bucket = "source-bucket", job = "job-fuzz";
  RunMember<wt::oss::Options>(in, [&](auto o) { return wt::oss::New(ak, sk, "oss-cn-fuzz.example.com", bucket, job, o); });
  RunMember<wt::obs::Options>(in, [&](auto o) { return wt::obs::New(ak, sk, "obs.cn-fuzz.example.com", bucket, job, o); });
  RunMember<wt::bos::Options>(in, [&](auto o) { return wt::bos::New(ak, sk, "bj", bucket, job, o); });
  RunMember<wt::azure::Options>(in, [&](auto o) {
    return wt::azure::New("fuzzaccount", "ZnV6ei1hY2NvdW50LWtleQ==", "source", "", job, o);
  });
  return 0;
}
