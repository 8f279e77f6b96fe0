#include "lister/pkg/lister/local/local.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "framework/fennic/escape.h"
#include "lister/pkg/lister/text_lister.h"

namespace lister::lister::local {
namespace {

namespace fs = std::filesystem;

// A place in the walk: the names from the root down to the last file handed out. The walk's
// order compares paths name by name (a directory's files come before the entries that follow
// the directory), which is not the order of the keys as texts.
using Position = std::vector<std::string>;

// The position a marker names below `root`: nothing for the empty marker, no names for the
// root's own key (a root that is a file).
cx_common::Result<std::optional<Position>> PositionOf(const std::string& root, const std::string& marker) {
  if (marker.empty()) return std::optional<Position>();
  auto plain = fennic::QueryUnescape(marker);
  if (!plain) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "marker " + marker + ": " + plain.error().Text());
  }
  const fs::path rel = fs::path(*plain).lexically_relative(fs::path(root));
  Position pos;
  bool below = !rel.empty();
  for (const auto& name : rel) {
    if (name == "..") below = false;
    if (name != "." && !name.empty()) pos.push_back(name.string());
  }
  if (!below) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "marker " + marker + " is not a path below the listed root " + root);
  }
  return std::optional<Position>(std::move(pos));
}

struct Walker {
  const ListArgs& args;
  Batcher& batcher;
  const cx_logger::Logger& log;
  // The key of the last file offered to the batcher: where a walk after a failed one resumes.
  std::string last;

  // Set when the handler refused a batch: that ends the listing, it is no walk to try again
  // (a walk again would resume after files that are in no batch).
  bool refused = false;

  cx_common::Status Offer(const std::string& path) {
    auto c = std::make_shared<Content>();
    c->Key = QueryEscape(path);
    last = c->Key;
    auto s = batcher.Add(std::move(c), std::string_view(last));
    if (!s) refused = true;
    return s;
  }

  // Visits `dir`'s entries in name order, depth first, from after `after` (the rest of a position
  // below `dir`; null: from the start); stops at the first error.
  cx_common::Status Walk(const fs::path& dir, const Position* after, size_t depth) {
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
      const Position* below = nullptr;
      if (after != nullptr) {
        const std::string name = p.filename().string();
        const std::string& mark = (*after)[depth];
        if (name < mark) continue;  // handed out before
        if (name == mark) {
          if (depth + 1 == after->size()) continue;  // the marker's own file
          below = after;                            // resumes inside this directory
        } else {
          after = nullptr;  // past the marker: everything from here on is new
        }
      }
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0) return cx_common::Fail("lstat " + p.string() + ": " + std::strerror(errno));
      if (S_ISDIR(st.st_mode)) {
        log.Info("skip irregular file", {cx_logger::String("path", p.string()), cx_logger::Int("type", st.st_mode & S_IFMT)});
        if (auto s = Walk(p, below, depth + 1); !s) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        log.Info("skip irregular file", {cx_logger::String("path", p.string()), cx_logger::Int("type", st.st_mode & S_IFMT)});
        continue;
      }
      // A file where the marker went on into a directory of that name sits before the marker.
      if (below != nullptr) continue;
      if (auto s = Offer(p.string()); !s) return s;
    }
    return cx_common::Ok();
  }
};

}  // namespace

cx_common::Status LocalFileLister::List(const ListArgs& args0) {
  ListArgs args = args0;
  args.logger = args0.logger.With({cx_logger::String("platform", "Local"), cx_logger::String("path", path_)});
  const cx_logger::Logger& log = args.logger;
  LogStart(log, args.fragFileNum, args.fragMaxSize);
  // Objects gathered before a failed walk stay in the batch; the next walk goes on after them.
  // Batches carry the listing's prefix, not the root: the passes keep each marker under the
  // prefix of its batch and resume each prefix from its own.
  Batcher batcher(args, args.prefix, true);
  Walker walker{args, batcher, log, args.marker};
  // Walks are not paused between: the disk is local and either answers or does not. Failed
  // walks count over the whole listing.
  int left = kMaxRetry;
  bool final = false;
  return cx_common::Retry(
      cx_common::Background(), *cx_common::SystemClock(), ListingRetry(kMaxRetry, std::chrono::milliseconds(0)),
      [&](int attempt) -> cx_common::Status {
        final = true;
        batcher.SetRetryShown(left);
        log.Info("listing objects", {cx_logger::String("path", path_), cx_logger::String("marker", walker.last)});
        auto from = PositionOf(path_, walker.last);
        if (!from) {
          log.Error("invalid marker", {cx_logger::ErrorField(from.error())});
          return cx_common::Fail(from.error());
        }
        struct stat st {};
        cx_common::Status s = cx_common::Ok();
        if (lstat(path_.c_str(), &st) != 0) {
          s = cx_common::Fail("lstat " + path_ + ": " + std::strerror(errno));
        } else if (S_ISREG(st.st_mode)) {
          if (!*from) s = walker.Offer(path_);
        } else if (!S_ISDIR(st.st_mode)) {
          log.Info("skip irregular file", {cx_logger::String("path", path_), cx_logger::Int("type", st.st_mode & S_IFMT)});
        } else if (*from && (*from)->empty()) {
          return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                                 "marker " + walker.last + " is not a path below the listed root " + path_);
        } else {
          log.Info("skip irregular file", {cx_logger::String("path", path_), cx_logger::Int("type", st.st_mode & S_IFMT)});
          s = walker.Walk(path_, *from ? &**from : nullptr, 0);
        }
        if (s) return batcher.Finish(walker.last, false);
        if (walker.refused) return s;
        // A cancelled listing ends at once: walking again would only meet the cancellation again.
        if (args.ctx && args.ctx->Done()) return args.ctx->Err();
        final = false;
        left = kMaxRetry - attempt;
        LogFailedTry(log, "WalkDir", s.error(), left);
        return s;
      },
      [&](const cx_common::Error&, int) { return final ? cx_common::RetryVerdict::Stop() : cx_common::RetryVerdict::Again(); });
}

}  // namespace lister::lister::local
