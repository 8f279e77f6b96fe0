/*
 * Builds the internal client from a settings file and runs the two commands, sign and user-config,
 * that can read that file. The -internal flag steers everything: when it is empty the public
 * client is used, otherwise the file is loaded into a settings record, overridden by the flags and
 * the environment, and moved into a new client. Signing falls back on the credentials in that
 * client's record, while user-config prints a freshly loaded record through the field descriptions
 * below. InternalOps merges the operation rows of both clients so that `call` can look them up in
 * one list.
 */
#include "tools/vabo-cli/command/internal.h"

#include <charconv>
#include <cstdlib>

#include "framework/fennic/curl_transport.h"
#include "internal-trelkit/bucket.h"
#include "internal-trelkit/object.h"
#include "tools/vabo-cli/command/command.h"
#include "trelkit/record.h"

namespace internal_trelkit {

// The settings records as the command line prints them: keyed by the file's names, the secret key
// masked. Of this file alone (found by the codec through the record types' namespace).
static const trelkit::rec::RecordDesc& Describe(const VestrelConfig*) {
  using trelkit::rec::Kind;
  // The keys are the names printed in the JSON, so renaming one changes the command's output and
  // not only this table.
  static const trelkit::rec::Field kFields[] = {
      TK_FIELD(VestrelConfig, Namespace, "namespace", Kind::Element, trelkit::rec::kNone),
      TK_FIELD(VestrelConfig, Service, "service", Kind::Element, trelkit::rec::kNone),
  };
  // Static, because the function hands out a reference to it that has to stay valid after the
  // return.
  static const trelkit::rec::RecordDesc kDesc{"VestrelConfig", "", kFields};
  return kDesc;
}

static const trelkit::rec::RecordDesc& Describe(const UserConfig*) {
  using trelkit::rec::Kind;
  // SKey is the one field flagged kSecret, which is what maskSecrets in PrintUserConfig is turned
  // on for. Another credential added to the record needs the same flag here.
  static const trelkit::rec::Field kFields[] = {
      TK_FIELD(UserConfig, Host, "host", Kind::Element, trelkit::rec::kNone),
      TK_FIELD(UserConfig, SID, "sid", Kind::Element, trelkit::rec::kNone),
      TK_FIELD(UserConfig, SKey, "skey", Kind::Element, trelkit::rec::kSecret),
      TK_FIELD(UserConfig, UseVestrel, "use_vestrel", Kind::Element, trelkit::rec::kNone),
      TK_FIELD(UserConfig, URL, "url", Kind::Element, trelkit::rec::kNone),
      TK_FIELD(UserConfig, Vestrel, "vestrel", Kind::Element, trelkit::rec::kNone),
  };
  static const trelkit::rec::RecordDesc kDesc{"UserConfig", "", kFields};
  return kDesc;
}

}  // namespace internal_trelkit

namespace tools::vabo_cli::command {
namespace {

// AddInternalFlags and UsesInternal both go by this list: a command left out of it neither gets
// the -internal flag nor has it looked up.
constexpr const char* kInternalCommands[] = {"call", "sign", "upload", "download", "user-config"};

bool TakesInternal(const std::string& command) {
  for (const char* c : kInternalCommands)
    if (command == c) return true;
  return false;
}

// The settings file as the internal client takes it: UserConfig::Load into a record of defaults.
cx_common::Result<internal_trelkit::UserConfig> LoadSettings(const std::string& path) {
  internal_trelkit::UserConfig uc;
  if (auto st = internal_trelkit::UserConfig::Load(path, uc); !st) return cx_common::Fail(st.error());
  return uc;
}

// The signing credentials: the flag and the environment, else the settings file's.
std::pair<std::string, std::string> Credentials(const cx_boot::FlagSet& f, const internal_trelkit::UserConfig* uc) {
  std::string id = f.Get("secret-id");
  // getenv gives null for an unset variable, and a std::string must not be built from null, so
  // that case becomes an empty key.
  const char* env = std::getenv(kSecretKeyEnv);
  std::string key = env != nullptr ? env : "";
  // Null means that no settings file is in play. Each half falls back on its own: with -secret-id
  // given and the variable unset, the pair is the flag's id with the file's SKey.
  if (uc != nullptr) {
    if (id.empty()) id = uc->SID;
    if (key.empty()) key = uc->SKey;
  }
  return {id, key};
}

}  // namespace

void AddInternalFlags(cx_boot::FlagSet& f, const std::string& command) {
  if (!TakesInternal(command)) return;
  f.AddText("internal", "", "the internal client, from this endpoint settings file (user_config.yaml)");
  // Here the flag has a default; presign defines its own -expires without one and so insists on a
  // value.
  if (command == "sign") f.AddText("expires", "600", "the seconds the signature stays valid");
}

// The command is tested first, so the flag is asked for only where AddInternalFlags has defined
// it.
bool UsesInternal(const cx_boot::FlagSet& f, const std::string& command) {
  return TakesInternal(command) && !f.Get("internal").empty();
}

cx_common::Result<trelkit::ClientPtr> MakeInternalClient(const cx_boot::FlagSet& f) {
  auto uc = LoadSettings(f.Get("internal"));
  if (!uc) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "-internal: " + uc.error().Text());
  // A non-empty -host replaces the file's host, and must do so before the record is moved into the
  // client.
  if (!f.Get("host").empty()) uc->Host = f.Get("host");
  internal_trelkit::HttpClient h;
  // Credentials returns copies, so the id and key stay valid once the record has been moved away
  // on the last line.
  const auto [id, key] = Credentials(f, &*uc);
  fennic::TransportPtr network = fennic::NewCurlTransport();
  // Without an id the requests go straight to the network transport, unsigned; with one, the
  // authorization transport is put in front of it.
  h.Transport = id.empty() ? network : internal_trelkit::NewAuthorizationTransport(id, key, network);
  return trelkit::ClientPtr(internal_trelkit::NewClient(h, *std::move(uc)));
}

// Rows are looked up by facade and name together, in the list as it grows, so a row that occurs
// twice in `ops` is added once and the order of `ops` is kept.
std::vector<const trelkit::OpDef*> InternalOps(std::span<const trelkit::OpDef* const> ops) {
  std::vector<const trelkit::OpDef*> all(internal_trelkit::InternalBucketOps().begin(),
                                         internal_trelkit::InternalBucketOps().end());
  // A row of the public client that the internal one has as well is the internal one's.
  for (const trelkit::OpDef* op : ops)
    if (trelkit::FindOp(std::string(op->facade) + "." + std::string(op->name), all) == nullptr) all.push_back(op);
  return all;
}

// `positional` must already hold the method and the key, as both are read without a size check.
// `internal` must tell the truth about `c`, because the casts below do not test its type.
int Sign(trelkit::Client& c, bool internal, const cx_boot::FlagSet& f, const std::vector<std::string>& positional,
         std::ostream& out, std::ostream& err) {
  int seconds = 0;
  const std::string& text = f.Get("expires");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number of at least 1: "600" passes, "600s" stops before the end, "0"
  // is too small, and an empty or overflowing text sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1) {
    err << "vabo-cli sign: -expires wants a number of seconds\n";
    return 2;
  }
  // The fallback credentials come from the record the client already holds, so the file is not
  // read a second time.
  const internal_trelkit::UserConfig* uc =
      internal ? &static_cast<internal_trelkit::Client&>(c).UserConf() : nullptr;
  const auto [id, key] = Credentials(f, uc);
  if (id.empty() || key.empty()) {
    err << "vabo-cli sign: a secret id and key are needed (-secret-id and " << kSecretKeyEnv << ")\n";
    return 2;
  }
  // The internal client answers with a Result and the public one with a plain string that is empty
  // on failure. Starting from a failure lets both share the check below: an empty string leaves
  // "no signature" in place.
  cx_common::Result<std::string> auth = cx_common::Fail("no signature");
  if (internal) {
    auth = static_cast<internal_trelkit::Client&>(c).Object.GetSignature(nullptr, positional[0], positional[1], id, key,
                                                                         std::chrono::seconds(seconds));
  } else if (std::string s = c.Object.GetSignature(nullptr, positional[0], positional[1], id, key,
                                                    std::chrono::seconds(seconds), {});
             !s.empty()) {
    auth = std::move(s);
  }
  if (!auth) {
    err << "vabo-cli sign: " << auth.error().Text() << "\n";
    return 1;
  }
  out << *auth << "\n";
  return 0;
}

int PrintUserConfig(const cx_boot::FlagSet& f, std::ostream& out, std::ostream& err) {
  if (f.Get("internal").empty()) {
    err << "vabo-cli user-config: -internal FILE names the settings file\n";
    return 2;
  }
  // The record is shown as loaded: -host, -secret-id and the environment, which MakeInternalClient
  // and Credentials apply, have no effect here.
  auto uc = LoadSettings(f.Get("internal"));
  if (!uc) {
    // The loader's texts name places and keys, never a value of the file.
    err << "vabo-cli user-config: " << uc.error().Text() << "\n";
    return 1;
  }
  trelkit::rec::JsonMode mode;
  mode.maskSecrets = true;
  // The first argument only picks the Describe overload by its pointer type; the values are read
  // from the second.
  auto text = trelkit::rec::WriteJson(internal_trelkit::Describe(&*uc), &*uc, mode);
  if (!text) {
    err << "vabo-cli user-config: " << text.error().Text() << "\n";
    return 1;
  }
  out << *text << "\n";
  return 0;
}

}  // namespace tools::vabo_cli::command
