/*
 * Writes per-job counts to a time-series database as JSON over HTTP, defining the metric when it
 * is missing. DoReport drives the path: it asks ExistMetrics, calls BuildMetrics (which uses
 * DoPut) if the metric is not listed, turns the counts of one MData into bulk lines and hands them
 * to WriterData. The requests are built by NewRequest and sent through Send. Lock guards the
 * handler's cache and each MData has its own DataLock; neither is held during a request.
 * GetMonitor builds one handler for the process from the configuration stored by SetMonitorConf.
 */
#include "worker/pkg/monitor/monitor.h"

#include <charconv>

#include "framework/cx_common/codec.h"
#include "framework/cx_common/json.h"
#include "framework/cx_logger/applog.h"
#include "framework/fennic/curl_transport.h"

namespace worker::monitor {
namespace {

using cx_common::ErrorKind;
using cx_common::Fail;
using cx_logger::String;

fennic::TransportPtr NetworkClient(const MonitorConf& conf) {
  fennic::CurlOptions o;
  o.total_timeout = std::chrono::milliseconds(conf.HttpClientTimeOut > 0 ? conf.HttpClientTimeOut : 0);
  // Zero or less keeps the transport's own defaults; without the check a negative count would turn
  // into a huge size_t.
  if (conf.HttpIdleConn > 0) {
    o.max_idle_conns = static_cast<size_t>(conf.HttpIdleConn);
    o.max_idle_conns_per_host = static_cast<size_t>(conf.HttpIdleConn);
  }
  o.ca_file = conf.CaFile;
  return fennic::NewCurlTransport(std::move(o));
}

// Sends and reads the whole answer; the sending error and the reading error apart, as the log
// lines tell them apart.
struct Exchange {
  std::optional<cx_common::Error> sendErr;
  std::optional<cx_common::Error> readErr;
  int status = 0;
  fennic::Headers headers;
  std::string body;
};

Exchange Send(fennic::Transport& client, fennic::Request req) {
  Exchange x;
  auto resp = client.Send(std::move(req));
  if (!resp) {
    x.sendErr = resp.error();
    return x;
  }
  // Set before the body is read, so status and headers are there even when reading fails; after a
  // sending error status stays 0.
  x.status = resp->status;
  x.headers = resp->headers;
  auto body = fennic::ReadAll(*resp->body, 16u << 20);
  if (!body) {
    x.readErr = body.error();
  } else {
    x.body = std::move(*body);
  }
  return x;
}

std::string HeadersText(const fennic::Headers& h) {
  std::string out;
  for (const auto& [k, v] : h) {
    if (!out.empty()) out += "; ";
    out += k + ": " + v;
  }
  return out;
}

int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits: "12a", "" and an overflowing value give 0, which
  // DoReport takes as no time.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// The second "-"-separated part of a cache entry's name, the entry's time.
int64_t TimestampOf(std::string_view name) {
  const size_t first = name.find('-');
  if (first == std::string_view::npos) return 0;
  std::string_view rest = name.substr(first + 1);
  // For "x-1700000001-download-qps" rest is "1700000001-download-qps" and the result 1700000001.
  // For "upload-qps-1700000000" the second part is "qps", so the result is 0. Without a second
  // dash find gives npos and rest is taken whole.
  return ParseDecimal(rest.substr(0, rest.find('-')));
}

}  // namespace

// A given transport is used as it is; otherwise one is built from conf. Any scheme other than
// exactly "https" becomes "http", "HTTPS" included, and a negative time-out becomes 0, which sets
// no limit on the request.
Handler::Handler(MonitorConf conf, fennic::TransportPtr transport, std::optional<cx_logger::Logger> logger)
    : Client(transport ? std::move(transport) : NetworkClient(conf)),
      ExpireDay(conf.ExpireDay),
      RefreshInterval(conf.RefreshInterval),
      UserName(conf.TevrinUser),
      Password(conf.TevrinPassword),
      Host(conf.Host),
      Port(std::to_string(conf.Port)),
      Scheme(conf.Scheme == "https" ? "https" : "http"),
      Timeout(conf.HttpClientTimeOut > 0 ? conf.HttpClientTimeOut : 0),
      logger_(logger ? *std::move(logger) : cx_logger::AppLogger()) {
  if (Scheme != "https" && !Password.empty()) {
    logger_.Warn("monitor sends no credentials over plain http; set the https scheme to authenticate",
                 {String("host", Host)});
  }
}

std::string Handler::BaseUrl() const { return Scheme + "://" + Host + ":" + Port; }

fennic::Request Handler::NewRequest(std::string method, std::string url, std::string body) const {
  fennic::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.Set("Content-Type", "application/json");
  if (Scheme == "https" && (!UserName.empty() || !Password.empty())) {
    req.headers.Set("Authorization", "Basic " + cx_common::EncodeBase64(UserName + ":" + Password));
  }
  // Tests req.method because method has been moved from. A GET without content goes out with no
  // body, while PUT and POST carry one even when it is empty.
  if (!body.empty() || req.method != "GET") req.body = fennic::StringBody(std::move(body));
  if (Timeout.count() > 0) req.timeouts.total = Timeout;
  return req;
}

void Handler::Report(const std::string&, int64_t, const std::string&) {}

void Handler::ScheduleReport() {}

// An error means that no usable answer came back, false that the answer did not list kMetricName.
// The "status" inside the body decides, not the HTTP status; jobId serves the log lines alone.
cx_common::Result<bool> Handler::ExistMetrics(const std::string& jobId) {
  const std::string url = BaseUrl() + "/_metrics";
  logger_.Info("ExistMetrics param", {String("url", url)});
  Exchange x = Send(*Client, NewRequest("GET", url, ""));
  if (x.sendErr) {
    logger_.Error("monitor ExistMetrics err", {String("jobId", jobId), cx_logger::ErrorField(*x.sendErr)});
    return Fail(*x.sendErr);
  }
  if (x.readErr) {
    logger_.Error("monitor ExistMetrics read response body err", {String("jobId", jobId), cx_logger::ErrorField(*x.readErr)});
    return Fail(*x.readErr);
  }
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the shape check instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(x.body, nullptr, false);
  // The answer's shape: {"result": {"metrics": [names]}, "status": 200}; a wrong type anywhere is
  // as good as an undecodable answer.
  bool shaped = doc.is_object() && (!doc.contains("status") || doc["status"].is_number_integer()) &&
                (!doc.contains("result") || doc["result"].is_object() || doc["result"].is_null());
  if (shaped && doc.contains("result") && doc["result"].is_object()) {
    // Each member of result is checked, not just "metrics": null passes, while a string such as
    // "dravo_monitor" in place of a list makes the answer undecodable.
    for (const auto& [k, names] : doc["result"].items()) {
      if (names.is_null()) continue;
      if (!names.is_array()) shaped = false;
      for (const auto& n : names) shaped = shaped && n.is_string();
    }
  }
  if (!shaped) {
    cx_common::Error e(ErrorKind::kInvalidArgument, "time-series database answered an undecodable metric list");
    logger_.Error("monitor ExistMetrics json unmarshal err", {String("jobId", jobId), cx_logger::ErrorField(e)});
    return Fail(e);
  }
  // A missing "status" reads as 0 and so counts as not listed, as does any value but 200.
  if (doc.value("status", 0) != 200 || !doc.contains("result") || !doc["result"].is_object()) return false;
  const auto& result = doc["result"];
  if (!result.contains("metrics") || !result["metrics"].is_array()) return false;
  for (const auto& name : result["metrics"]) {
    if (name.is_string() && name.get<std::string>() == kMetricName) return true;
  }
  return false;
}

// Fails when the request could not be sent; a rejected definition still returns Ok, so success
// here does not prove that the metric exists.
cx_common::Status Handler::DoPut(const std::string& body) {
  const std::string url = BaseUrl() + "/_metric/" + std::string(kMetricName);
  logger_.Info("DoPut url", {String("host", url)});
  Exchange x = Send(*Client, NewRequest("PUT", url, body));
  if (x.sendErr) {
    logger_.Error("monitor DoPut err", {cx_logger::ErrorField(*x.sendErr)});
    return Fail(*x.sendErr);
  }
  // The definition's answer is not judged: a database that has it already answers an error.
  logger_.Info("monitor DoPut suc ", {String("resp", x.body)});
  return cx_common::Ok();
}

cx_common::Status Handler::BuildMetrics() {
  auto exists = ExistMetrics("build");
  // A failed check is handled like a missing metric: the definition is sent anyway, and DoPut
  // reports it if the sending fails too.
  if (exists && *exists) {
    logger_.Info("BuildMetrics.ExistMetrics has exist skip");
    return cx_common::Ok();
  }
  nlohmann::ordered_json def;
  def["tags"] = {{"taskId", "string"}};
  def["time"] = {{"name", "timestamp"}, {"format", "epoch_second"}};
  def["fields"] = nlohmann::ordered_json{{"cpu", "long"}, {"upload-qps", "long"}, {"download-qps", "long"}, {"mbps", "float"}};
  def["options"] = {{"expire_day", std::to_string(ExpireDay)}, {"refresh_interval", std::to_string(RefreshInterval)}};
  return DoPut(def.dump());
}

// Returns an error for a failed exchange or an undecodable body, false when the database refused
// the lines, and true otherwise. DoReport empties the cache on true alone.
cx_common::Result<bool> Handler::WriterData(const std::string& jobId, const std::string& content) {
  const std::string url = BaseUrl() + "/" + std::string(kMetricName) + "/doc/_bulk";
  logger_.Info("WriterData param", {String("url", url)});
  Exchange x = Send(*Client, NewRequest("POST", url, content));
  if (x.sendErr) {
    logger_.Error("monitor DoPut err", {cx_logger::ErrorField(*x.sendErr)});
    return Fail(*x.sendErr);
  }
  if (x.readErr) {
    logger_.Error("monitor WriterData json unmarshal err", {String("jobId", jobId), cx_logger::ErrorField(*x.readErr)});
    return Fail(*x.readErr);
  }
  logger_.Info("WriterData response", {String("header", HeadersText(x.headers)), String("b", x.body)});
  nlohmann::json doc = nlohmann::json::parse(x.body, nullptr, false);
  const bool shaped = doc.is_object() && (!doc.contains("errors") || doc["errors"].is_boolean()) &&
                      (!doc.contains("took") || doc["took"].is_number_integer()) &&
                      (!doc.contains("items") || doc["items"].is_array() || doc["items"].is_null());
  if (!shaped) {
    cx_common::Error e(ErrorKind::kInvalidArgument, "time-series database answered an undecodable bulk result");
    logger_.Error("monitor WriterData json unmarshal err", {String("jobId", jobId), cx_logger::ErrorField(e)});
    return Fail(e);
  }
  // Comes after the shape check, so a 400 whose body is not a JSON object is an error, not false.
  if (x.status == 400) {
    logger_.Error("monitor WriterData code illegal", {String("jobId", jobId)});
    return false;
  }
  if (doc.value("errors", false)) {
    logger_.Warn("monitor WriterData fail", {String("jobId", jobId)});
    return false;
  }
  logger_.Info("WriterData finish", {String("jobId", jobId), String("resp", x.body)});
  return true;
}

cx_common::Status Handler::DoReport(const std::string& key, MData* data) {
  if (data == nullptr) {
    logger_.Warn("DoReport.ExistMetrics value is nil", {String("jobId", key)});
    return cx_common::Ok();
  }
  // "job-7/2024" gives "job-7"; without a slash find returns npos and the key is used whole.
  const std::string jobId = key.substr(0, key.find('/'));
  auto exists = ExistMetrics(jobId);
  if (!exists) {
    logger_.Error("DoReport.ExistMetrics err", {String("jobId", jobId), cx_logger::ErrorField(exists.error())});
    return Fail(exists.error());
  }
  if (!*exists) {
    logger_.Warn("DoReport.ExistMetrics metrics need to init", {String("jobId", jobId)});
    (void)BuildMetrics();  // logged inside; the write below tells whether the database took it
  }
  std::string content;
  {
    // Held just while the lines are built; the block ends before the request, so other users of
    // the counts do not wait on the network.
    std::lock_guard lock(data->DataLock);
    for (const auto& [name, value] : data->Data) {
      nlohmann::ordered_json info = nlohmann::ordered_json::object();
      if (!jobId.empty()) info["taskId"] = jobId;
      // The first match wins, in the order upload, download, flow. A name with none of them, or a
      // zero value, adds no field, but its pair of lines is still written.
      const char* field = name.find("upload-qps") != std::string::npos     ? "upload-qps"
                          : name.find("download-qps") != std::string::npos ? "download-qps"
                          : name.find("flow") != std::string::npos         ? "flow"
                                                                           : nullptr;
      if (field != nullptr && value != 0) info[field] = value;
      if (const int64_t ts = TimestampOf(name); ts != 0) info["timestamp"] = ts;
      // Each count takes two lines, this action and then its document. Key "job-7/2024" with
      // "flow-1700000002" = 5 gives {"taskId":"job-7","flow":5,"timestamp":1700000002}.
      content += "{\"index\":{\"_routing\": \"gz\" }}\n";
      content += info.dump();
      content += "\n";
    }
  }
  auto wrote = WriterData(jobId, content);
  if (!wrote) {
    logger_.Error("monitor report err", {String("jobId", jobId), cx_logger::ErrorField(wrote.error())});
    return Fail(wrote.error());
  }
  if (*wrote) {
    logger_.Info("monitor report suc ", {String("jobId", jobId)});
    std::lock_guard lock(Lock);
    // This may destroy the MData that data points to, if the cache was its last owner, so data
    // must not be touched from here on.
    Cache.clear();
  }
  return cx_common::Ok();
}

void Handler::PutCache(const std::string& key, std::shared_ptr<MData> data) {
  std::lock_guard lock(Lock);
  Cache[key] = std::move(data);
}

size_t Handler::CacheSize() const {
  std::lock_guard lock(Lock);
  return Cache.size();
}

namespace {

std::mutex& ConfMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
MonitorConf& Conf() {
  static auto* c = new MonitorConf();
  return *c;
}

}  // namespace

void SetMonitorConf(MonitorConf conf) {
  std::lock_guard lock(ConfMutex());
  Conf() = std::move(conf);
}

std::shared_ptr<Service> GetMonitor() {
  // Made once however many tasks ask first; leaked on purpose, as tasks may report while
  // statics are destroyed at exit.
  static std::shared_ptr<Service>* handler = [] {
    MonitorConf conf;
    {
      std::lock_guard lock(ConfMutex());
      conf = Conf();
    }
    auto* h = new std::shared_ptr<Service>(std::make_shared<Handler>(std::move(conf)));
    (*h)->ScheduleReport();
    cx_logger::AppLogger().Info("GetMonitor init finish...");
    return h;
  }();
  // The caller gets a copy of the pointer; the leaked one keeps the handler alive after callers
  // drop theirs.
  return *handler;
}

}  // namespace worker::monitor
