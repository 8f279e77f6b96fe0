// Request validation ahead of the handler. Services register validators for their request
// types at start-up; a request that fails its validator is answered with code 50 and the
// validator's text, and neither the handler nor the call logger sees it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_interceptor/chain.h"

namespace cx_interceptor::validate {

using Validator = std::function<cx_common::Status(const google::protobuf::Message& req)>;
// Validation in the call's language (a list of one language tag).
using LangValidator =
    std::function<cx_common::Status(const google::protobuf::Message& req, const std::vector<std::string>& langs)>;

// By the request message's full name ("api.ReceiveFragRequest"). A plain validator wins over a
// language validator of the same type.
void RegisterValidator(const std::string& messageFullName, Validator v);
void RegisterLangValidator(const std::string& messageFullName, LangValidator v);

// Typed registration: RegisterFor<api::ReceiveFragRequest>([](const api::ReceiveFragRequest& r) {...}).
template <typename M, typename F>
void RegisterFor(F&& f) {
  RegisterValidator(std::string(M::descriptor()->full_name()),
                    [f = std::forward<F>(f)](const google::protobuf::Message& m) { return f(static_cast<const M&>(m)); });
}

cx_interceptor::UnaryServerInterceptor UnaryServerInterceptor();

}  // namespace cx_interceptor::validate
