// The internal endpoints' client on the command line: "-internal FILE" makes `call`, `sign`,
// `upload` and `download` use the internal client whose endpoint settings FILE holds (read by
// UserConfig::Load: a key given twice, or a file without a document, is refused; the settings
// file's "sid" and "skey" sign unless -secret-id and VABO_SECRET_KEY are given),
//
//   vabo-cli sign <METHOD> <key> [-expires S] [-internal FILE] [flags]
//
// prints the Authorization of that request, made without sending anything (a credential while it
// is valid: it goes to the output only), and
//
//   vabo-cli user-config -internal FILE
//
// prints the record the file loads into, as JSON keyed by the file's names, "skey" masked.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "framework/cx_boot/flags.h"
#include "framework/cx_common/error.h"
#include "trelkit/client.h"

namespace trelkit {
struct OpDef;
}

namespace tools::vabo_cli::command {

// The flags of the commands that run on the internal client.
void AddInternalFlags(cx_boot::FlagSet& f, const std::string& command);
// Whether the command runs on the internal client.
bool UsesInternal(const cx_boot::FlagSet& f, const std::string& command);
cx_common::Result<trelkit::ClientPtr> MakeInternalClient(const cx_boot::FlagSet& f);
// The internal client's rows first, then `ops`.
std::vector<const trelkit::OpDef*> InternalOps(std::span<const trelkit::OpDef* const> ops);
// sign METHOD KEY: with `internal`, `c` is the internal client.
int Sign(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, const std::vector<std::string>& positional,
         std::ostream& out, std::ostream& err);
// user-config: 0 printed, 2 no -internal, 1 a file that does not load (its error on `err`).
int PrintUserConfig(const cx_boot::FlagSet& f, std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
