// cruvo: the services' binding to the native route client. It holds the request record as a
// handle (QOSREQUEST) with field accessors, forwards the route client's lookup, initialisation and
// result report, and adds the two operations the services use: RegisterRuvo (initialise a service
// id once per process) and GetRoute (service id -> server address and port). The ORM's "ruvo"
// address type resolves a database address through GetRoute.
//
// Texts cross by copy: an error text given to a forwarded call is copied for the call, and what
// the route client writes into it is dropped, so the caller gets only the numeric code; a host
// text is copied in and out whole, bytes after an embedded NUL included.
//
// Thread safety: safe for concurrent use. The registered pairs are guarded by a mutex of their
// own, which is not held across a call into the route client (two threads registering one new
// pair at once may both initialise it); each GetRoute uses a record of its own.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/cx_common/error.h"
#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace tavesk::components::nameservice::ruvo {

// A request record in the route client's memory, released when the handle goes (DeleteQOSREQUEST
// releases it earlier). A new record has every integer 0 and an empty host. A handle that holds
// no record (moved from, or released) ignores setters, and its getters give 0 and an empty text.
class QOSREQUEST {
 public:
  QOSREQUEST();
  ~QOSREQUEST();
  QOSREQUEST(QOSREQUEST&& other) noexcept;
  QOSREQUEST& operator=(QOSREQUEST&& other) noexcept;
  QOSREQUEST(const QOSREQUEST&) = delete;
  QOSREQUEST& operator=(const QOSREQUEST&) = delete;

  // The four int32 fields are read as integers and written cut to 32 bits.
  int64_t GetX_cmd() const;
  int64_t GetX_flow() const;
  std::string GetX_host_ip() const;
  uint16_t GetX_host_port() const;
  int64_t GetX_modid() const;
  int64_t GetX_pre() const;
  void SetX_cmd(int64_t v);
  void SetX_flow(int64_t v);
  void SetX_host_ip(std::string_view v);
  void SetX_host_port(uint16_t v);
  void SetX_modid(int64_t v);
  void SetX_pre(int64_t v);
  // Marks the type; does nothing.
  void IsQOSREQUEST() const {}
  // The record's address (null once released).
  ruvoapi::QOSREQUESTtag* Record() const { return rec_; }

 private:
  friend void DeleteQOSREQUEST(QOSREQUEST& req);
  ruvoapi::QOSREQUESTtag* rec_;
};

// Releases the record and its text; the handle then holds none.
void DeleteQOSREQUEST(QOSREQUEST& req);

// A time value in the route client's memory, passed through to the core calls; the binding does
// not create them.
class Timeval {
 public:
  explicit Timeval(timeval* tv) : tv_(tv) {}
  timeval* Address() const { return tv_; }

 private:
  timeval* tv_;
};

// The binding over one transport of the route client: Global() over the process's, tests over
// their own. The initialisation step is the core's ApiInitRoute unless another is given.
class Binding {
 public:
  using InitFn = std::function<int32_t(int32_t modid, int32_t cmdid, float timeout, std::string& err)>;
  explicit Binding(ruvoapi::Transport& transport, InitFn init = nullptr);
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  static Binding& Global();

  // Initialises (modid, cmdid) once: a pair registered already gives no error; else the route
  // client's ApiInitRoute with 0.05 s, a negative code giving "ruvo ApiInitRoute errcode:%d" and
  // leaving the pair unregistered, so that the next call tries again.
  cx_common::Status RegisterRuvo(int64_t modid, int64_t cmdid);
  // The server for the next call of (modid, cmdid): RegisterRuvo (its error not reported), then
  // one lookup with 0.05 s. `host` and `port` get what the record holds, also on failure; a
  // negative code gives "ruvo ApiGetRoute modid:%v cmdid:%v errcode:%d".
  cx_common::Status GetRoute(int64_t modid, int64_t cmdid, std::string& host, uint16_t& port);

  // The route client's calls, with `err` copied for the call and what it writes dropped; `req`
  // must hold a record.
  int32_t ApiInitRoute(int64_t modid, int64_t cmdid, float timeout, std::string_view err);
  int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err);
  int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err, Timeval now);
  int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err);
  int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err, Timeval now);

 private:
  ruvoapi::Transport& transport_;
  InitFn init_;
  std::mutex mu_;
  std::map<std::string, bool> registered_;  // "modid:cmdid", under mu_
};

// The same over Binding::Global().
cx_common::Status RegisterRuvo(int64_t modid, int64_t cmdid);
cx_common::Status GetRoute(int64_t modid, int64_t cmdid, std::string& host, uint16_t& port);
int32_t ApiInitRoute(int64_t modid, int64_t cmdid, float timeout, std::string_view err);
int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err);
int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err, Timeval now);
int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err);
int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err, Timeval now);

}  // namespace tavesk::components::nameservice::ruvo

// The facade's name for the services.
namespace cruvo = tavesk::components::nameservice::ruvo;
