// The internal endpoints' client on the command line: "-internal FILE" makes `call` and `sign`
// use the internal client whose endpoint settings FILE holds (the settings file's "sid" and
// "skey" sign unless -secret-id and VABO_SECRET_KEY are given), and
//
//   vabo-cli sign <METHOD> <key> [-expires S] [-internal FILE] [flags]
//
// prints the Authorization of that request, made without sending anything (a credential while it
// is valid: it goes to the output only).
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

// The flags of `call` and `sign` for the internal client.
void AddInternalFlags(cx_boot::FlagSet& f, const std::string& command);
// Whether the command runs on the internal client.
bool UsesInternal(const cx_boot::FlagSet& f, const std::string& command);
cx_common::Result<trelkit::ClientPtr> MakeInternalClient(const cx_boot::FlagSet& f);
// The internal client's rows first, then `ops`.
std::vector<const trelkit::OpDef*> InternalOps(std::span<const trelkit::OpDef* const> ops);
// sign METHOD KEY: with `internal`, `c` is the internal client.
int Sign(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, const std::vector<std::string>& positional,
         std::ostream& out, std::ostream& err);

}  // namespace tools::vabo_cli::command
