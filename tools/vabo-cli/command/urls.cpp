/*
 * Makes presigned URLs and has the client upload what a URL serves. Both commands check their one
 * numeric flag first, returning 2 if it does not fit, then make a single call on the client's
 * Object and return 1 if that fails. They read two positional arguments without checking how many
 * there are, so the caller must have done so.
 */
#include "tools/vabo-cli/command/urls.h"

#include <charconv>

#include "trelkit/errors.h"
#include "trelkit/fromurl.h"
#include "trelkit/presign.h"

namespace tools::vabo_cli::command {
namespace {

// A whole number of at least `min`, or nothing.
std::optional<int> Number(const std::string& text, int min) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping early, overflow and an empty text all give nothing: with a `min` of 1, "8" yields 8,
  // while "8M", "0" and "" are refused.
  if (ec != std::errc() || end != text.data() + text.size() || v < min) return std::nullopt;
  return v;
}

}  // namespace

void AddURLFlags(cx_boot::FlagSet& f, const std::string& command) {
  // The empty default makes the flag mandatory, because Number refuses an empty text.
  if (command == "presign") f.AddText("expires", "", "the seconds the URL stays valid");
  if (command == "put-from-url") f.AddText("part-size", "8", "the part size in MiB");
}

int Presign(trelkit::Client& c, const cx_boot::FlagSet& f, const std::vector<std::string>& positional, bool merged,
            std::ostream& out, std::ostream& err) {
  const auto expires = Number(f.Get("expires"), 1);
  if (!expires) {
    err << "vabo-cli presign: -expires wants a number of seconds\n";
    return 2;
  }
  trelkit::PresignedURLOptions o;
  o.SignMerged = merged;
  auto url = c.Object.GetPresignedURL2(nullptr, positional[0], positional[1], std::chrono::seconds(*expires), o);
  if (!url) {
    err << "vabo-cli presign: " << url.error().Text() << "\n";
    return 1;
  }
  out << *url << "\n";
  return 0;
}

int PutFromURL(trelkit::Client& c, const cx_boot::FlagSet& f, const std::vector<std::string>& positional,
               std::ostream& out, std::ostream& err) {
  const auto partSize = Number(f.Get("part-size"), 1);
  if (!partSize) {
    err << "vabo-cli put-from-url: -part-size wants a number of MiB\n";
    return 2;
  }
  trelkit::ObjectPutFromURLOptions o;
  o.PartSize = *partSize;
  auto res = c.Object.PutFromURL(nullptr, positional[0], positional[1], &o);
  if (!res) {
    // The source URL may carry credentials and can turn up in the error, so it is masked.
    err << "vabo-cli put-from-url: " << trelkit::MaskURLSecrets(res.error().Text()) << "\n";
    return 1;
  }
  // A result without a response prints 0 as its status.
  out << (res->Response ? res->Response->StatusCode : 0) << "\nETag: " << res->Result.ETag << "\n";
  return 0;
}

}  // namespace tools::vabo_cli::command
