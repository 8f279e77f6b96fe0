// vabo-standin: the object-storage stand-in as a program, for tests and runs in other
// processes. Serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/cx_common/secret.h"
#include "testing/support/program_args.h"
#include "testing/vabo/standin.h"

namespace {

// Turns flags and an environment variable into the server's options, starts the server and then
// waits for a stop signal. Settings that depend on several flags, such as the bucket for synthetic
// objects and the list of secrets to mask, are worked out only after all input has been read.
// Synthetic objects are created before the port file is written, so a client that waits for that
// file finds them in place. Wrong arguments exit with 2, failures while starting with 1, and a
// requested stop with 0.
constexpr const char* kUsage = R"(Usage: vabo-standin [flags]

A local stand-in of the object-storage service: buckets, objects, listings, multipart uploads,
CRC-64 headers, signed requests and fault injection, over plain HTTP.

Flags:
  --listen HOST:PORT     address to listen on (default 127.0.0.1:0; port 0 picks a free port)
  --data-dir DIR         keep buckets and objects under DIR (default: in memory)
  --credential ID:KEY[:TOKEN]
                         accept requests signed with this secret id and secret key (and, for
                         temporary credentials, carrying TOKEN); repeatable.
                         Also read from VABO_STANDIN_CREDENTIALS ("ID:KEY,ID:KEY"), which keeps
                         keys out of the process list. Without any, unsigned requests are accepted.
  --signing-form FORM    signature canonicalisation to check: public (default), internal or either
  --default-bucket NAME  bucket of requests whose Host names none (else path style "/NAME/key")
  --bucket NAME          create this bucket at start; repeatable
  --no-auto-create       refuse writes to buckets that do not exist (default: create them)
  --min-part-size BYTES  smallest multipart part but the last (default 0)
  --port-file FILE       write the bound port to FILE once listening
  --log-requests         one line per request on stderr
  --record FILE          write one JSON line per request to FILE (method, target, headers, body
                         length, signature and Content-MD5 verdicts); credentials are masked
  --omit-next-marker     truncated listing pages carry no NextMarker (as some servers answer)
  --ignore-range         answer a Range request 200 with the whole object
  --head-content-md5     HEAD answers Content-MD5 for objects stored in one piece
  --synthetic KEY:SIZE   create a synthetic object of SIZE bytes under KEY in the default bucket
                         (else the first --bucket): its bytes are generated from their offsets,
                         so that sources of many GiB cost no memory; repeatable
  -h, --help             print this text

Bucket addressing: a Host of the form "<name>-<digits>.<more labels>" names the bucket
"<name>-<digits>"; otherwise the default bucket; otherwise the first path segment.
Fault injection: POST a JSON fault document to /__standin/faults (loopback peers only), GET it
to see pending faults, DELETE it to clear them.
)";

// "ID:KEY", or "ID:KEY:TOKEN" for temporary credentials.
bool ParseCredential(const std::string& text, testing_vabo::Credential* out) {
  // Splits at the first colon and then at the next one, so further colons belong to the token:
  // "id:key:a:b" gives the token "a:b". On failure the output may be partly filled, and callers
  // drop it.
  size_t colon = text.find(':');
  // Refuses text with no colon, an empty id (":key") and an empty key ("id:").
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  out->secret_id = text.substr(0, colon);
  out->secret_key = text.substr(colon + 1);
  // At this point the key still holds everything after the id. For "id:key:tok" it is "key:tok";
  // the token is copied out first, then the key is cut to its 3 characters.
  if (size_t second = out->secret_key.find(':'); second != std::string::npos) {
    out->session_token = out->secret_key.substr(second + 1);
    out->secret_key.resize(second);
    // A second colon promises a token, so "id:key:" is refused, as is "id::tok" with its empty
    // key.
    if (out->secret_key.empty() || out->session_token.empty()) return false;
  }
  return true;
}

// Splits at the last colon because an IPv6 host contains colons itself: "[::1]:80" gives the host
// "::1" and port 80.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  std::string p = text.substr(colon + 1);
  // At most five digits are let through, so the sum below cannot exceed 99999 and fits an int; the
  // final comparison then refuses anything above 65535.
  if (host->empty() || p.empty() || p.size() > 5) return false;
  *port = 0;
  // Only digits are accepted, so a sign or a space fails. "8080" builds up as 8, 80, 808, 8080.
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    *port = *port * 10 + (c - '0');
  }
  return *port <= 65535;
}

// Returns the exit code so that main can report and leave in one statement. The text goes to
// stderr as it is, so callers must not put a secret in it.
int Usage(const std::string& error) {
  std::fprintf(stderr, "vabo-standin: %s\n\n%s", error.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testing_vabo::Options options;
  std::string port_file;
  std::string record_file;
  // Collected here and created only once the server runs, since the bucket may be named by a later
  // flag.
  std::vector<std::pair<std::string, uint64_t>> synthetic;  // key, size
  testing_support::ProgramArgs args(argc, argv);
  std::string value;
  // Fetches the current flag's value into the shared variable, which the next flag overwrites.
  // Branches test this first, before they look at the value.
  auto next = [&] { return args.Value(&value); };
  while (args.Next()) {
    const std::string& a = args.flag();
    if (a == "-h" || a == "--help" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      if (!next() || !ParseListen(value, &options.host, &options.port)) return Usage("--listen needs HOST:PORT");
    } else if (a == "--data-dir") {
      if (!next() || value.empty()) return Usage("--data-dir needs a directory");
      options.data_dir = value;
    } else if (a == "--credential") {
      testing_vabo::Credential c;
      // The value is not echoed: it holds a secret key.
      if (!next() || !ParseCredential(value, &c)) return Usage("--credential needs ID:KEY");
      options.credentials.push_back(std::move(c));
    } else if (a == "--signing-form") {
      // A missing value and an unknown form both end as an empty optional, so one check covers
      // them.
      auto form = next() ? testing_vabo::ParseSigningForm(value) : std::nullopt;
      if (!form) return Usage("--signing-form needs public, internal or either");
      options.signing_form = *form;
    } else if (a == "--default-bucket") {
      if (!next()) return Usage("--default-bucket needs a name");
      options.default_bucket = value;
    } else if (a == "--bucket") {
      if (!next()) return Usage("--bucket needs a name");
      options.buckets.push_back(value);
    } else if (a == "--no-auto-create") {
      options.auto_create_buckets = false;
    } else if (a == "--min-part-size") {
      if (!next()) return Usage("--min-part-size needs a number of bytes");
      char* end = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &end, 10);
      // The end pointer must have reached the end of the text, so "12k" is refused instead of
      // being read as 12.
      if (value.empty() || *end != '\0') return Usage("--min-part-size needs a number of bytes");
      options.min_part_size = v;
    } else if (a == "--port-file") {
      if (!next() || value.empty()) return Usage("--port-file needs a file name");
      port_file = value;
    } else if (a == "--record") {
      if (!next() || value.empty()) return Usage("--record needs a file name");
      record_file = value;
    } else if (a == "--log-requests") {
      options.log_requests = true;
    } else if (a == "--omit-next-marker") {
      options.omit_next_marker = true;
    } else if (a == "--ignore-range") {
      options.ignore_range = true;
    } else if (a == "--head-content-md5") {
      options.head_content_md5 = true;
    } else if (a == "--synthetic") {
      // The last colon separates the size, so a key may contain colons: "a:b:10" is the key "a:b"
      // with 10 bytes. A missing value counts as no colon, which leaves the size empty and is
      // refused below.
      const size_t colon = next() ? value.rfind(':') : std::string::npos;
      char* end = nullptr;
      const std::string size = colon == std::string::npos ? "" : value.substr(colon + 1);
      const unsigned long long v = std::strtoull(size.c_str(), &end, 10);
      // strtoull would accept leading spaces and a sign, and would wrap "-1" to a huge number, so
      // the text is also required to be digits only.
      if (colon == 0 || size.empty() || *end != '\0' || size.find_first_not_of("0123456789") != std::string::npos)
        return Usage("--synthetic needs KEY:SIZE");
      synthetic.emplace_back(value.substr(0, colon), v);
    } else {
      return Usage("unknown argument \"" + a + "\"");
    }
  }
  // These credentials are added to the ones given by flags and do not replace them.
  if (const char* env = std::getenv("VABO_STANDIN_CREDENTIALS"); env && *env) {
    std::string list = env;
    size_t pos = 0;
    // For "A:1,B:2" the first round takes "A:1" and moves to position 4; the second finds no
    // comma, takes "B:2" and stops. Empty items, as left by a doubled or trailing comma, are
    // skipped.
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      testing_vabo::Credential c;
      if (!item.empty()) {
        if (!ParseCredential(item, &c)) return Usage("VABO_STANDIN_CREDENTIALS needs ID:KEY items joined by \",\"");
        options.credentials.push_back(std::move(c));
      }
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  // The default bucket wins, then the first --bucket. An empty result is an error only if
  // synthetic objects were asked for.
  const std::string synthetic_bucket = !options.default_bucket.empty() ? options.default_bucket
                                       : options.buckets.empty()       ? std::string()
                                                                       : options.buckets.front();
  if (!synthetic.empty() && synthetic_bucket.empty()) return Usage("--synthetic needs --default-bucket or --bucket");

  if (!record_file.empty()) {
    // The callback shares ownership of the stream and the mutex, since neither can be copied and
    // both must live as long as the callback does. An earlier record under the same name is
    // emptied.
    auto out = std::make_shared<std::ofstream>(record_file, std::ios::trunc);
    if (!*out) {
      std::fprintf(stderr, "vabo-standin: cannot write %s\n", record_file.c_str());
      return 1;
    }
    // Built after the flags and the environment have both been read, so credentials from either
    // source are masked. Tokens are masked as well as keys.
    std::vector<std::string> secrets;
    for (const auto& c : options.credentials) {
      secrets.push_back(c.secret_key);
      if (!c.session_token.empty()) secrets.push_back(c.session_token);
    }
    auto mu = std::make_shared<std::mutex>();
    options.on_request = [out, mu, secrets](const testing_vabo::JournalEntry& e) {
      // The line is made before the lock is taken; the lock covers only the writing, which keeps
      // lines from concurrent requests whole.
      const std::string line = testing_vabo::JournalLine(e, secrets);
      std::lock_guard<std::mutex> lock(*mu);
      *out << line << '\n';
      // Flushing after each line lets another process read the record while the server is still
      // running.
      out->flush();
    };
  }

  // Block the stop signals before any thread starts, so that only sigwait receives them.
  sigset_t stop_signals;
  // The set must be initialised before signals are added. The same set is used again by sigwait at
  // the end.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = testing_vabo::Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "vabo-standin: %s\n", server.error().Text().c_str());
    return 1;
  }
  for (const auto& [key, size] : synthetic) {
    if (auto put = (*server)->PutSynthetic(synthetic_bucket, key, size); !put) {
      std::fprintf(stderr, "vabo-standin: --synthetic: %s\n", put.error().Text().c_str());
      return 1;
    }
  }
  std::string who;
  for (const auto& c : options.credentials) {
    // Only the id is printed in full; the key goes through the mask.
    who += (who.empty() ? "" : ", ") + c.secret_id + " (secret key " +
           cx_common::MaskIfSecret("SecretKey", c.secret_key) + ")";
  }
  std::printf("vabo-standin listening on %s, data %s, %s\n", (*server)->Endpoint().c_str(),
              options.data_dir.empty() ? "in memory" : options.data_dir.c_str(),
              who.empty() ? "unsigned requests accepted" : ("credentials: " + who).c_str());
  // Output to a pipe or file is buffered, so without this a parent process might not see the line
  // until exit.
  std::fflush(stdout);
  // Written last, because the file tells a waiting process that the server is ready.
  if (!port_file.empty() && !testing_support::WritePortFile(port_file, (*server)->Port())) {
    std::fprintf(stderr, "vabo-standin: cannot write %s\n", port_file.c_str());
    return 1;
  }
  int sig = 0;
  // A stop signal that arrived during the start is still pending, since it was blocked, and ends
  // this wait at once.
  sigwait(&stop_signals, &sig);
  (*server)->Stop();
  return 0;
}
