// cloudapi-standin: the stand-in control plane as a program, for local runs of the lister.
// Serves a job table over the signed cloud API on a loopback port until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/cloudapi/controlplane.h"
#include "testing/support/signal_pipe.h"

namespace {

constexpr const char* kUsage = R"(Usage: cloudapi-standin [flags]

A local stand-in of the control plane: lists the jobs of a job table, answers job states,
temporary credentials, the account area and channel addresses, and records the reports it gets.
Calls must be signed (HALVERN-HMAC-SHA256) with one of the configured credentials.

Flags:
  --jobs FILE        the job table, a JSON array of job descriptions with secrets in clear
  --port N           loopback port (default 0: a free port)
  --port-file FILE   write the bound port to FILE once listening
  --account-area N   the account area answered to DescribeAccountInfo (default 0)
  -h, --help         print this text

Secrets come from the environment, never from flags (which the process list shows):
  CLOUDAPI_STANDIN_CREDENTIALS  "ID:KEY[,ID:KEY...]": accepted signing credentials
  CLOUDAPI_STANDIN_CIPHER_KEY   the shared key the job secrets are enciphered with
)";

// Returns the exit status 2, so main can report a bad command line and leave in one statement.
int Usage(const std::string& error) {
  std::fprintf(stderr, "cloudapi-standin: %s\n\n%s", error.c_str(), kUsage);
  return 2;
}

// Accepts a decimal number only when it fills the whole text: "80" passes, "80x" and "" do not.
// *out is written even when the result is false, and a number out of range is clamped, not
// refused.
bool ParseInt(const std::string& s, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0';
}

}  // namespace

// Flags and environment are checked in full before anything listens. Usage errors return 2,
// failures while starting return 1, and a normal end after a signal returns 0.
int main(int argc, char** argv) {
  testing_cloudapi::ControlPlane::Options options;
  std::string jobs, port_file;
  long long area = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop does not read
    // it as a flag. It does not look at the text: "--jobs --port" takes "--port" as the file name.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    long long n = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--jobs") {
      if (!value(&jobs) || jobs.empty()) return Usage("--jobs needs a file");
    } else if (a == "--port") {
      // The range is checked on the long long, before the cast to int could change the value.
      if (!value(&v) || !ParseInt(v, &n) || n < 0 || n > 65535) return Usage("--port needs a number 0..65535");
      options.port = static_cast<int>(n);
    } else if (a == "--port-file") {
      if (!value(&port_file) || port_file.empty()) return Usage("--port-file needs a file");
    } else if (a == "--account-area") {
      if (!value(&v) || !ParseInt(v, &area)) return Usage("--account-area needs a number");
    } else {
      return Usage("unknown flag " + a);
    }
  }
  if (const char* creds = std::getenv("CLOUDAPI_STANDIN_CREDENTIALS")) {
    std::string all = creds;
    // Walks the comma-separated items: for "a:k1,b:k2" the first comma is at 4, so the second item
    // starts at 5. The bound is <= so that the empty item after a trailing comma is still seen,
    // and refused.
    for (size_t pos = 0; pos <= all.size();) {
      size_t comma = all.find(',', pos);
      std::string one = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      size_t colon = one.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 >= one.size()) {
        return Usage("CLOUDAPI_STANDIN_CREDENTIALS needs ID:KEY pairs");
      }
      // Splits at the first colon, so a key may contain colons but an id may not: "a:b:c" is id
      // "a" with key "b:c". When an id is repeated, its last key wins.
      options.secrets[one.substr(0, colon)] = one.substr(colon + 1);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  if (options.secrets.empty()) return Usage("no credentials: set CLOUDAPI_STANDIN_CREDENTIALS");
  if (const char* key = std::getenv("CLOUDAPI_STANDIN_CIPHER_KEY")) options.cipher_key = key;
  if (options.cipher_key.empty()) return Usage("no cipher key: set CLOUDAPI_STANDIN_CIPHER_KEY");

  // Any thread may take the signal (the runtime has threads of its own).
  testing_support::SignalPipe signals;
  if (!signals.Install({SIGINT, SIGTERM})) return 1;

  testing_cloudapi::ControlPlane cp(options);
  // The server is made inside the constructor, which reports no error itself; a port that is not
  // positive is how a failure to listen shows.
  if (cp.server().port() <= 0) {
    std::fprintf(stderr, "cloudapi-standin: cannot listen on port %d\n", options.port);
    return 1;
  }
  if (!jobs.empty()) {
    // Loaded before the port file and the "listening" message are written, so a script that waits
    // for either finds the job table in place.
    if (auto st = cp.LoadJobsFile(jobs); !st) {
      std::fprintf(stderr, "cloudapi-standin: %s\n", st.error().Text().c_str());
      return 1;
    }
  }
  cp.SetAccountArea(area);
  if (!port_file.empty()) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program blocks on the signal. With "--port 0" this is the port that was really bound.
    std::ofstream(port_file) << cp.server().port() << "\n";
  }
  std::fprintf(stderr, "cloudapi-standin: listening on %s\n", cp.endpoint().c_str());
  (void)signals.Next();
  return 0;
}
