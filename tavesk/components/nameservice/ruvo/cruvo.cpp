/*
 * Wraps the ruvoapi route calls behind an owning request record and a binding that remembers which
 * modid and cmdid pairs it has registered. A route lookup first attempts registration, then fills
 * a request, passes its record to the transport and reads the host and port back out of that same
 * record. The free functions at the end forward to one shared binding, so their callers share its
 * transport and its registrations.
 */
#include "tavesk/components/nameservice/ruvo/cruvo.h"

#include <utility>

#include "ruvoapi/report.h"
#include "ruvoapi/route_lookup.h"

namespace tavesk::components::nameservice::ruvo {
namespace {

constexpr float kBindingTimeout = 0.05f;

// Keeps the low 32 bits, so larger values wrap instead of failing: 4294967297 becomes 1.
int32_t Cut(int64_t v) { return static_cast<int32_t>(v); }

}  // namespace

QOSREQUEST::QOSREQUEST() : rec_(new ruvoapi::QOSREQUESTtag()) {}

QOSREQUEST::~QOSREQUEST() { DeleteQOSREQUEST(*this); }

QOSREQUEST::QOSREQUEST(QOSREQUEST&& other) noexcept : rec_(std::exchange(other.rec_, nullptr)) {}

QOSREQUEST& QOSREQUEST::operator=(QOSREQUEST&& other) noexcept {
  // Without this check, self-assignment would delete the record and then take back the null left
  // behind.
  if (this != &other) {
    DeleteQOSREQUEST(*this);
    rec_ = std::exchange(other.rec_, nullptr);
  }
  return *this;
}

// On an object that has given up its record, the getters return zero or an empty string and the
// setters do nothing.
int64_t QOSREQUEST::GetX_cmd() const { return rec_ != nullptr ? rec_->_cmd : 0; }
int64_t QOSREQUEST::GetX_flow() const { return rec_ != nullptr ? rec_->_flow : 0; }
std::string QOSREQUEST::GetX_host_ip() const { return rec_ != nullptr ? rec_->_host_ip : std::string(); }
uint16_t QOSREQUEST::GetX_host_port() const { return rec_ != nullptr ? rec_->_host_port : 0; }
int64_t QOSREQUEST::GetX_modid() const { return rec_ != nullptr ? rec_->_modid : 0; }
int64_t QOSREQUEST::GetX_pre() const { return rec_ != nullptr ? rec_->_pre : 0; }

void QOSREQUEST::SetX_cmd(int64_t v) {
  if (rec_ != nullptr) rec_->_cmd = Cut(v);
}
void QOSREQUEST::SetX_flow(int64_t v) {
  if (rec_ != nullptr) rec_->_flow = Cut(v);
}
void QOSREQUEST::SetX_host_ip(std::string_view v) {
  if (rec_ != nullptr) rec_->_host_ip.assign(v.data(), v.size());
}
void QOSREQUEST::SetX_host_port(uint16_t v) {
  if (rec_ != nullptr) rec_->_host_port = v;
}
void QOSREQUEST::SetX_modid(int64_t v) {
  if (rec_ != nullptr) rec_->_modid = Cut(v);
}
void QOSREQUEST::SetX_pre(int64_t v) {
  if (rec_ != nullptr) rec_->_pre = Cut(v);
}

// Clears the pointer as it deletes, so the destructor, or a second call, finds null and deletes
// nothing.
void DeleteQOSREQUEST(QOSREQUEST& req) { delete std::exchange(req.rec_, nullptr); }

Binding::Binding(ruvoapi::Transport& transport, InitFn init) : transport_(transport), init_(std::move(init)) {
  if (!init_) {
    // The default captures this to reach transport_, so it is tied to this object's address and
    // lifetime. A caller-supplied init replaces it entirely.
    init_ = [this](int32_t modid, int32_t cmdid, float timeout, std::string& err) {
      return ruvoapi::ApiInitRoute(transport_, modid, cmdid, timeout, err);
    };
  }
}

Binding& Binding::Global() {
  // Built on first use and not deleted, so it stays usable while other static objects are being
  // destroyed.
  static Binding* binding = new Binding(ruvoapi::Transport::Global());
  return *binding;
}

cx_common::Status Binding::RegisterRuvo(int64_t modid, int64_t cmdid) {
  // The colon keeps pairs apart: 1 and 23 give "1:23", while 12 and 3 give "12:3". The key uses
  // the full 64-bit values, before Cut.
  const std::string key = std::to_string(modid) + ":" + std::to_string(cmdid);
  {
    std::lock_guard lock(mu_);
    if (registered_.contains(key)) return cx_common::Ok();
  }
  std::string err;
  // Runs without holding mu_, so a slow call does not block other pairs. Two threads may therefore
  // both initialise the same new pair, and both then store the same entry.
  const int32_t rc = init_(Cut(modid), Cut(cmdid), kBindingTimeout, err);
  // Returns before the pair is recorded, so the next call tries again. Zero and positive codes
  // count as success.
  if (rc < 0) return cx_common::Fail("ruvo ApiInitRoute errcode:" + std::to_string(rc));
  std::lock_guard lock(mu_);
  registered_[key] = true;
  return cx_common::Ok();
}

cx_common::Status Binding::GetRoute(int64_t modid, int64_t cmdid, std::string& host, uint16_t& port) {
  // A failed registration shows again in the lookup's own code.
  (void)RegisterRuvo(modid, cmdid);
  QOSREQUEST req;
  req.SetX_modid(modid);
  req.SetX_cmd(cmdid);
  const int32_t rc = ApiGetRoute(req, kBindingTimeout, std::string_view());
  // Both outputs are overwritten before rc is checked, so they change on failure too.
  host = req.GetX_host_ip();
  port = req.GetX_host_port();
  if (rc < 0) {
    return cx_common::Fail("ruvo ApiGetRoute modid:" + std::to_string(modid) + " cmdid:" + std::to_string(cmdid) +
                           " errcode:" + std::to_string(rc));
  }
  return cx_common::Ok();
}

int32_t Binding::ApiInitRoute(int64_t modid, int64_t cmdid, float timeout, std::string_view err) {
  std::string text(err);
  // The API takes a mutable string, so err only seeds a local copy; the caller gets the outcome
  // from the return code.
  return ruvoapi::ApiInitRoute(transport_, Cut(modid), Cut(cmdid), timeout, text);
}

int32_t Binding::ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err) {
  std::string text(err);
  // The record is passed by reference, which is how GetRoute finds the host and port in req
  // afterwards. req must still own its record here.
  return ruvoapi::ApiGetRoute(transport_, *req.Record(), timeout, text, nullptr);
}

int32_t Binding::ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err, Timeval now) {
  std::string text(err);
  // Differs from the overload above in passing now's address instead of null; the parameter lives
  // until the call returns.
  return ruvoapi::ApiGetRoute(transport_, *req.Record(), timeout, text, now.Address());
}

int32_t Binding::ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err) {
  std::string text(err);
  return ruvoapi::ApiRouteResultUpdate(transport_, *req.Record(), Cut(ret), Cut(usetime), text, nullptr);
}

int32_t Binding::ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err,
                                      Timeval now) {
  std::string text(err);
  return ruvoapi::ApiRouteResultUpdate(transport_, *req.Record(), Cut(ret), Cut(usetime), text, now.Address());
}

cx_common::Status RegisterRuvo(int64_t modid, int64_t cmdid) { return Binding::Global().RegisterRuvo(modid, cmdid); }
cx_common::Status GetRoute(int64_t modid, int64_t cmdid, std::string& host, uint16_t& port) {
  return Binding::Global().GetRoute(modid, cmdid, host, port);
}
int32_t ApiInitRoute(int64_t modid, int64_t cmdid, float timeout, std::string_view err) {
  return Binding::Global().ApiInitRoute(modid, cmdid, timeout, err);
}
int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err) {
  return Binding::Global().ApiGetRoute(req, timeout, err);
}
int32_t ApiGetRoute(QOSREQUEST& req, float timeout, std::string_view err, Timeval now) {
  return Binding::Global().ApiGetRoute(req, timeout, err, now);
}
int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err) {
  return Binding::Global().ApiRouteResultUpdate(req, ret, usetime, err);
}
int32_t ApiRouteResultUpdate(QOSREQUEST& req, int64_t ret, int64_t usetime, std::string_view err, Timeval now) {
  return Binding::Global().ApiRouteResultUpdate(req, ret, usetime, err, now);
}

}  // namespace tavesk::components::nameservice::ruvo
