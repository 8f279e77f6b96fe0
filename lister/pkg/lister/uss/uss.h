// The USS lister: the job's directory and every folder below it, through the USS client's
// listing, cut into batches by the shared Batcher.
//
// Folders are walked as the service lists them: each directory's entries in ascending byte
// order of their names, a folder's contents before the folder's own record. Folder records are
// not handed on (a folder is no object to copy; its files are). A batch's marker is the key of
// its last file, and a listing resumed from such a marker skips every entry up to it in that
// order, whole folders unread, so that no file is listed twice or lost. A failed attempt resumes
// from the last entry handed over; every failed attempt, whatever its cause, counts in the
// listing's budget of 15, so a service that keeps failing ends the listing with its error.
//
// Safe for concurrent List calls, one per prefix: the lister keeps its client and settings;
// every List has its own listing request, batch and position. All USS listings of the process
// share one request-rate limiter.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/cx_common/ratelimit.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/source_options.h"
#include "sources/uss/upyun.h"

namespace lister::lister::uss {

// The service's REST client.
using namespace ::sources::uss;

inline constexpr std::string_view kTopListLimit = "1000";

struct Options : SourceOptions {
  explicit Options(SourceOptions base = {}) : SourceOptions(std::move(base)) {}
  std::map<std::string, std::string> hosts;  // the client's Hosts: another REST endpoint
  ClientOptions client;                       // its transport null: the outer-mode transport
  cx_common::RateLimiterPtr limiter;          // null: the process-wide USS list limiter
};

// True when `name` (a path relative to the listed directory) comes after `pos` in the walk: by
// the first differing segment in byte order, an enclosing folder after what it holds.
bool ComesAfter(const std::string& name, const std::string& pos);

class USSObjectLister;
// Fails with "invalid argument" for an empty operator, password or bucket; in inner mode, when
// the domain cannot be fetched through the outbound-safe client, with the probe's text.
cx_common::Result<std::shared_ptr<USSObjectLister>> NewUSSObjectLister(const std::string& accessKey,
                                                                       const std::string& secretKey,
                                                                       const std::string& bucket,
                                                                       const std::string& cdnDomain,
                                                                       Options options = Options(OptionsFromConfig()));

class USSObjectLister final : public FileLister {
 public:
  USSObjectLister(std::string accessKey, std::string bucket, std::shared_ptr<UpYun> svc, Options options);
  cx_common::Status List(const ListArgs& args) override;

 private:
  const std::string accessKey_;
  const std::string Bucket_;
  const std::shared_ptr<UpYun> svc_;
  const Options options_;
};

}  // namespace lister::lister::uss
