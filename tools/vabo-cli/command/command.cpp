/*
 * Parses a vabo-cli command line and runs the command it names. Run finds the row in kCommands and
 * hands over to RunCommand, which declares the flags, splits positional arguments from them, makes
 * a client where the command needs one and dispatches. `call` works from the operation tables:
 * Call finds the row, PathArgs puts the path arguments in order, RecordFromFile fills records
 * through their descriptors and invoke sends the request. The other commands use the client's
 * object methods or helpers declared in the neighbouring headers.
 */
#include "tools/vabo-cli/command/command.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "framework/cx_boot/flags.h"
#include "framework/cx_common/secret.h"
#include "framework/fennic/curl_transport.h"
#include "trelkit/auth.h"
#include "trelkit/client.h"
#include "trelkit/encoding.h"
#include "trelkit/invoke.h"
#include "trelkit/object.h"
#include "trelkit/reader.h"
#include "trelkit/select.h"
#include "tools/vabo-cli/command/copies.h"
#include "tools/vabo-cli/command/internal.h"
#include "tools/vabo-cli/command/transfer.h"
#include "tools/vabo-cli/command/urls.h"

namespace tools::vabo_cli::command {
namespace {

// This text is kept by hand beside kCommands, while the usage of a single command is built from
// its synopsis; a change to a command's arguments belongs in both.
constexpr const char* kUsage =
    "usage: vabo-cli call <Operation> [-arg name=value]... [-options FILE.json] [-body FILE] [flags]\n"
    "       vabo-cli put <key> <file> [flags]\n"
    "       vabo-cli get <key> [file] [flags]\n"
    "       vabo-cli head <key> [flags]\n"
    "       vabo-cli select <key> <expression> [-out FILE] [flags]\n"
    "       vabo-cli presign <METHOD> <key> -expires S [-merged] [flags]\n"
    "       vabo-cli put-from-url <key> <URL> [-part-size MiB] [flags]\n"
    "       vabo-cli upload <file> <key> [-part-size MiB] [-threads N] [-checkpoint] [flags]\n"
    "       vabo-cli download <key> <file> [-part-size MiB] [-threads N] [-checkpoint] [flags]\n"
    "       vabo-cli crc64 <file>\n"
    "       vabo-cli sign <METHOD> <key> [-expires S] [-internal FILE] [flags]\n"
    "       vabo-cli user-config -internal FILE\n"
    "call, sign, upload and download take -internal FILE: the internal client of that endpoint\n"
    "settings file.\n"
    "       vabo-cli <command> -h   prints the flags of a command\n"
    "The secret key and session token are read from VABO_SECRET_KEY and VABO_SESSION_TOKEN.\n";

constexpr const char* kMask = "***";

// A row of the command table. RunCommand stops collecting positional arguments at max_args and
// refuses a line with fewer than min_args, so the bounds must cover each index the command's
// branch reads from `positional`.
struct Named {
  const char* name;
  size_t min_args, max_args;  // positional arguments after the command (call: the operation)
  const char* synopsis;
};
// Only `get` has bounds that differ: with one argument the bytes go to the output, with two they
// go to a file.
constexpr Named kCommands[] = {
    {"call", 1, 1, "<Operation> [-arg name=value]... [-options FILE.json] [-body FILE]\ncalls one operation by name"},
    {"put", 2, 2, "<key> <file>\nuploads the file's bytes under the key"},
    {"get", 1, 2, "<key> [file]\nwrites the object's bytes to the file, or to the output"},
    {"head", 1, 1, "<key>\nprints the object's status and header fields"},
    {"select", 2, 2, "<key> <expression> [-out FILE]\nprints the records the query selects, or writes them to the file"},
    {"presign", 2, 2, "<METHOD> <key> -expires S [-merged]\nprints a presigned URL of the object, and nothing else"},
    {"put-from-url", 2, 2, "<key> <URL> [-part-size MiB]\nuploads what the http(s) URL serves under the key"},
    {"upload", 2, 2,
     "<file> <key> [-part-size MiB] [-threads N] [-checkpoint]\nuploads the file in parts, resuming an unfinished "
     "upload with -checkpoint"},
    {"download", 2, 2,
     "<key> <file> [-part-size MiB] [-threads N] [-checkpoint]\nfetches the object into the file in ranges, resuming "
     "from the file's checkpoint with -checkpoint"},
    {"crc64", 1, 1, "<file>\nprints the file's CRC-64"},
    {"sign", 2, 2, "<METHOD> <key> [-expires S]\nprints the Authorization of the request, and nothing else"},
    {"user-config", 0, 0, "-internal FILE\nprints the record the endpoint settings file loads into, the secret key masked"},
};

// Declares the flags shared by the commands, then those of `call` or `select`. Call and Select,
// which read the latter, run for these commands alone.
void AddFlags(cx_boot::FlagSet& f, bool call, bool select) {
  f.AddText("endpoint", "", "the bucket URL (http://host[:port])");
  f.AddText("batch-url", "", "the batch-job endpoint");
  f.AddText("fetch-url", "", "the fetch endpoint");
  f.AddText("service-url", "", "the service endpoint");
  f.AddText("ximo-url", "", "the data-processing endpoint");
  f.AddText("orvenna-url", "", "the metadata-search endpoint");
  f.AddText("host", "", "the Host field of every request");
  f.AddText("secret-id", "", "the secret id that signs requests (none: unsigned)");
  if (call) {
    f.AddList("arg", "a path argument, name=value (repeatable)");
    f.AddText("options", "", "a JSON file of the options record, keyed by member names");
    f.AddText("body", "", "a JSON file of the body record, or the bytes of a stream body");
  }
  if (select) f.AddText("out", "", "the file the records are written to (replaced), instead of the output");
}

cx_common::Result<std::string> ReadFile(const std::string& path) {
  // Binary mode keeps line ends and zero bytes as they are, which matters for stream bodies. The
  // whole file is held in memory, and an empty file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

cx_common::Result<trelkit::ClientPtr> MakeClient(const cx_boot::FlagSet& f) {
  trelkit::BaseURL u;
  // Pairs each flag with the member it fills. A flag not given leaves its member as BaseURL built
  // it, and a URL that does not parse is reported under the name of its flag.
  const std::pair<const char*, std::optional<trelkit::Url>*> urls[] = {
      {"endpoint", &u.BucketURL}, {"batch-url", &u.BatchURL}, {"fetch-url", &u.FetchURL},
      {"service-url", &u.ServiceURL}, {"ximo-url", &u.XimoURL}, {"orvenna-url", &u.OrvennaURL}};
  for (const auto& [flag, into] : urls) {
    const std::string& text = f.Get(flag);
    if (text.empty()) continue;
    auto parsed = trelkit::Url::Parse(text);
    if (!parsed) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("-") + flag + ": " + parsed.error().Text());
    *into = std::move(*parsed);
  }
  trelkit::HttpClient h;
  fennic::TransportPtr network = fennic::NewCurlTransport();
  // The flag alone decides on signing: without -secret-id the plain network transport is used,
  // even when the environment holds a key.
  if (!f.Get("secret-id").empty()) {
    const char* key = std::getenv(kSecretKeyEnv);
    const char* token = std::getenv(kSessionTokenEnv);
    // A variable that is set but empty counts as missing, so the command stops here and does not
    // sign with an empty key.
    if (key == nullptr || *key == '\0')
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("-secret-id needs ") + kSecretKeyEnv);
    // The session token is optional: getenv gives null for an unset variable, and that becomes
    // empty text here. The signing transport wraps the network one, which still does the sending.
    h.Transport = std::make_shared<trelkit::AuthorizationTransport>(f.Get("secret-id"), key, token ? token : "", network);
  } else {
    h.Transport = network;
  }
  auto client = trelkit::NewClient(u, h);
  // Set only when given, so that an absent flag does not overwrite what NewClient put there.
  if (!f.Get("host").empty()) client->Host = f.Get("host");
  return client;
}

// Tells whether a header's value must be masked. The token header is compared in lower case, so
// its spelling in the answer does not matter.
bool SecretField(const std::string& name) {
  return cx_common::IsSecretName(name) || trelkit::ToLowerAscii(name) == "x-vabo-security-token";
}

void PrintAnswer(const trelkit::Response& resp, std::ostream& out) {
  out << resp.StatusCode << "\n";
  std::map<std::string, std::vector<std::string>> fields;
  // Grouping by canonical name brings different spellings of one field together. The map then
  // prints the names in sorted order, while repeated values of a field keep the order they have in
  // the answer.
  for (const auto& [name, value] : resp.Header) fields[trelkit::CanonicalHeaderKey(name)].push_back(value);
  for (const auto& [name, values] : fields)
    for (const auto& v : values) out << name << ": " << (SecretField(name) ? kMask : v) << "\n";
}

// Returns the status 1 so that a caller can report and leave in one statement. The text passes
// through MaskURLSecrets first, because an error may quote a URL with credentials in its query.
int Failed(const cx_common::Error& e, std::ostream& err) {
  err << "vabo-cli: " << trelkit::MaskURLSecrets(e.Text()) << "\n";
  return 1;
}

// The path arguments of a row in order: "<key>" is named "key", each "%s" by the row's names.
cx_common::Result<std::vector<std::string>> PathArgs(const trelkit::OpDef& op, const std::vector<std::string>& given) {
  std::map<std::string, std::string> byName;
  for (const auto& g : given) {
    const size_t eq = g.find('=');
    if (eq == std::string::npos || eq == 0)
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "-arg " + g + ": want name=value");
    // The first `=` splits, so a value may contain more of them: `name=a=b` gives `a=b`. A name
    // given twice keeps its last value.
    byName[g.substr(0, eq)] = g.substr(eq + 1);
  }
  std::vector<std::string> out;
  std::string_view p = op.path;
  size_t next = 0;
  // `next` counts both kinds of placeholder. For a path `/<key>/%s` whose row names nothing, the
  // wanted arguments are `key` and then `arg2`, not `arg1`.
  for (size_t i = 0; i < p.size(); ++i) {
    std::string name;
    if (p.substr(i).starts_with("<key>")) {
      name = next < trelkit::kMaxPathArgs && !op.argNames[next].empty() ? std::string(op.argNames[next]) : "key";
    } else if (p.substr(i).starts_with("%s")) {
      name = next < trelkit::kMaxPathArgs && !op.argNames[next].empty() ? std::string(op.argNames[next])
                                                                        : "arg" + std::to_string(next + 1);
    } else {
      continue;
    }
    auto it = byName.find(name);
    if (it == byName.end())
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string(op.name) + " needs -arg " + name + "=...");
    out.push_back(it->second);
    // Erasing each argument as it is used leaves only unknown names for the check after the loop.
    // It also means that the placeholders of one row need different names, since a second use
    // would not find the value.
    byName.erase(it);
    ++next;
  }
  if (!byName.empty())
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           std::string(op.name) + " has no path argument " + byName.begin()->first);
  return out;
}

// A record of `d` read from a JSON file keyed by member names.
cx_common::Result<std::shared_ptr<void>> RecordFromFile(const trelkit::rec::RecordDesc& d, const std::string& path) {
  // Without a make function the descriptor cannot create the object that ReadJson is to fill.
  if (d.make == nullptr)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::string("the record ") + d.name + " cannot be given here");
  auto text = ReadFile(path);
  if (!text) return cx_common::Fail(std::move(text.error()));
  // The pointer carries no type, so the record must only be used together with the descriptor that
  // made it.
  std::shared_ptr<void> r = d.make();
  trelkit::rec::JsonMode names;
  names.memberNames = true;
  if (auto st = trelkit::rec::ReadJson(d, r.get(), *text, names); !st)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, path + ": " + st.error().Text());
  return r;
}

// Passes the bytes of a result on to the output stream. It holds a reference, so the stream must
// outlive the sink; Call creates one for a single request.
class OutSink final : public trelkit::ResultWriter {
 public:
  explicit OutSink(std::ostream& out) : out_(out) {}
  cx_common::Status Write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    return cx_common::Ok();
  }

 private:
  std::ostream& out_;
};

// Runs one operation, with its table row deciding which files are accepted and how the answer is
// printed. An unknown operation, wrong path arguments or a file the row has no place for give 2; a
// file that cannot be read or parsed and a failed request give 1.
int Call(const cx_boot::FlagSet& f, trelkit::Client& c, const std::string& name, std::ostream& out, std::ostream& err,
         std::span<const trelkit::OpDef* const> ops) {
  if (IsCopyCall(name)) return CallCopy(c, f, name, out, err);  // more than one request: copies.h
  const trelkit::OpDef* op = trelkit::FindOp(name, ops);
  if (op == nullptr) {
    err << "vabo-cli call: no operation " << name << "\n";
    return 2;
  }
  auto args = PathArgs(*op, f.GetList("arg"));
  if (!args) {
    err << "vabo-cli call: " << args.error().Text() << "\n";
    return 2;
  }
  // The views point into the strings of `args`, which must stay alive and unchanged until invoke
  // returns.
  std::vector<std::string_view> views(args->begin(), args->end());
  trelkit::InvokeArgs a;
  a.path = views;
  // InvokeArgs gets raw pointers to these records, so the owners are declared out here to last
  // through invoke and, for the result, through the Dump after it.
  std::shared_ptr<void> options, body, result;
  if (!f.Get("options").empty()) {
    if (op->options == nullptr) {
      err << "vabo-cli call: " << op->name << " takes no options\n";
      return 2;
    }
    auto r = RecordFromFile(*op->options, f.Get("options"));
    if (!r) return Failed(r.error(), err);
    options = std::move(*r);
    a.options = options.get();
  }
  if (!f.Get("body").empty()) {
    // A stream body is sent as the bytes of the file, unparsed. A record body is read as JSON
    // first, so a malformed file fails before a request is made.
    if (op->body == trelkit::BodyKind::Stream) {
      auto bytes = ReadFile(f.Get("body"));
      if (!bytes) return Failed(bytes.error(), err);
      a.stream = fennic::StringBody(std::move(*bytes));
    } else if (op->bodyRecord != nullptr) {
      auto r = RecordFromFile(*op->bodyRecord, f.Get("body"));
      if (!r) return Failed(r.error(), err);
      body = std::move(*r);
      a.body = body.get();
    } else {
      err << "vabo-cli call: " << op->name << " takes no body\n";
      return 2;
    }
  }
  // A row with no result record, or with one that cannot be made, leaves `result` null, and the
  // Dump below is skipped.
  if (op->resultRecord != nullptr && op->resultRecord->make != nullptr) {
    result = op->resultRecord->make();
    a.result = result.get();
  }
  OutSink sink(out);
  if (op->result == trelkit::ResultKind::Bytes) a.sink = &sink;
  auto res = trelkit::invoke(c, nullptr, *op, a);
  if (!res) return Failed(res.error(), err);
  out << (*res)->StatusCode << "\n";
  if (result) out << trelkit::rec::Dump(*op->resultRecord, result.get()) << "\n";
  // For this kind of result the body is still unread when invoke returns, so it is read to its end
  // here and printed after the status.
  if (op->result == trelkit::ResultKind::RawOpen && (*res)->Body) {
    auto all = fennic::ReadAll(*(*res)->Body);
    if (!all) return Failed(all.error(), err);
    out << *all;
  }
  return 0;
}

// The records of a query over the object (expression type SQL), to the output or a file.
int Select(const cx_boot::FlagSet& f, trelkit::Client& c, const std::string& key, const std::string& expression,
           std::ostream& out, std::ostream& err) {
  trelkit::ObjectSelectOptions opt;
  opt.Expression = expression;
  opt.ExpressionType = "SQL";
  // With -out the records go to the file and nothing is printed on success.
  if (!f.Get("out").empty()) {
    if (auto st = c.Object.SelectToFile(nullptr, key, f.Get("out"), opt); !st) return Failed(st.error(), err);
    return 0;
  }
  auto s = c.Object.Select(nullptr, key, opt);
  if (!s) return Failed(s.error(), err);
  std::vector<char> buf(64 << 10);
  for (;;) {
    trelkit::SelectRead r = (*s)->Read(buf);
    // The bytes are written before the error and the end are looked at, so data that arrives
    // together with either is not lost. After a failure the records printed so far remain in the
    // output.
    out.write(buf.data(), static_cast<std::streamsize>(r.n));
    if (r.err) return Failed(*r.err, err);
    if (r.eof) break;
  }
  return 0;
}

// Runs one command, with its own name still in given[0]. The order matters: flags are declared
// before parsing, and a client is made only once the argument checks have passed.
int RunCommand(const Named& named, const std::vector<std::string>& given, std::ostream& out, std::ostream& err,
               std::span<const trelkit::OpDef* const> ops) {
  const bool call = std::string_view(named.name) == "call";
  cx_boot::FlagSet f(std::string("vabo-cli ") + named.name);
  f.SetHeader(std::string("usage: vabo-cli ") + named.name + " " + named.synopsis + "\n");
  AddFlags(f, call, std::string_view(named.name) == "select");
  AddURLFlags(f, named.name);
  // The transfer commands' own flags, and their switches (flags without a value) taken out.
  AddTransferFlags(f, named.name);
  AddInternalFlags(f, named.name);
  bool checkpoint = false;
  const std::vector<std::string> args = TakeTransferSwitches(given, checkpoint);
  // The positional arguments come first, the flags after them.
  std::vector<std::string> positional;
  // Index 0 is the command name, so the scan starts at 1.
  size_t i = 1;
  // For `get k out.bin -endpoint U` this collects `k` and `out.bin` and stops with i at 3. An
  // argument that starts with `-` ends the scan early, and a word beyond max_args is left to the
  // flag parser, whose Rest() is checked below.
  for (; i < args.size() && positional.size() < named.max_args && !args[i].starts_with("-"); ++i)
    positional.push_back(args[i]);
  std::vector<std::string> flags(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  bool merged = false;  // presign's bare flag
  if (std::string_view(named.name) == "presign") {
    // The flag has no value, so it is removed before Parse sees the list; the number of elements
    // erased tells whether it was there.
    merged = std::erase_if(flags, [](const std::string& a) { return a == "-merged" || a == "--merged"; }) > 0;
  }
  // Help is answered before the positional arguments are counted, so `put -h` prints its usage
  // although key and file are absent.
  switch (f.Parse(flags)) {
    case cx_boot::FlagSet::Outcome::Help:
      out << f.Usage();
      return 0;
    case cx_boot::FlagSet::Outcome::Error:
      err << "vabo-cli " << named.name << ": " << f.Message() << "\n\n" << f.Usage();
      return 2;
    case cx_boot::FlagSet::Outcome::Ok:
      break;
  }
  if (positional.size() < named.min_args || !f.Rest().empty()) {
    err << "vabo-cli " << named.name << ": wrong arguments\n\n" << f.Usage();
    return 2;
  }
  // These two commands return before a client is made, so they do not depend on the endpoint flags
  // or on a secret key in the environment.
  if (std::string_view(named.name) == "crc64") return RunCrc64(positional[0], out, err);
  if (std::string_view(named.name) == "user-config") return PrintUserConfig(f, out, err);
  const bool internal = UsesInternal(f, named.name);
  // Both makers give the same kind of result, so the commands below need not know which one built
  // their client, apart from those that are passed `internal`.
  auto client = internal ? MakeInternalClient(f) : MakeClient(f);
  if (!client) {
    err << "vabo-cli " << named.name << ": " << client.error().Text() << "\n";
    return 2;
  }
  // `client` keeps the object alive; this reference is good until RunCommand returns.
  trelkit::Client& c = **client;
  if (call && internal) return Call(f, c, positional[0], out, err, InternalOps(ops));
  if (call) return Call(f, c, positional[0], out, err, ops);
  if (std::string_view(named.name) == "sign") return Sign(c, internal, f, positional, out, err);
  if (std::string_view(named.name) == "presign") return Presign(c, f, positional, merged, out, err);
  if (std::string_view(named.name) == "put-from-url") return PutFromURL(c, f, positional, out, err);
  if (std::string_view(named.name) == "upload")
    return RunUpload(c, internal, f, checkpoint, positional[0], positional[1], out, err);
  if (std::string_view(named.name) == "download")
    return RunDownload(c, internal, f, checkpoint, positional[0], positional[1], out, err);

  const std::string& key = positional[0];
  if (std::string_view(named.name) == "head") {
    auto res = c.Object.Head(nullptr, key);
    if (!res) return Failed(res.error(), err);
    PrintAnswer(**res, out);
    return 0;
  }
  if (std::string_view(named.name) == "select") return Select(f, c, positional[0], positional[1], out, err);
  if (std::string_view(named.name) == "put") {
    // Opening the file first means that a missing one ends the command with 1 before a request is
    // sent.
    auto file = trelkit::FileReader::Open(positional[1]);
    if (!file) return Failed(file.error(), err);
    auto res = c.Object.Put(nullptr, key, *file);
    if (!res) return Failed(res.error(), err);
    out << (*res)->StatusCode << "\nETag: " << (*res)->Header.Get("ETag") << "\n";
    return 0;
  }
  // What is left is `get`. A command added to kCommands without a branch above would also end up
  // here.
  auto res = c.Object.Get(nullptr, key);
  if (!res) return Failed(res.error(), err);
  // The object is read completely before the target is opened with trunc, so a failed download
  // leaves an existing file untouched. The price is that the whole object is held in memory.
  auto bytes = fennic::ReadAll(*(*res)->Body);
  if (!bytes) return Failed(bytes.error(), err);
  if (positional.size() == 2) {
    std::ofstream file(positional[1], std::ios::binary | std::ios::trunc);
    file << *bytes;
    if (!file) {
      err << "vabo-cli get: cannot write " << positional[1] << "\n";
      return 1;
    }
  } else {
    out << *bytes;
  }
  return 0;
}

}  // namespace

// Chooses the command by an exact match on args[0]. Usage that was asked for goes to `out` with
// status 0; for an empty line or an unknown command it goes to `err` with 2.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        std::span<const trelkit::OpDef* const> ops) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    out << kUsage;
    return 0;
  }
  for (const Named& n : kCommands) {
    // The whole of `args` is passed on, command name included, because RunCommand counts from
    // index 1.
    if (args[0] == n.name) return RunCommand(n, args, out, err, ops);
  }
  err << "vabo-cli: unknown command " << args[0] << "\n" << kUsage;
  return 2;
}

}  // namespace tools::vabo_cli::command
