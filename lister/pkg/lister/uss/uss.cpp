/*
 * Lists the files under a directory by walking its tree through the UpYun client and handing them
 * on in batches. The factory checks its arguments and builds the client; List runs the walk under
 * a retry loop. The link between attempts is pos, the last file offered: the object callback
 * advances it, and ComesAfter uses it to pass over what an earlier attempt has covered. This works
 * only as long as ComesAfter matches the order in which the walk yields entries.
 */
#include "lister/pkg/lister/uss/uss.h"

#include <vector>

#include "framework/fennic/escape.h"

namespace lister::lister::uss {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_logger::String;

namespace {

// Empty parts are dropped, so "a//b/" gives "a" and "b". The results are views into p and must not
// outlive it.
std::vector<std::string_view> Segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The empty prefix needs its own case, since joining it would put a slash in front of the name.
std::string JoinKey(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? CleanPath(name) : CleanPath(prefix + "/" + name);
}

}  // namespace

// Compares segment by segment, not as plain text, because a walk finishes folder a before it goes
// on to a-b. As plain strings "a-b" sorts before "a/b", as '-' is below '/'; here "a-b" comes
// after "a/b" because the segment "a-b" is greater than "a".
bool ComesAfter(const std::string& name, const std::string& pos) {
  const auto a = Segments(name), b = Segments(pos);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  // One encloses the other: the folder's record follows its contents.
  return a.size() < b.size();
}

cx_common::Result<std::shared_ptr<USSObjectLister>> NewUSSObjectLister(const std::string& accessKey,
                                                                       const std::string& secretKey,
                                                                       const std::string& bucket,
                                                                       const std::string& cdnDomain, Options options) {
  if (accessKey.empty() || secretKey.empty() || bucket.empty()) {
    return Fail(ErrorKind::kInvalidArgument, "invalid argument");
  }
  std::string domain = cdnDomain.starts_with("http") ? cdnDomain : "http://" + cdnDomain;
  // Inner mode sends one trial request, limited to ten seconds in total, and refuses the endpoint
  // when the send fails; the status of an answer is not looked at. The domain serves this probe
  // alone, as the client below is given options.hosts.
  if (options.innerMode) {
    fennic::Request probe;
    probe.url = domain;
    probe.timeouts.total = std::chrono::seconds(10);
    auto got = SourceTransport(options)->Send(std::move(probe));
    if (!got) {
      return Fail(ErrorKind::kPermission,
                  "ssrf warning > invalid endpoint: " + domain + " can not get public ip > " + got.error().Text() + " ");
    }
  }
  ClientOptions co = options.client;
  // A transport set for the client itself takes precedence over the general one.
  if (!co.transport) co.transport = options.transport;
  auto svc = std::make_shared<UpYun>(UpYunConfig{bucket, accessKey, secretKey, "", options.hosts, ""}, std::move(co));
  return std::make_shared<USSObjectLister>(accessKey, bucket, std::move(svc), std::move(options));
}

USSObjectLister::USSObjectLister(std::string accessKey, std::string bucket, std::shared_ptr<UpYun> svc, Options options)
    : accessKey_(std::move(accessKey)), Bucket_(std::move(bucket)), svc_(std::move(svc)), options_(std::move(options)) {}

cx_common::Status USSObjectLister::List(const ListArgs& args) {
  ListArgs call = args;
  call.logger = args.logger.With({String("platform", "USS"), String("bucket", Bucket_), String("region", ""),
                                  String("prefix", args.prefix)});
  const cx_logger::Logger& logger = call.logger;
  LogStart(logger, args.fragFileNum, args.fragMaxSize);
  const cx_common::ContextPtr ctx = args.ctx ? args.ctx : cx_common::Background();

  // The position: the last entry handed over, relative to the listed directory.
  std::string pos;
  // A marker is an escaped key with the prefix in it, while pos is plain and relative. With prefix
  // "d", the marker "d%2Fa.txt" decodes to "d/a.txt", loses "d/" and leaves "a.txt".
  if (!args.marker.empty()) {
    auto plain = fennic::QueryUnescape(args.marker);
    if (!plain) return Fail(ErrorKind::kInvalidArgument, "the marker does not decode: " + plain.error().Text());
    pos = *plain;
    const std::string base = args.prefix.empty() ? "" : CleanPath(args.prefix) + "/";
    if (!base.empty() && pos.starts_with(base)) pos = pos.substr(base.size());
  }

  GetObjectsConfig cfg;
  cfg.Path = "/" + args.prefix;
  cfg.Headers["X-List-Limit"] = std::string(kTopListLimit);
  cfg.MaxListLevel = -1;
  cfg.QuitChan = ctx;
  // Every failure comes back here, to be counted in the listing's budget.
  cfg.MaxPageTries = 1;
  cfg.Limiter = options_.limiter;
  // Reads pos at the time of the call. With pos at "b/x", folder "a" is skipped as finished, while
  // "b" is entered because it encloses the position and may hold more files.
  cfg.SkipDir = [&pos](const std::string& folder) { return !pos.empty() && !ComesAfter(folder, pos); };

  Batcher batcher(call, args.prefix, true);
  // A batch the handler refused ends the listing: another attempt would resume after its files.
  std::optional<cx_common::Error> refused;
  // Returning false stops the walk, true goes on. Folder records and files up to pos are passed
  // over with true, so a repeated walk does not hand on a file twice.
  cfg.ObjectsChan = [&](FileInfo fi) {
    if (ctx->Done()) return false;
    if (fi.IsDir) return true;
    if (!pos.empty() && !ComesAfter(fi.Name, pos)) return true;
    auto c = std::make_shared<Content>();
    c->Key = fennic::QueryEscape(JoinKey(args.prefix, fi.Name));
    c->LastModified = fi.Time.value_or(cx_common::WallTime{});
    c->Size = fi.Size;
    // The position moves even if the file is still waiting in the batcher. That loses nothing,
    // since the batcher lives outside the attempts and keeps its files through a retry.
    pos = fi.Name;
    // Copied first because c is moved from in the same call that needs its key.
    const std::string marker = c->Key;
    if (auto st = batcher.Add(std::move(c), marker); !st) {
      refused = st.error();
      return false;
    }
    return true;
  };

  // A failed walk goes on after the last file it offered; the tries count over the whole listing.
  int left = kMaxRetry;
  bool final = false;
  auto listed = cx_common::Retry(
      ctx, *cx_common::OrSystemClock(options_.retry.clock), options_.retry.Policy(kMaxRetry),
      [&](int attempt) -> cx_common::Status {
        // Assumed final until proven otherwise: the early returns below keep it set and stop the
        // retries, and just the path with tries left clears it.
        final = true;
        logger.Info("listing objects", {String("marker", pos)});
        auto st = svc_->List(ctx, cfg);
        // The refusal and the cancellation are examined before st, because both stop the walk from
        // inside the callback, and a walk cut short must not pass for a complete listing.
        if (refused) return Fail(*refused);
        if (CheckCanceled(ctx, logger)) return Fail(ctx->Err().error());
        if (st) return st;
        logger.Error("ListReturnError", {cx_logger::ErrorField(st.error())});
        batcher.SetRetryShown(left - 1);
        left = kMaxRetry - attempt;
        LogFailedTry(logger, "failed to list objects", st.error(), left);
        if (left <= 0) return Fail(cx_common::Error::Wrap("max retry limit reached", st.error()));
        final = false;
        return st;
      },
      [&](const cx_common::Error&, int) { return final ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
  if (!listed) {
    // If final is still set, the last attempt chose its own error. If not, it asked for another
    // attempt that did not run.
    if (final) return listed;
    // Ended during a pause.
    (void)CheckCanceled(ctx, logger);
    return Fail(ctx->Err().error());
  }
  // The closing marker is the key of the last file passed, or the position the call started from
  // when nothing new was found; it is empty when there was neither.
  return batcher.Finish(pos.empty() ? "" : fennic::QueryEscape(JoinKey(args.prefix, pos)));
}

}  // namespace lister::lister::uss
