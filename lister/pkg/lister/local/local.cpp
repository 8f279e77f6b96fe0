#include "lister/pkg/lister/local/local.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lister/pkg/lister/text_lister.h"

namespace lister::lister::local {
namespace {

namespace fs = std::filesystem;

// Visits `dir`'s entries in name order, depth first; stops at the first error.
cx_common::Status Walk(const fs::path& dir, const ListArgs& args, Batcher& batcher, const cx_logger::Logger& log) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return cx_common::Fail("open " + dir.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const auto& p : entries) {
    if (CheckCanceled(args.ctx, log)) return cx_common::Fail(args.ctx->Err().error());
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return cx_common::Fail("lstat " + p.string() + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      log.Info("skip irregular file", {cx_logger::String("path", p.string()), cx_logger::Int("type", st.st_mode & S_IFMT)});
      if (auto s = Walk(p, args, batcher, log); !s) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      log.Info("skip irregular file", {cx_logger::String("path", p.string()), cx_logger::Int("type", st.st_mode & S_IFMT)});
      continue;
    }
    auto c = std::make_shared<Content>();
    c->Key = QueryEscape(p.string());
    batcher.Add(std::move(c), std::string_view());
  }
  return cx_common::Ok();
}

}  // namespace

cx_common::Status LocalFileLister::List(const ListArgs& args0) {
  ListArgs args = args0;
  args.logger = args0.logger.With({cx_logger::String("platform", "Local"), cx_logger::String("path", path_)});
  const cx_logger::Logger& log = args.logger;
  LogStart(log, args.fragFileNum, args.fragMaxSize);
  // The batch survives a failed walk on purpose: the next walk adds what it meets again.
  Batcher batcher(args, path_, true);
  // Walks are not paused between: the disk is local and either answers or does not.
  RetryBudget budget(kMaxRetry, std::chrono::milliseconds(0), /*restore=*/false);
  for (;;) {
    batcher.SetRetryShown(budget.Remaining());
    log.Info("listing objects", {cx_logger::String("path", path_), cx_logger::String("marker", args.marker)});
    struct stat st {};
    cx_common::Status s = cx_common::Ok();
    if (lstat(path_.c_str(), &st) != 0) {
      s = cx_common::Fail("lstat " + path_ + ": " + std::strerror(errno));
    } else if (S_ISREG(st.st_mode)) {
      auto c = std::make_shared<Content>();
      c->Key = QueryEscape(path_);
      batcher.Add(std::move(c), std::string_view());
    } else if (!S_ISDIR(st.st_mode)) {
      log.Info("skip irregular file", {cx_logger::String("path", path_), cx_logger::Int("type", st.st_mode & S_IFMT)});
    } else {
      log.Info("skip irregular file", {cx_logger::String("path", path_), cx_logger::Int("type", st.st_mode & S_IFMT)});
      s = Walk(path_, args, batcher, log);
    }
    if (s) {
      batcher.Finish("", false);
      return cx_common::Ok();
    }
    // A cancelled listing ends at once: walking again would only meet the cancellation again.
    if (args.ctx && args.ctx->Done()) return args.ctx->Err();
    if (!budget.Failed(args.ctx, log, "WalkDir", s.error())) return cx_common::Fail(s.error());
  }
}

}  // namespace lister::lister::local
