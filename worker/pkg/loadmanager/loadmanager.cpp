/*
 * Turns host figures and counts of work in flight into one answer: whether a job must stop taking
 * more. Pure parsers read /proc texts, and a sampler class feeds them from the real files. Two
 * loops share atomics: SamplePass stores host figures, and GrowPass reads them to decide whether
 * the file allowance factor may rise. OverLoad compares the file counts, which callers raise and
 * lower, with that factor and the per-job limit. Start launches the loops and the destructor ends
 * them; InitLoadManager builds the process-wide instance that LoadManager hands out.
 */
#include "worker/pkg/loadmanager/loadmanager.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "framework/cx_common/stacktrace.h"

namespace worker::loadmanager {

namespace {

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A failed open gives nullopt; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Newlines are not stripped: line-based callers get their text from ForEachLine, which has already
// cut them off. The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A last line without a newline is still passed, and a final newline adds no empty line: "a\nb"
// and "a\nb\n" both give two calls.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Reads the leading digits and ignores what follows, so "1000 kB" gives 1000. A missing first
// digit, a minus sign or a value beyond 64 bits gives nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

class ProcSampler final : public HostSampler {
 public:
  std::optional<double> MemUsedPercent() override {
    auto text = ReadFile("/proc/meminfo");
    return text ? ParseMemUsedPercent(*text) : std::nullopt;
  }
  std::optional<double> LoadAverage1() override {
    auto text = ReadFile("/proc/loadavg");
    return text ? ParseLoadAverage1(*text) : std::nullopt;
  }
  int Processors() override {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; 1 keeps the minimum the interface
    // promises.
    return n == 0 ? 1 : static_cast<int>(n);
  }
  cx_common::Result<int64_t> Connections() override { return CountConnections({"/proc/net/tcp", "/proc/net/tcp6"}); }
  cx_common::Result<std::vector<NetCounter>> NetCounters() override {
    auto text = ReadFile("/proc/net/dev");
    if (!text) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "cannot read /proc/net/dev");
    return ParseNetDev(*text);
  }
  void ReleaseMemory() override { malloc_trim(0); }
};

}  // namespace

std::shared_ptr<HostSampler> SystemSampler() { return std::make_shared<ProcSampler>(); }

int64_t CountSocketEntries(std::string_view text) {
  int64_t n = 0;
  bool header = true;
  ForEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    // Slot numbers are padded with spaces, which would fail the digit test below.
    line = Trim(line);
    // An entry begins with its slot number and a colon: "12: 0100007F:0016 ...".
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return;
    for (size_t i = 0; i < colon; ++i)
      if (line[i] < '0' || line[i] > '9') return;
    ++n;
  });
  return n;
}

cx_common::Result<int64_t> CountConnections(const std::vector<std::string>& paths) {
  int64_t total = 0;
  // Tells readable tables without entries (a total of 0) from the case where no table could be
  // opened (an error).
  bool any = false;
  for (const std::string& path : paths) {
    auto text = ReadFile(path);
    if (!text) continue;
    any = true;
    total += CountSocketEntries(*text);
  }
  if (!any) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "no connection table could be read");
  return total;
}

cx_common::Result<std::vector<NetCounter>> ParseNetDev(std::string_view text) {
  std::vector<NetCounter> out;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    NetCounter c;
    c.name = std::string(Trim(line.substr(0, colon)));
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes.
    std::string_view rest = line.substr(colon + 1);
    std::vector<std::string_view> fields;
    // Trim drops the whole run of blanks before a field, so padded columns do not produce empty
    // fields. In "eth0: 999 9 0 0 0 0 0 0 4242 7" the field at index 8 is 4242.
    while (!rest.empty()) {
      rest = Trim(rest);
      size_t sp = rest.find_first_of(" \t");
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp);
    }
    // A line too short to reach the transmit bytes is left out without failing the other
    // interfaces.
    if (fields.size() < 9) return;
    auto sent = ParseUnsigned(fields[8]);
    if (!sent) return;
    c.bytesSent = *sent;
    out.push_back(std::move(c));
  });
  if (out.empty()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "no interface counters found");
  return out;
}

std::optional<double> ParseMemUsedPercent(std::string_view text) {
  std::optional<uint64_t> total, available;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "MemTotal") total = ParseUnsigned(value);
    if (key == "MemAvailable") available = ParseUnsigned(value);
  });
  // The zero test keeps the division valid and the last one keeps the unsigned subtraction from
  // wrapping. With 1000 total and 250 available the result is 750 * 100 / 1000 = 75.
  if (!total || !available || *total == 0 || *available > *total) return std::nullopt;
  return static_cast<double>(*total - *available) * 100.0 / static_cast<double>(*total);
}

std::optional<double> ParseLoadAverage1(std::string_view text) {
  text = Trim(text);
  size_t sp = text.find(' ');
  std::string_view first = text.substr(0, sp);
  double v = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), v);
  // The whole first field has to be a number: "1.25 0.80" gives 1.25, but "1.25x 0.80" gives
  // nullopt.
  if (ec != std::errc() || end != first.data() + first.size() || first.empty()) return std::nullopt;
  return v;
}

// ---- loadManager ------------------------------------------------------------------------------

loadManager::loadManager(Limits limits, std::shared_ptr<HostSampler> sampler, cx_common::ClockPtr clock,
                         cx_logger::Logger log)
    : limits_(std::move(limits)),
      sampler_(sampler ? std::move(sampler) : SystemSampler()),
      clock_(cx_common::OrSystemClock(std::move(clock))),
      log_(std::move(log)) {}

loadManager::~loadManager() {
  // Empty when Start was never called. The loops' callbacks hold a bare `this`, so they must be
  // over before the members they use are destroyed.
  if (stopLoops_) stopLoops_();
  loops_.clear();
}

// Asks the sampler directly instead of returning cpuLoad_. A load of 3 on 4 processors gives 0.75;
// an unreadable load gives 0 and so looks like an idle host.
double loadManager::CpuLoad(const cx_common::ContextPtr&) {
  auto load = sampler_->LoadAverage1();
  if (!load) return 0;
  return *load / static_cast<double>(std::max(1, sampler_->Processors()));
}

// The logged "after" is computed from the value fetch_add returned, so the pair stays consistent
// when other threads change the count in between.
void loadManager::FileInc(int64_t num) {
  int64_t before = fileNum_.fetch_add(num);
  log_.Debug("loadManager FileInc", {cx_logger::Int("BeforeFileInc", before)});
  log_.Debug("loadManager FileInc", {cx_logger::Int("AfterFileInc", before + num)});
}

// Clamps at zero, which a plain fetch_sub could not do in one step. When another thread gets in
// first, the exchange reloads `before` and the result is computed again; 3 minus 5 ends at 0.
void loadManager::FileDec(int64_t num) {
  int64_t before = fileNum_.load();
  int64_t after = 0;
  do {
    after = before - num;
    if (after < 0) after = 0;
  } while (!fileNum_.compare_exchange_weak(before, after));
  log_.Debug("loadManager FileDec", {cx_logger::Int("BeforeFileDec", before)});
  log_.Debug("loadManager FileDec", {cx_logger::Int("AfterFileDec", after)});
}

// Load and Store are two steps; without mu_ two callers could read the same old value and one
// increment would be lost.
void loadManager::FileIncWithTaskId(const std::string& jobId, int64_t num) {
  std::lock_guard lock(mu_);
  auto old = fileWithTaskIds_.Load(jobId);
  fileWithTaskIds_.Store(jobId, old ? *old + num : num);
}

// Removes the entry once the count would reach zero, so finished jobs do not pile up in the map.
// An unknown job is ignored and gets no negative entry.
void loadManager::FileDecWithTaskId(const std::string& jobId, int64_t num) {
  std::lock_guard lock(mu_);
  auto old = fileWithTaskIds_.Load(jobId);
  if (!old) return;
  if (num < *old)
    fileWithTaskIds_.Store(jobId, *old - num);
  else
    (void)fileWithTaskIds_.Delete(jobId);  // present under mu_, so it is there to delete
}

// Callers pair these two, as the count is not clamped like fileNum_. It is only reported; no
// overload rule reads it.
void loadManager::FragInc() { fragNum_.fetch_add(1); }
void loadManager::FragDec() { fragNum_.fetch_sub(1); }

int64_t loadManager::GetFileNum(const cx_common::ContextPtr&) { return fileNum_.load(); }

// Reads the host afresh and gives 0 on failure, whereas memUsed_ keeps its last good figure.
double loadManager::Mem(const cx_common::ContextPtr&) { return sampler_->MemUsedPercent().value_or(0); }

// The worker rule comes first and stops every job, even one without files. Its limit is inclusive:
// with 5000 allowed and a factor of 1, 4999 files pass and 5000 do not.
bool loadManager::OverLoad(const cx_common::ContextPtr&, const std::string& jobId) {
  int64_t files = fileNum_.load();
  if (static_cast<double>(files) >=
      static_cast<double>(limits_.BaseWorkerMaxConcurrentFileNum) * validFileLoad_.load()) {
    log_.Debug("FileOverLoad", {cx_logger::Int("file", files)});
    return true;
  }
  // The per-job limit is exclusive: 1000 files pass and 1001 do not. A job without an entry
  // passes.
  if (auto count = fileWithTaskIds_.Load(jobId); count && *count > limits_.TaskMaxFileNum) {
    log_.Debug("FileWithTaskIdOverLoad", {cx_logger::String("jobId", jobId), cx_logger::Int("fileLoad", *count)});
    return true;
  }
  return false;
}

int64_t loadManager::TxSpeed(const cx_common::ContextPtr&) { return txSpeed_.load(); }

// Gives bits per second since the previous call: 625,000 more bytes after 5 s is 625,000 * 8 / 5 =
// 1,000,000. Each match replaces the non-atomic baseline, so while the loops run only SamplePass
// may call it; others read TxSpeed. The first call has no earlier sample to measure from.
int64_t loadManager::TxSpeedStat(const cx_common::ContextPtr&) {
  auto counters = sampler_->NetCounters();
  if (!counters) {
    log_.Error("Exec Tx Speed Check Error", {cx_logger::ErrorField(counters.error())});
    return 0;
  }
  for (const NetCounter& c : *counters) {
    if (c.name != limits_.NetIfName) continue;
    cx_common::TimePoint now = clock_->Now();
    auto elapsed = now - lastTime_;
    int64_t sent = static_cast<int64_t>(c.bytesSent - lastNetIOStat_.bytesSent);
    lastTime_ = now;
    lastNetIOStat_ = c;
    // Cut to whole seconds, so 5.9 s counts as 5, and under one second there is no divisor and the
    // result is 0.
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds > 0) return sent * 8 / seconds;
    return 0;
  }
  return 0;
}

// Judges the figures stored by the last SamplePass, not the host itself. The first rule exceeded
// is logged and ends the check.
bool loadManager::BaseOverLoad(const cx_common::ContextPtr&) {
  double mem = memUsed_.load();
  if (mem > kMemOverLoadPercent) {
    log_.Info("MemOverLoad", {cx_logger::Float("mem", mem)});
    return true;
  }
  double cpu = cpuLoad_.load();
  if (cpu > kCpuOverLoadPerProcessor) {
    log_.Info("CpuOverLoad", {cx_logger::Float("load", cpu), cx_logger::Float("cap", sampler_->Processors() * 2.5)});
    return true;
  }
  double net = net_.load();
  if (net > kNetOverLoadConnections) {
    log_.Info("NetOverLoad", {cx_logger::Float("netPort", net)});
    return true;
  }
  return false;
}

// Each value is loaded on its own, so one log line may mix figures from before and after a running
// SamplePass.
std::vector<cx_logger::Field> loadManager::InfoFields() const {
  return {cx_logger::Float("net", net_.load()),         cx_logger::Float("cpuLoad", cpuLoad_.load()),
          cx_logger::Float("memUsed", memUsed_.load()), cx_logger::Int("txSpeed", txSpeed_.load()),
          cx_logger::Int("fragNum", fragNum_.load()),   cx_logger::Int("fileNum", fileNum_.load())};
}

void loadManager::SamplePass() {
  auto ctx = cx_common::Background();
  if (auto mem = sampler_->MemUsedPercent()) {
    memUsed_.store(*mem);
  } else {
    // Keeps the last figure: an unreadable table says nothing about the host's memory.
    log_.Error("Exec Mem Check Error");
  }
  cpuLoad_.store(CpuLoad(ctx));
  if (auto conns = sampler_->Connections()) {
    net_.store(static_cast<double>(*conns));
  } else {
    // Unlike memory, a failed count is stored as 0, so an old high figure cannot go on blocking
    // growth.
    log_.Error("Exec Net Check Error", {cx_logger::ErrorField(conns.error())});
    net_.store(0);
  }
  txSpeed_.store(TxSpeedStat(ctx));
  log_.Info("LoadManagerInfo", InfoFields());
}

// Only this pass writes validFileLoad_, which is why a separate load and store are enough. The
// factor never shrinks.
void loadManager::GrowPass() {
  auto ctx = cx_common::Background();
  if (fileNum_.load() > 0 && !BaseOverLoad(ctx)) {
    double factor = validFileLoad_.load();
    // The cap is tested before multiplying, so the factor can end above it: with a cap of 3 it
    // goes from about 2.85 to 3.14 and stays there. A cap of 1 allows no growth, since the factor
    // starts at 1.
    if (factor < static_cast<double>(limits_.MaxValidFileLoad)) validFileLoad_.store(factor * kFactorGrowth);
  }
  auto fields = InfoFields();
  fields.push_back(cx_logger::Float("validFileLoad", validFileLoad_.load()));
  log_.Info("LoadManagerInfo", std::move(fields));
  // Outside the growth condition, so memory is also handed back when no file is in flight or the
  // host is overloaded.
  if (memUsed_.load() > kMemReleasePercent) sampler_->ReleaseMemory();
}

std::optional<int64_t> loadManager::JobFileNum(const std::string& jobId) const { return fileWithTaskIds_.Load(jobId); }

// Figures stored before the throw stand, and those the pass had not reached keep their old values
// until the next period.
void loadManager::RunPass(const char* crashMessage, void (loadManager::*pass)()) {
  try {
    (this->*pass)();
  } catch (const std::exception& e) {
    log_.Error(crashMessage, {cx_logger::String("error", e.what()), cx_logger::String("stack", cx_common::CurrentStackText())});
  } catch (...) {
    log_.Error(crashMessage, {cx_logger::String("error", "unknown exception"),
                              cx_logger::String("stack", cx_common::CurrentStackText())});
  }
}

// Call once per manager, as stopLoops_ holds a single cancel function. The derived context lets
// the destructor end the loops without cancelling the caller's. Nothing makes GrowPass wait for a
// first SamplePass, so it may judge the initial zeros.
void loadManager::Start(const cx_common::ContextPtr& ctx) {
  auto [loopCtx, cancel] = cx_common::WithCancel(ctx ? ctx : cx_common::Background());
  loopCtx_ = loopCtx;
  stopLoops_ = cancel;
  // A pass that fails is tried again at the loop's next period.
  loops_.push_back(std::make_unique<cx_common::Ticker>(
      loopCtx, std::chrono::seconds(5), [this] { RunPass("loadManager CronUpdate panic", &loadManager::SamplePass); },
      cx_common::Ticker::Options{.runAtStart = true, .clock = clock_, .name = "loadManager CronUpdate"}));
  loops_.push_back(std::make_unique<cx_common::Ticker>(
      loopCtx, std::chrono::seconds(60),
      [this] { RunPass("loadManager CronUpdateValidFileLoad panic", &loadManager::GrowPass); },
      cx_common::Ticker::Options{.runAtStart = true, .clock = clock_, .name = "loadManager CronUpdateValidFileLoad"}));
}

namespace {
std::once_flag initOnce;
std::shared_ptr<LoadStatistic>* installed = nullptr;  // leaked: the loops run until the process ends
}  // namespace

// `installed` is read without a lock, so InitLoadManager has to return before other threads call
// this.
std::shared_ptr<LoadStatistic> LoadManager() { return installed ? *installed : nullptr; }

// The pointer is set after Start, so callers never get a manager whose loops are not yet started.
// If the body throws, call_once lets the next call try again.
void InitLoadManager(const Limits& limits, cx_logger::Logger log) {
  std::call_once(initOnce, [&] {
    auto m = std::make_shared<loadManager>(limits, SystemSampler(), nullptr, std::move(log));
    m->Start(cx_common::Background());
    installed = new std::shared_ptr<LoadStatistic>(m);
  });
}

}  // namespace worker::loadmanager
