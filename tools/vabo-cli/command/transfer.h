// The file-transfer commands of vabo-cli:
//
//   vabo-cli upload <file> <key> [-part-size MiB] [-threads N] [-checkpoint] [flags]
//   vabo-cli download <key> <file> [-part-size MiB] [-threads N] [-checkpoint] [flags]
//   vabo-cli crc64 <file>
//
// upload sends the file in parts with a pool of workers (one put for a file of at most one part),
// resuming an unfinished upload of the key with -checkpoint, and prints one progress line per
// event ("progress started|data|completed|failed <bytes> <consumed>/<total>"), then the object's
// Location and ETag. download fetches the object in ranges, resuming from the file's checkpoint
// with -checkpoint, with the same progress lines. crc64 prints the file's CRC-64 as the service's
// integrity field writes it.
//
// With -internal FILE both run on the internal client under its rules (internal-trelkit/transfer.h):
// its upload never resumes and names no Location for a single put, its download sends no progress
// events and keeps a durable checkpoint.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace cx_boot {
class FlagSet;
}
namespace trelkit {
class Client;
}

namespace tools::vabo_cli::command {

// The flags of the transfer command `command` (none for other commands).
void AddTransferFlags(cx_boot::FlagSet& f, std::string_view command);
// `args` without the switches of the transfer commands (flags that take no value), and whether
// "-checkpoint" was among them.
std::vector<std::string> TakeTransferSwitches(const std::vector<std::string>& args, bool& checkpoint);

// The exit status as Run gives it. With `internal`, `c` is the internal client.
int RunCrc64(const std::string& file, std::ostream& out, std::ostream& err);
int RunUpload(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, bool checkpoint, const std::string& file,
              const std::string& key, std::ostream& out, std::ostream& err);
int RunDownload(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, bool checkpoint, const std::string& key,
                const std::string& file, std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
