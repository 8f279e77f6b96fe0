/*
 * Turns figures about the running process into metric families on each Collect call. CPU time,
 * memory and start time come from one read of /proc/self/stat, the start time also needing the
 * boot time from /proc/stat. The descriptor count comes from listing /proc/self/fd and the limits
 * from getrlimit. These sources fail independently, so one that cannot be read drops its own
 * families and leaves the others in place. The only member is a name prefix fixed at construction;
 * nothing is cached between calls.
 */
#include "framework/cx_prom/process_collector.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace cx_prom {
namespace {

class ProcessCollector final : public Collector {
 public:
  // An empty namespace gives "process_open_fds", while "app" gives "app_process_open_fds".
  explicit ProcessCollector(std::string ns) : prefix_(ns.empty() ? "process_" : ns + "_process_") {}

  // Lists the names Collect can produce, including those a given scrape may leave out. A family
  // added to Collect belongs here too.
  std::vector<std::string> FamilyNames() const override {
    return {N("cpu_seconds_total"),          N("open_fds"), N("max_fds"), N("virtual_memory_bytes"),
            N("virtual_memory_max_bytes"), N("resident_memory_bytes"), N("start_time_seconds")};
  }

  void Collect(std::vector<Family>& out) const override {
    // The kernel counts utime, stime and starttime in clock ticks: at 100 ticks a second, 250
    // ticks are 2.5 s.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (Stat st; ReadStat(st)) {
      Add(out, "cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
          static_cast<double>(st.utime + st.stime) / ticks);
      Add(out, "virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, static_cast<double>(st.vsize));
      // rss is counted in pages, unlike vsize, which is already in bytes: 1000 pages of 4096 bytes
      // give 4096000.
      Add(out, "resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
          static_cast<double>(st.rss) * page);
      // starttime counts from boot, so it needs the boot time to become an epoch time; 0 means
      // none was found.
      if (double boot = BootTime(); boot > 0) {
        Add(out, "start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
            boot + static_cast<double>(st.starttime) / ticks);
      }
    }
    std::error_code ec;
    double fds = 0;
    // The error_code overloads report failure through ec instead of throwing. An error midway ends
    // the loop with ec set, so a partial count is not exposed.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      ++fds;
    }
    if (!ec) Add(out, "open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      Add(out, "max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, Limit(lim.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &lim) == 0) {
      Add(out, "virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", MetricType::Gauge,
          Limit(lim.rlim_cur));
    }
  }

 private:
  struct Stat {
    unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0;
    long long rss = 0;
  };

  std::string N(const char* n) const { return prefix_ + n; }

  void Add(std::vector<Family>& out, const char* name, const char* help, MetricType type, double v) const {
    out.push_back(Family{N(name), help, type, {Sample{"", {}, v}}});
  }

  // No limit is shown as the largest 64-bit value, which as a double rounds to 2^64.
  static double Limit(rlim_t v) {
    return v == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<uint64_t>::max()) : static_cast<double>(v);
  }

  // Returns true only once field 24 has been parsed. On false, st may be partly filled and must
  // not be used.
  static bool ReadStat(Stat& st) {
    std::ifstream in("/proc/self/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    // Skips the ')' and the blank after it, so the first word read is field 3.
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    // Fields from 3 (state) on; utime is 14, stime 15, starttime 22, vsize 23, rss 24.
    for (int field = 3; field <= 24 && rest >> f; ++field) {
      try {
        if (field == 14) st.utime = std::stoull(f);
        else if (field == 15) st.stime = std::stoull(f);
        else if (field == 22) st.starttime = std::stoull(f);
        else if (field == 23) st.vsize = std::stoull(f);
        else if (field == 24) {
          st.rss = std::stoll(f);
          return true;
        }
      } catch (const std::exception&) {
        return false;
      }
    }
    return false;
  }

  static double BootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    double v = 0;
    while (in >> key) {
      if (key == "btime") {
        in >> v;
        return v;
      }
      // Drops the rest of the line, so the next word read is the key of the following line.
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }

  const std::string prefix_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector(const std::string& ns) { return std::make_shared<ProcessCollector>(ns); }

}  // namespace cx_prom
