// The file-transfer commands of vabo-cli:
//
//   vabo-cli upload <file> <key> [-part-size MiB] [-threads N] [-checkpoint] [flags]
//   vabo-cli crc64 <file>
//
// upload sends the file in parts with a pool of workers (one put for a file of at most one part),
// resuming an unfinished upload of the key with -checkpoint, and prints one progress line per
// event ("progress started|data|completed|failed <bytes> <consumed>/<total>"), then the object's
// Location and ETag. crc64 prints the file's CRC-64 as the service's integrity field writes it.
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

// The exit status as Run gives it.
int RunCrc64(const std::string& file, std::ostream& out, std::ostream& err);
int RunUpload(trelkit::Client& c, const cx_boot::FlagSet& f, bool checkpoint, const std::string& file,
              const std::string& key, std::ostream& out, std::ostream& err);
int RunDownload(trelkit::Client& c, const cx_boot::FlagSet& f, bool checkpoint, const std::string& key,
                const std::string& file, std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
