/*
 * Moves files to and from the service and computes the checksum of a local file. The valueless
 * switch is taken out of the raw arguments before the flags are parsed, and reaches the run
 * functions as a bool. Upload and download then share one path: parse the two numbers, fill in the
 * options with a listener that prints progress, and call either the internal client's function or
 * the public client's Object. Status 2 means the arguments were refused before any transfer began,
 * 1 that the work itself failed.
 */
#include "tools/vabo-cli/command/transfer.h"

#include <charconv>
#include <memory>

#include "framework/cx_boot/flags.h"
#include "internal-trelkit/transfer.h"
#include "trelkit/client.h"
#include "trelkit/download.h"
#include "trelkit/errors.h"
#include "trelkit/reader.h"
#include "trelkit/upload.h"

namespace tools::vabo_cli::command {
namespace {

// Writes one line per event to a borrowed stream, which must outlive the listener; the transfer
// options share ownership of the listener.
class ProgressLines final : public trelkit::ProgressListener {
 public:
  explicit ProgressLines(std::ostream& out) : out_(out) {}
  void ProgressChangedCallback(const trelkit::ProgressEvent& e) override {
    static constexpr const char* kNames[] = {"started", "data", "completed", "failed"};
    // The mask keeps the index within the four names whatever number the event type holds: 3 gives
    // "failed", and 4 would wrap round to "started".
    out_ << "progress " << kNames[static_cast<int>(e.EventType) & 3] << " " << e.RWBytes << " " << e.ConsumedBytes
         << "/" << e.TotalBytes;
    // An error text can quote a request URL, so its secrets are masked before it is printed.
    if (e.Err) out_ << " " << trelkit::MaskURLSecrets(e.Err->Text());
    out_ << "\n";
  }

 private:
  std::ostream& out_;
};

// An empty text succeeds and leaves `v` alone, so the callers' initial 0 stands for a flag that
// was not given. Otherwise the whole text must be used up: "8" sets 8, "8x" fails.
bool ParseInt(const std::string& text, int64_t& v) {
  if (text.empty()) return true;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size();
}

}  // namespace

void AddTransferFlags(cx_boot::FlagSet& f, std::string_view command) {
  if (command != "upload" && command != "download") return;
  f.AddText("part-size", "", "the part size in MiB (none: chosen from the file's size)");
  f.AddText("threads", "", "the number of workers moving parts (none: one)");
}

std::vector<std::string> TakeTransferSwitches(const std::vector<std::string>& args, bool& checkpoint) {
  std::vector<std::string> out;
  checkpoint = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // From a bare "--" on, the rest is copied as it stands, the marker included, so a later
    // "-checkpoint" remains an ordinary argument.
    if (args[i] == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // The switch counts only after an upload or download command word: {"upload", "a",
    // "-checkpoint", "k"} becomes {"upload", "a", "k"} with `checkpoint` true. Under another
    // command it stays in the list.
    if (i > 0 && (args[0] == "upload" || args[0] == "download") && (args[i] == "-checkpoint" || args[i] == "--checkpoint")) {
      checkpoint = true;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

int RunCrc64(const std::string& file, std::ostream& out, std::ostream& err) {
  auto f = trelkit::FileReader::Open(file);
  if (!f) {
    err << "vabo-cli crc64: " << f.error().Text() << "\n";
    return 1;
  }
  // The first star opens the Result and the second the reader it holds. Reading can fail even
  // after a successful open, hence the second check.
  auto crc = trelkit::calCRC64(**f);
  if (!crc) {
    err << "vabo-cli crc64: " << crc.error().Text() << "\n";
    return 1;
  }
  out << *crc << "\n";
  return 0;
}

int RunUpload(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, bool checkpoint, const std::string& file,
              const std::string& key, std::ostream& out, std::ostream& err) {
  int64_t part = 0, threads = 0;
  // The range of `threads` is checked while it is still 64 bits wide, so the cast to int below
  // cannot change its value.
  if (!ParseInt(f.Get("part-size"), part) || !ParseInt(f.Get("threads"), threads) || threads > 1024 || threads < 0) {
    err << "vabo-cli upload: -part-size and -threads take a whole number (threads at most 1024)\n";
    return 2;
  }
  if (internal && checkpoint) {
    // The internal client's upload never resumes: the switch would be taken and not honoured.
    err << "vabo-cli upload: -checkpoint: the internal client's upload does not resume\n";
    return 2;
  }
  trelkit::MultiUploadOptions o;
  o.PartSize = part;
  o.ThreadPoolSize = static_cast<int>(threads);
  o.CheckPoint = checkpoint;
  // Both nested option records start out empty and have to be created before a listener can be set
  // in them.
  o.OptIni.emplace().ObjectPutHeaderOptions.emplace().Listener = std::make_shared<ProgressLines>(out);
  auto res = internal ? internal_trelkit::Upload(static_cast<internal_trelkit::Client&>(c), nullptr, key, file, &o)
                      : c.Object.Upload(nullptr, key, file, &o);
  if (!res) {
    err << "vabo-cli: " << trelkit::MaskURLSecrets(res.error().Text()) << "\n";
    return 1;
  }
  out << "Location: " << res->Result.Location << "\nETag: " << res->Result.ETag << "\n";
  return 0;
}

int RunDownload(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, bool checkpoint, const std::string& key,
                const std::string& file, std::ostream& out, std::ostream& err) {
  int64_t part = 0, threads = 0;
  if (!ParseInt(f.Get("part-size"), part) || !ParseInt(f.Get("threads"), threads) || threads > 1024 || threads < 0) {
    err << "vabo-cli download: -part-size and -threads take a whole number (threads at most 1024)\n";
    return 2;
  }
  trelkit::MultiDownloadOptions o;
  o.PartSize = part;
  o.ThreadPoolSize = static_cast<int>(threads);
  // Passed on for either client: the refusal that RunUpload makes has no counterpart here, since
  // the internal download can resume.
  o.CheckPoint = checkpoint;
  o.Opt.emplace().Listener = std::make_shared<ProgressLines>(out);
  auto res = internal ? internal_trelkit::Download(static_cast<internal_trelkit::Client&>(c), nullptr, key, file, &o)
                      : c.Object.Download(nullptr, key, file, &o);
  if (!res) {
    err << "vabo-cli: " << trelkit::MaskURLSecrets(res.error().Text()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tools::vabo_cli::command
