/*
 * Keeps two process-wide maps from message name to validator and, on each unary call, runs the one
 * that matches the request before passing the call on. A failed check ends the call there.
 * Registration locks the maps exclusively, while calls share the lock for their lookup.
 */
#include "framework/cx_interceptor/validate/validate.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <shared_mutex>

#include "framework/cx_common/lang/lang.h"

namespace cx_interceptor::validate {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Validator, std::less<>> plain;
  std::map<std::string, LangValidator, std::less<>> lang;
};

// Built on first use, so registration from static initializers works, and never destroyed, so
// calls during exit still find it.
Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void RegisterValidator(const std::string& messageFullName, Validator v) {
  std::unique_lock lock(Reg().mu);
  // Registering a name again replaces its earlier validator.
  Reg().plain[messageFullName] = std::move(v);
}

void RegisterLangValidator(const std::string& messageFullName, LangValidator v) {
  std::unique_lock lock(Reg().mu);
  Reg().lang[messageFullName] = std::move(v);
}

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor() {
  return [](const cx_common::ContextPtr& ctx, const google::protobuf::Message& req, google::protobuf::Message* resp,
            const UnaryServerInfo&, const UnaryHandler& next) -> grpc::Status {
    // Copied out under the lock and run after its release, so a slow validator does not hold up
    // registration.
    Validator plain;
    LangValidator lang;
    {
      const std::string& name = req.GetDescriptor()->full_name();
      std::shared_lock lock(Reg().mu);
      if (auto it = Reg().plain.find(name); it != Reg().plain.end()) plain = it->second;
      else if (auto jt = Reg().lang.find(name); jt != Reg().lang.end()) lang = jt->second;
    }
    cx_common::Status st = cx_common::Ok();
    if (plain) st = plain(req);
    else if (lang) st = lang(req, {cx_common::lang::HandleAcceptLanguageFromContext(ctx)});
    if (!st) return grpc::Status(static_cast<grpc::StatusCode>(kValidationCode), st.error().Text());
    return next(ctx, req, resp);
  };
}

}  // namespace cx_interceptor::validate
