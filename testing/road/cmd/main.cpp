// local-migration: one migration on this host from end to end, for scripts/run-local. Starts the
// stand-ins, s3rver with a source tree, kevrane and trulmet, submits one job, shows its progress,
// judges every copied object against its source and prints a summary; stops everything on
// Ctrl-C, on SIGTERM, after --for seconds, or when the job is over.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/road/road.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_road::Mib;
using testing_road::Rate;

// Written by the signal handler and read by the progress loop. The handler does nothing but store
// the number, since little else may be done inside one; a later signal replaces an earlier one.
std::atomic<int> g_signal{0};
void OnSignal(int sig) { g_signal = sig; }

constexpr const char* kUsage = R"(Usage: local-migration [flags]

Runs one migration on this host: s3rver holds the source bucket, kevrane lists it and hands its
files to trulmet, which copies them into the object-store stand-in; the control-plane stand-in
submits the job and records its reports. Shows progress while the job runs, checks every copied
object against its source byte for byte, prints a summary and stops everything.

Flags:
  --source-dir DIR  migrate the files under DIR (default: a sample tree of mixed sizes and
                    awkward names)
  --bucket NAME     the source bucket's name (default "sample")
  --for SECONDS     stop after SECONDS even when the job has not finished
  --workers N       trulmet processes (default 1)
  --log-dir DIR     keep the services' logs in DIR (default: a new directory under the system's
                    temporary directory, named at the end)
  --registry        also run the registry stand-in (vestrel-standin, from the same directory),
                    name it in the services' built-in registry server table and let both
                    register with it; its log tells each registration, heartbeat and
                    deregistration
  --bin-dir DIR     where kevrane and trulmet are (default: beside this program)
  --repo DIR        the repository whose configs/ and tools/peers/ are used (default: the one
                    this program was built from)
  -h, --help        print this text

Ctrl-C stops the run early; the summary then tells what was done so far.
)";

int Usage(const std::string& error) {
  std::fprintf(stderr, "local-migration: %s\n\n%s", error.c_str(), kUsage);
  return 2;
}

// Takes the whole string or nothing: "12x" fails because strtol stops at the x, a number too large
// for a long fails through errno, and 0 and negatives fail the last test. errno is cleared first
// because strtol leaves it alone on success. On failure *out keeps its value, so the caller's
// default stands.
bool PositiveNumber(const std::string& s, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v <= 0) return false;
  *out = v;
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The state is the job's status number as text. An empty one means that no state is known yet; a
// number not listed here prints as "unknown".
const char* StateName(const std::string& s) {
  if (s == "7") return "RUNNING";
  if (s == "9") return "SUCCESS";
  if (s == "10") return "FAILURE";
  if (s == "13") return "DELETION";
  if (s == "101") return "STOP";
  return s.empty() ? "not started" : "unknown";
}

}  // namespace

// Runs in fixed stages: read the flags, fill the options, make the work directory, start the
// services, poll until the job or the run is over, compare the objects, stop the services, and
// judge. Refused arguments return 2 before any directory is made or service started; a failed
// start or a failed check returns 1. From the summary on, a failing check only clears `ok`, so
// that the later checks are still made and printed.
int main(int argc, char** argv) {
  std::string sourceDir, bucket = "sample", logDir, binDir, repo = CX_SOURCE_DIR;
  long runFor = 0, workers = 1;
  bool registry = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool inline_value = false;
    // "--for=5" is split at the first "=" into "--for" and "5", so a value may itself contain "=".
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inline_value = true;
    }
    // Gets the flag's value: the part after "=" when there was one, else the next argument, which
    // is consumed by moving `i` on. False when the arguments have run out.
    auto next = [&] {
      if (inline_value) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--source-dir") {
      if (!next() || value.empty()) return Usage("--source-dir needs a directory");
      sourceDir = value;
    } else if (a == "--bucket") {
      if (!next() || value.empty()) return Usage("--bucket needs a name");
      bucket = value;
    } else if (a == "--for") {
      if (!next() || !PositiveNumber(value, &runFor)) return Usage("--for needs a whole number of seconds above 0");
    } else if (a == "--workers") {
      // The limit of 16 also keeps the later cast from long to int exact.
      if (!next() || !PositiveNumber(value, &workers) || workers > 16) return Usage("--workers needs a number 1..16");
    } else if (a == "--log-dir") {
      if (!next() || value.empty()) return Usage("--log-dir needs a directory");
      logDir = value;
    } else if (a == "--registry") {
      registry = true;
    } else if (a == "--bin-dir") {
      if (!next() || value.empty()) return Usage("--bin-dir needs a directory");
      binDir = value;
    } else if (a == "--repo") {
      if (!next() || value.empty()) return Usage("--repo needs a directory");
      repo = value;
    } else {
      return Usage("unknown flag \"" + a + "\"");
    }
  }
  // S3 bucket names: 3 to 63 of lower-case letters, digits, "-" and ".", a letter or digit first.
  bool bucketOk = bucket.size() >= 3 && bucket.size() <= 63 && std::isalnum(static_cast<unsigned char>(bucket[0]));
  // The loop also refuses an upper-case first letter, which isalnum above lets pass. The casts are
  // needed because these functions are undefined for negative char values, as bytes of non-ASCII
  // text can be.
  for (char c : bucket) bucketOk = bucketOk && (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  if (!bucketOk) return Usage("--bucket needs a bucket name: 3 to 63 of a-z, 0-9, \"-\" and \".\"");
  // A program found through PATH may have no directory in argv[0]; the parent path is then empty
  // and the current directory is used.
  if (binDir.empty()) binDir = fs::path(argv[0]).parent_path().string();
  if (binDir.empty()) binDir = ".";
  // The services run in directories of their own: their programs are named by absolute paths.
  binDir = fs::absolute(binDir).string();

  testing_road::Options o;
  o.kevraneBin = (fs::path(binDir) / "kevrane").string();
  o.trulmetBin = (fs::path(binDir) / "trulmet").string();
  for (const std::string& bin : {o.kevraneBin, o.trulmetBin}) {
    // Checked before anything is started, so that a missing program is told as a usage error and
    // leaves nothing to clean up.
    if (access(bin.c_str(), X_OK) != 0) return Usage(bin + " is not there: build it first, or name --bin-dir");
  }
  if (registry) {
    o.registryBin = (fs::path(binDir) / "vestrel-standin").string();
    if (access(o.registryBin.c_str(), X_OK) != 0) return Usage(o.registryBin + " is not there: build it first, or name --bin-dir");
  }
  o.kevraneConfig = repo + "/configs/kevrane/cx_config.yaml";
  o.trulmetConfig = repo + "/configs/trulmet/cx_config.yaml";
  o.s3rverScript = repo + "/tools/peers/node_modules/s3rver/bin/s3rver.js";
  o.bucket = bucket;
  o.workers = static_cast<int>(workers);
  if (!sourceDir.empty()) {
    auto tree = testing_road::DirectoryTree(sourceDir);
    if (!tree) return Usage(tree.error().Text());
    if (tree->empty()) return Usage(sourceDir + " holds no file");
    o.objects = std::move(*tree);
  } else {
    // The sample's larger files span several of the worker's parts, as configured.
    testing_road::SampleOptions so;
    std::ifstream in(o.trulmetConfig, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The part size can only be raised here: a configured value below the sample's default, or
    // text that strtoull reads as 0, leaves the default. When the file cannot be read the text is
    // empty, ConfigValue fails and the default stays too.
    if (auto v = testing_road::ConfigValue(text, "globalConf.PartSize")) {
      so.partSize = std::max<uint64_t>(so.partSize, std::strtoull(v->c_str(), nullptr, 10));
    }
    o.objects = testing_road::SampleTree(so);
  }
  std::string work = (fs::temp_directory_path() / "local-migration-XXXXXX").string();
  // mkdtemp replaces the six X in place, so from here on `work` holds the name of the directory
  // that was made.
  if (mkdtemp(work.data()) == nullptr) {
    std::fprintf(stderr, "local-migration: cannot make a directory under %s\n", fs::temp_directory_path().c_str());
    return 1;
  }
  o.workDir = work;
  o.logDir = logDir.empty() ? work + "/logs" : logDir;

  // Set up before the services start: a signal that comes during the start is only noted, and the
  // run ends at the loop's first look at it instead of leaving the process without cleaning up.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::printf("local-migration: %zu files (%s) from s3rver bucket \"%s\" to the object-store stand-in\n",
              o.objects.size(), Mib(static_cast<int64_t>(testing_road::TotalBytes(o.objects))).c_str(), bucket.c_str());
  std::fflush(stdout);
  const auto started = Clock::now();
  // Everything but the logs goes at the end: the source's copy, the job stores, the configurations.
  auto cleanUp = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
      // The default log directory lies inside `work` and is kept, and then `work` is not empty and
      // stays as well. With --log-dir elsewhere nothing is left in it and the directory goes too.
      // Errors land in `ec` and are not reported.
      if (fs::path(o.logDir) != entry.path()) fs::remove_all(entry.path(), ec);
    }
    if (fs::is_empty(work, ec)) fs::remove(work, ec);
  };
  auto road = testing_road::Road::Start(o);
  if (!road) {
    std::fprintf(stderr, "local-migration: %s\n  logs: %s\n", road.error().Text().c_str(), o.logDir.c_str());
    cleanUp();
    return 1;
  }
  testing_road::Road& r = **road;
  // Two starting points are kept: `started` includes the start-up and is what --for counts from,
  // while progress and rates count from `copying`. With --for 60 and a start-up of 10 s, about 50
  // s are left for the copy.
  const auto copying = Clock::now();
  std::printf("local-migration: started in %.1f s (s3rver %s, kevrane, %ld trulmet); job %s submitted\n",
              Seconds(copying - started), r.sourceEndpoint().c_str(), workers, o.jobId.c_str());
  std::fflush(stdout);

  const bool tty = isatty(STDOUT_FILENO);
  // An hour back, so that the first progress line is printed at once when the output is not a
  // terminal.
  auto lastLine = Clock::now() - std::chrono::hours(1);
  std::string stopReason;
  // No real byte count is -1, so the first poll counts as a change.
  int64_t landedBytes = -1;
  auto lastLanded = copying;
  for (;;) {
    const auto p = r.Poll();
    const double t = Seconds(Clock::now() - copying);
    // Keeps the time at which the landed bytes last changed. Until a first file lands the time
    // moves along with the clock; once nothing more lands it stands still, so the wait for the
    // job's end does not lower the rate shown.
    if (p.bytesLanded != landedBytes || p.filesLanded == 0) {
      landedBytes = p.bytesLanded;
      lastLanded = Clock::now();
    }
    // The order of the tests matters: a job found finished in the same round as a signal, the time
    // limit or an ended service counts as finished, and no stop reason is given.
    if (testing_road::FinalState(p.state)) break;
    if (g_signal) {
      stopReason = g_signal == SIGINT ? "interrupted" : "asked to stop";
      break;
    }
    if (runFor > 0 && Clock::now() - started >= std::chrono::seconds(runFor)) {
      stopReason = "stopped after " + std::to_string(runFor) + " s (--for)";
      break;
    }
    // One service that is absent or no longer running is enough to end the run, since the job
    // might otherwise never reach a final state and the loop would not end.
    bool ended = !r.lister() || !r.lister()->Running();
    for (int i = 0; i < r.workerCount(); ++i) ended = ended || !r.worker(i) || !r.worker(i)->Running();
    if (ended) {
      stopReason = "a service ended on its own";
      break;
    }
    // On a terminal one line is redrawn in place: return to its start, print, erase the rest.
    // Elsewhere, as in a pipe or file, a full line is written at most every 2 seconds.
    if (tty) {
      std::printf("\r%s\033[K", testing_road::ProgressLine(p, t, Seconds(lastLanded - copying)).c_str());
      std::fflush(stdout);
    } else if (Clock::now() - lastLine >= std::chrono::seconds(2)) {
      std::printf("%s\n", testing_road::ProgressLine(p, t, Seconds(lastLanded - copying)).c_str());
      std::fflush(stdout);
      lastLine = Clock::now();
    }
    // A signal is noticed after this pause at the latest, plus the time of one poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const double took = Seconds(Clock::now() - copying);
  // Polled afresh because the job may have moved on since the loop ended; the summary and the
  // verdict below use this state and these counts, not the loop's.
  const auto p = r.Poll();
  if (tty) std::printf("\r%s\033[K\n", testing_road::ProgressLine(p, took, Seconds(lastLanded - copying)).c_str());

  // Objects and failed-file list are read before Stop, while the services still stand. The
  // registry's counts and the logs are read after it, so that they include what the services do
  // while stopping.
  auto check = r.Verify();
  const auto failedList = r.FailedFileList();
  const auto failedKeys = r.FailedKeys();
  // A file the job reported as failed is missing by right; it is counted with the failed ones.
  std::erase_if(check.missing, [&](const std::string& key) {
    return std::find(failedKeys.begin(), failedKeys.end(), key) != failedKeys.end();
  });
  std::string savedList;
  if (failedList) {
    // Saved beside the logs because cleanUp deletes the rest of the work directory.
    savedList = o.logDir + "/failFiles-" + o.jobId + ".csv";
    std::ofstream(savedList) << *failedList;
  }
  auto stopped = r.Stop();

  std::printf("\nlocal-migration: job %s %s%s\n", o.jobId.c_str(), StateName(p.state),
              stopReason.empty() ? "" : (" (" + stopReason + ")").c_str());
  std::printf("  files copied  %lld of %lld", static_cast<long long>(check.matched), static_cast<long long>(p.filesTotal));
  if (p.reportedCopied) std::printf("  (the lister counted %lld)", static_cast<long long>(*p.reportedCopied));
  std::printf("\n  files failed  %zu", failedKeys.size());
  if (failedList) {
    std::printf("  (failed-file list %s, saved as %s)", r.failedFileListName().c_str(), savedList.c_str());
  } else {
    std::printf("  (no failed-file list was written)");
  }
  std::printf("\n  bytes         %s of %s\n", Mib(check.matchedBytes).c_str(), Mib(p.bytesTotal).c_str());
  // Time until the last object landed, at least 1 ms so that the rate has a duration above zero.
  // If 100 MiB land within 10 s and the job ends after 30 s, the summary shows about 3.3 MiB/s for
  // the whole job and 10 MiB/s while objects landed.
  const double copyTook = std::max(Seconds(lastLanded - copying), 0.001);
  std::printf("  time          %.1f s from the job's start to its end (start-up %.1f s before); the last object landed after %.1f s\n",
              took, Seconds(copying - started), copyTook);
  std::printf("  rate          %s over the whole job, %s while objects landed\n", Rate(check.matchedBytes, took).c_str(),
              Rate(check.matchedBytes, copyTook).c_str());
  bool ok = true;
  // Only state 9, SUCCESS, makes the counts binding. A run stopped early has fewer files copied
  // than the total by nature, so its counts are not compared.
  const bool finished = p.state == "9";
  // A finished job's figures agree with the store's and the source's.
  const std::string disagreement =
      finished ? testing_road::CountDisagreement(check.matched, static_cast<int64_t>(failedKeys.size()), p.filesTotal,
                                                 p.reportedCopied)
               : std::string();
  if (!disagreement.empty()) {
    ok = false;
    std::printf("  check         FAILED: %s\n", disagreement.c_str());
  }
  // Differing or unexpected objects fail any run, missing ones only a finished job; otherwise they
  // are told as not copied yet.
  if (check.differing.empty() && check.unexpected.empty() && (check.missing.empty() || !finished)) {
    if (!disagreement.empty()) {
      // Said above; the bytes of what was copied are not in question.
    } else if (check.missing.empty()) {
      std::printf("  check         byte-for-byte check passed: all %lld objects equal their source (CRC-64 too)\n",
                  static_cast<long long>(check.matched));
    } else {
      std::printf("  check         the %lld objects copied so far equal their source byte for byte; %zu not copied yet\n",
                  static_cast<long long>(check.matched), check.missing.size());
    }
  } else {
    ok = false;
    std::printf("  check         FAILED: %s\n", check.Describe().c_str());
  }
  if (auto reg = r.Registry()) {
    // Every service registered once and was deregistered once as it stopped.
    const int services = 1 + r.workerCount();
    std::printf("  registry      %d registrations, %d heartbeats, %d deregistrations (%s)\n", reg->registrations,
                reg->heartbeats, reg->deregistrations, r.LogFile("vestrel-standin").c_str());
    if (reg->registrations != services || reg->deregistrations != services) ok = false;
  }
  // Matches the words of the stop reason set in the loop, so the two must be changed together.
  // Ctrl-C and --for do not fail the run by themselves.
  if (!stopReason.empty() && stopReason.find("ended on its own") != std::string::npos) ok = false;
  // A job that ended in another final state fails the run, while one merely cut short, still in
  // state 7 for instance, does not.
  if (p.state != "9" && testing_road::FinalState(p.state)) ok = false;
  std::printf("  logs          %s\n", o.logDir.c_str());
  // Looked at only after a clean stop; a failed one already makes the run fail below.
  if (stopped) {
    // A clean run writes no error and no warning about a file into the services' logs.
    std::vector<std::string> services{"kevrane"};
    // Log names count from 1 while worker indexes count from 0.
    for (int i = 0; i < r.workerCount(); ++i) services.push_back("trulmet-" + std::to_string(i + 1));
    for (const std::string& name : services) {
      std::ifstream in(r.LogFile(name));
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto problems = testing_road::LogProblems(text);
      if (problems.empty()) continue;
      ok = false;
      std::printf("  log check     FAILED: %zu lines of %s at error level or warning about a file, the first:\n    %s\n",
                  problems.size(), r.LogFile(name).c_str(), problems.front().c_str());
    }
  }
  if (stopped) {
    std::printf("local-migration: every service stopped cleanly\n");
  } else {
    ok = false;
    std::printf("local-migration: %s\n", stopped.error().Text().c_str());
  }
  // Destroys the road before its work directory is deleted; `r` refers to that object and must not
  // be used after this.
  road->reset();
  cleanUp();
  return ok ? 0 : 1;
}
