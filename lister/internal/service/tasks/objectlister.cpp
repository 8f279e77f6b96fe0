/*
 * Turns a job description into the lister that walks its source, and builds the two predicates
 * that decide which listed objects are kept. newObjectLister chooses a kind, lays the job's fields
 * out as a vector of texts and passes it to the maker registered for that kind. The makers in
 * RealListerMakers read those texts by position, so a row in newObjectLister and its maker must
 * agree on order and length. Errors of a maker go back to the caller unchanged. The filters read
 * the task once, when they are built, and afterwards depend only on what they captured.
 */
#include "lister/internal/service/tasks/objectlister.h"

#include "framework/fennic/escape.h"
#include "lister/internal/service/conf/conf.h"
#include "lister/pkg/lister/aws/aws.h"
#include "lister/pkg/lister/azure/azure.h"
#include "lister/pkg/lister/bos/bos.h"
#include "lister/pkg/lister/innervabo/innervabo.h"
#include "lister/pkg/lister/kodo/kodo.h"
#include "lister/pkg/lister/ks3/ks3.h"
#include "lister/pkg/lister/local/local.h"
#include "lister/pkg/lister/obs/obs.h"
#include "lister/pkg/lister/oss/oss.h"
#include "lister/pkg/lister/pemmet/pemmet.h"
#include "lister/pkg/lister/s3protocol/s3protocol.h"
#include "lister/pkg/lister/source_options.h"
#include "lister/pkg/lister/text_lister.h"
#include "lister/pkg/lister/ufile/ufile.h"
#include "lister/pkg/lister/urls/urls.h"
#include "lister/pkg/lister/uss/uss.h"
#include "lister/pkg/lister/vabo/vabo.h"

namespace lister::service::tasks {

namespace {

// Widens a result holding a concrete lister to one holding the base pointer, so that makers of
// different listers share one signature. An error is passed on as it is.
template <typename T>
cx_common::Result<FileListerPtr> Up(cx_common::Result<std::shared_ptr<T>> made) {
  if (!made) return std::unexpected(made.error());
  return FileListerPtr(std::move(*made));
}

// Cuts blanks from both ends and leaves inner ones. For "  kodo.example:9000 \t", b is 2 and e is
// 18, so 17 characters remain.
std::string Trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  // Text made only of blanks must leave here: substr with npos as its start would throw.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A field without a text value reads as "", so the callers below treat an absent field and an
// empty one alike.
std::string Field(const models::task::JobInfo& job, std::string_view name) { return job.Text(name).value_or(""); }

}  // namespace

// The map is built on the first call, which the language makes safe between threads, and the same
// const map is returned from then on. The makers index their texts without checking the size, so a
// caller that bypasses newObjectLister must supply as many texts as the maker reads.
const ListerMakers& RealListerMakers() {
  static const ListerMakers makers = [] {
    ListerMakers m;
    auto s3 = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::aws::NewS3ObjectLister(t[0], t[1], t[2], t[3]));
    };
    m["S3"] = s3;
    m["S3International"] = s3;
    // Here t[3] is the trimmed endpoint and t[4] the region, as the S3Protocol row lays them out.
    m["S3Protocol"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::s3protocol::NewS3Lister(t[0], t[1], t[2], t[3], t[4]));
    };
    m["KS3"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::ks3::NewKS3ObjectLister(t[0], t[1], t[2], t[3], t[4]));
    };
    m["KODO"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::kodo::NewKODOS3Lister(t[0], t[1], t[2], t[3], t[4]));
    };
    // The fourth text is the empty string that the KODOCDN row supplies; the job's region does not
    // reach this constructor.
    m["KODOCDN"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::kodo::NewKODOCDNLister(t[0], t[1], t[2], t[3]));
    };
    m["VABO"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      // A local run's source is reached on the same road as the other sources' (listerInfo.LocalSourceEndpoint).
      lister::vabo::VaboListerOptions o;
      // The transport is replaced only when the lookup succeeds and also holds a value; otherwise
      // the options keep the transport they were constructed with.
      if (auto local = lister::LocalSourceFromConfig(); local && *local) o.transport = **local;
      return Up(lister::vabo::NewVABOLister(t[0], t[1], t[2], t[3], std::move(o)));
    };
    m["InnerVABO"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::innervabo::NewVABOLister(t[0], t[1], t[2], t[3]));
    };
    // The single text names the list of URLs, either a file name or a URL. The line reader is
    // shared with the lister that turns its lines into objects.
    m["URLS"] = [](const ListerArgs& a) -> cx_common::Result<FileListerPtr> {
      auto lines = std::make_shared<lister::TextLister>(a.texts[0], lister::LineSourceOptionsFromConfig());
      return FileListerPtr(std::make_shared<lister::urls::UrlObjectLister>(lines, lister::InnerModeFromConfig()));
    };
    m["manifest"] = [](const ListerArgs& a) -> cx_common::Result<FileListerPtr> {
      auto lines = std::make_shared<lister::TextLister>(a.texts[0], lister::LineSourceOptionsFromConfig());
      return FileListerPtr(std::make_shared<lister::ManifestFileLister>(lines));
    };
    m["Local"] = [](const ListerArgs& a) -> cx_common::Result<FileListerPtr> {
      return FileListerPtr(std::make_shared<lister::local::LocalFileLister>(a.texts[0]));
    };
    // Region comes before bucket for this constructor, the reverse of most rows; the OSS row swaps
    // them to match.
    m["OSS"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::oss::NewOSSLister(t[0], t[1], t[2], t[3]));
    };
    m["OBS"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      lister::obs::Options o(lister::OptionsFromConfig());
      // This is a callable and not a value: each call reads the service configuration afresh and
      // returns a copy of the two settings.
      o.obsConf = [] {
        const auto& c = conf::ListerConfig.ObsConfig;
        return lister::obs::ObsConfig{c.IsParallelFileSystem, c.ParallelFileSystemBuckets};
      };
      return Up(lister::obs::NewOBSObjectLister(t[0], t[1], t[2], t[3], t[4], std::move(o)));
    };
    m["BOS"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::bos::NewBOSObjectLister(t[0], t[1], t[2], t[3], t[4]));
    };
    m["AZURE"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      return Up(lister::azure::NewAzureBlobLister(t[0], t[1], t[2], t[3]));
    };
    m["UFile"] = [](const ListerArgs& a) -> cx_common::Result<FileListerPtr> {
      const auto& t = a.texts;
      // Texts 4 to 8 fill the client configuration in member order and text 9 is a flag carried as
      // text: exactly "true" switches it on, anything else leaves it off.
      lister::ufile::Config cfg{t[4], t[5], t[6], t[7], t[8], t[9] == "true"};
      return FileListerPtr(std::make_shared<lister::ufile::UFileObjectLister>(t[0], t[1], t[2], t[3], std::move(cfg)));
    };
    // The quick pass consumes the job's topic into its event store; the slow pass reads the store.
    m["incremental"] = [](const ListerArgs& a) {
      // The texts are the job id, the two configured credentials and the source description. This
      // maker is the one that also uses the context, the store and the pass; the others read just
      // their texts.
      const auto& t = a.texts;
      return Up(lister::pemmet::NewPemmetLister(a.ctx, t[0], t[1], t[2], t[3], a.incrStore, a.quick));
    };
    m["USS"] = [](const ListerArgs& a) {
      const auto& t = a.texts;
      lister::uss::Options o(lister::OptionsFromConfig());
      // Made once for the process, at the first USS listing, with the configured rate.
      o.limiter = lister::uss::UssListRatelimit(conf::ListerConfig.GlobalConf.ListRate);
      return Up(lister::uss::NewUSSObjectLister(t[0], t[1], t[2], t[3], std::move(o)));
    };
    return m;
  }();
  return makers;
}

// The manifest and incremental branches return before SrcService is read, so such a job is
// accepted even if its service is missing or unknown. The makers are a parameter so that the
// choice can be exercised without building real listers.
cx_common::Result<FileListerPtr> newObjectLister(const cx_common::ContextPtr& ctx, const models::task::JobInfo& job,
                                                 const jobstore::StorePtr& incrStore, bool quick,
                                                 const cx_logger::Logger& log, const ListerMakers& makers) {
  // The transparent comparison of the map lets a string_view be looked up directly. A kind that
  // has no maker becomes an error naming that kind.
  auto make = [&](std::string_view kind, ListerArgs args) -> cx_common::Result<FileListerPtr> {
    auto it = makers.find(kind);
    if (it == makers.end()) return cx_common::Fail(std::string(kind) + " lister is not built");
    return it->second(args);
  };
  const std::string jobId = Field(job, "JobId");
  if (std::string manifest = Field(job, "ManifestURL"); !manifest.empty()) {
    log.Info("newObjectLister enter manifest", {cx_logger::String("jobId", jobId)});
    return make("manifest", ListerArgs{.texts = {manifest}, .ctx = ctx, .incrStore = nullptr, .quick = quick});
  }
  if (std::string incr = Field(job, "IncrSrcInfo"); !incr.empty()) {
    const auto& ic = conf::ListerConfig.IncreaseConfig;
    // The credentials come from the service configuration, not from the job's own source keys, and
    // this is the one branch that hands the store on.
    return make("incremental", ListerArgs{.texts = {jobId, ic.SecretId, ic.SecretKey, incr}, .ctx = ctx, .incrStore = incrStore, .quick = quick});
  }
  const std::string service = Field(job, "SrcService");
  const std::string ak = Field(job, "SrcSecretId"), sk = Field(job, "SrcSecretKey"), bucket = Field(job, "SrcBucket"),
                    region = Field(job, "SrcRegion");
  using Texts = std::vector<std::string>;
  // Each row reorders k, which holds key id, secret, bucket and region at indexes 0 to 3, into the
  // parameter order of its maker. With region "reg" and bucket "bkt", the OSS row yields reg
  // before bkt, while KS3 yields bkt, an empty text, then reg. When a maker's parameters change,
  // its row must change with it.
  static const std::map<std::string, std::function<Texts(const models::task::JobInfo&, const Texts&)>, std::less<>> rows = {
      {"S3", [](auto&, const Texts& k) { return k; }},
      {"S3International", [](auto&, const Texts& k) { return k; }},
      {"S3Protocol", [](auto& j, const Texts& k) { return Texts{k[0], k[1], k[2], Trim(Field(j, "KodoEndpoint")), k[3]}; }},
      {"OBS", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[2], k[3], ""}; }},
      {"OSS", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[3], k[2]}; }},
      {"USS", [](auto&, const Texts& k) { return k; }},
      {"BOS", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[2], k[3], ""}; }},
      {"VABO", [](auto&, const Texts& k) { return k; }},
      {"InnerVABO", [](auto&, const Texts& k) { return k; }},
      {"KS3", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[2], "", k[3]}; }},
      {"KODO", [](auto& j, const Texts& k) { return Texts{k[0], k[1], k[2], k[3], Trim(Field(j, "KodoEndpoint"))}; }},
      {"KODOCDN", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[2], ""}; }},
      {"URLS",
       [](auto& j, const Texts&) {
         // A non-empty file name wins over the URL; with SrcFileName "" and a SrcFileUrl, the URL
         // is used.
         std::string name = Field(j, "SrcFileName");
         return Texts{name.empty() ? Field(j, "SrcFileUrl") : name};
       }},
      {"AZURE", [](auto&, const Texts& k) { return k; }},
      {"Local", [](auto&, const Texts& k) { return Texts{k[3]}; }},
      // The client configuration repeats the keys, the bucket and the region as its file host,
      // with an empty bucket host and the upload MD5 check off.
      {"UFile", [](auto&, const Texts& k) { return Texts{k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3], "", "false"}; }},
  };
  // The name is looked up untrimmed and case-sensitively, so an absent service ends here too, with
  // nothing after the words "unknown service".
  auto row = rows.find(service);
  if (row == rows.end())
    return cx_common::Fail("invalid argument: unknown service " + service);
  return make(service, ListerArgs{.texts = row->second(job, {ak, sk, bucket, region}), .ctx = ctx, .incrStore = nullptr, .quick = quick});
}

// The span is read once, so later changes to the task do not reach a filter already made. An
// unreadable span does not fail the call: it is logged as an error and yields a filter that
// rejects.
lister::ObjectFilter GetTimeSpanFilter(const models::task::Task& task, const cx_logger::Logger& log) {
  auto span = task.GetTimeSpan();
  if (!span) {
    cx_logger::Logger l = log.With({cx_logger::String("jobId", task.Id())});
    l.Error("checkTimeSpan no time span", {cx_logger::String("error", span.error().Text())});
    // A filter the job asked for but whose span is unreadable keeps nothing rather than all.
    return [l](const lister::Content& object) {
      l.Debug("checkTimeSpan_false", {cx_logger::String("key", object.Key), cx_logger::Time("ts", object.LastModified)});
      return false;
    };
  }
  auto [start, end] = *span;
  cx_logger::Logger l = log.With({cx_logger::String("jobId", task.Id()), cx_logger::Time("startT", start),
                                  cx_logger::Time("endT", end)});
  // Both ends are exclusive: for 100 to 200, times 101 and 199 pass while 100 and 200 do not.
  // Equal or reversed ends therefore keep nothing.
  return [l, start, end](const lister::Content& object) {
    // An object without a time (a manifest or URL-list line) carries the zero time, which no
    // real span holds; it is refused explicitly so that a span from the epoch does not keep it.
    const bool keep = object.LastModified != cx_common::WallTime{} && object.LastModified > start && object.LastModified < end;
    // Every object is logged: at debug level, since a listing may hold millions.
    l.Debug(keep ? "checkTimeSpan_true" : "checkTimeSpan_false",
            {cx_logger::String("key", object.Key), cx_logger::Time("ts", object.LastModified)});
    return keep;
  };
}

// Fails when the rules cannot be read, so a bad rule stops the job before any object is judged.
cx_common::Result<lister::ObjectFilter> GetRegexFilter(const models::task::Task& task, const cx_logger::Logger& log) {
  auto rules = task.GetRegexps();
  if (!rules) return std::unexpected(rules.error());
  // The returned function may be copied, and all copies share this one vector instead of
  // duplicating the rules. It is const, so calls only read it.
  auto shared = std::make_shared<const std::vector<models::task::Regexp>>(std::move(*rules));
  const std::string jobId = task.Id();
  return lister::ObjectFilter([shared, jobId, log](const lister::Content& object) {
    // Rules are written against the plain key: "photos%2Fa+b.jpg" is matched as "photos/a b.jpg".
    // Matching the raw text would make "^photos/" miss it.
    auto key = fennic::QueryUnescape(object.Key);
    if (!key) {
      log.Error("GetRegexFilter Decode Key Error", {cx_logger::String("jobId", jobId),
                                                     cx_logger::String("error", key.error().Text()),
                                                     cx_logger::String("key", object.Key)});
      return false;
    }
    log.Debug("regex key", {cx_logger::String("jobId", jobId), cx_logger::String("key", *key)});
    for (const auto& rule : *shared) {
      // The result has three outcomes: an error, no match, or a match. The error must be tested
      // before the value is read.
      auto found = rule.Find(*key);
      if (!found) {
        log.Error("regex key match error", {cx_logger::String("key", *key), cx_logger::String("error", found.error().Text()),
                                            cx_logger::String("rule", rule.Pattern())});
        continue;
      }
      if (*found) return true;
    }
    // An empty rule list also ends here, so it keeps no object.
    return false;
  });
}

}  // namespace lister::service::tasks
