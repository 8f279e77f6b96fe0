// The commands of vabo-cli, a small command-line tool over the storage client:
//
//   vabo-cli call <Operation> [-arg name=value]... [-options FILE.json] [-body FILE] [flags]
//
// calls any row of the client's operation tables by name ("Facade.Name", or a name one facade
// alone has): the path arguments by name, the options record (and a record body) as JSON keyed by
// member names, a stream body as the file's bytes. It prints the answer's status and the result
// record as JSON (secret members masked), or the body of a row that returns bytes.
//
//   vabo-cli put <key> <file> [flags]    vabo-cli get <key> [file] [flags]    vabo-cli head <key> [flags]
//
// are the object operations the services use;
//
//   vabo-cli select <key> <expression> [-out FILE] [flags]
//
// prints the records a query over the object selects, or writes them to the file. Every command takes the endpoint flags
// (-endpoint URL for the bucket, -batch-url, -fetch-url, -service-url, -ximo-url, -orvenna-url,
// -host, -secret-id); the secret key and session token are read from VABO_SECRET_KEY and
// VABO_SESSION_TOKEN so that they stay out of the process list. Answer fields that carry
// credentials are printed masked. "vabo-cli -h" prints the usage.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace trelkit {
struct OpDef;
// trelkit/invoke.h.
std::span<const OpDef* const> AllOps();
}  // namespace trelkit

namespace tools::vabo_cli::command {

inline constexpr const char* kSecretKeyEnv = "VABO_SECRET_KEY";
inline constexpr const char* kSessionTokenEnv = "VABO_SESSION_TOKEN";

// Runs the command in `args` (without the program name) over the rows `ops`; the exit status:
// 0 done, 2 a usage error (told on `err`), 1 a failure of the call (told on `err`).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::span<const trelkit::OpDef* const> ops = trelkit::AllOps());

}  // namespace tools::vabo_cli::command
