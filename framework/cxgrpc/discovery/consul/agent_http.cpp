/*
 * Puts JSON bodies to a Consul agent over HTTP and turns the outcome into a status. The factory
 * function picks the transport, and the client keeps its own copy of the settings, from which each
 * request takes its address, namespace and credentials.
 */
#include "framework/cxgrpc/discovery/consul/agent_http.h"

#include <openssl/evp.h>

#include "framework/fennic/curl_transport.h"

namespace cxgrpc::discovery::consul {
namespace {

std::string Base64(const std::string& in) {
  // Base64 gives four characters per started group of three bytes: 5 bytes need 4 * ((5 + 2) / 3)
  // = 8. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

class HttpAgentClient final : public AgentClient {
 public:
  HttpAgentClient(ClientConfig config, fennic::TransportPtr transport) : config_(std::move(config)), transport_(std::move(transport)) {}

  cx_common::Status Put(const std::string& path, const std::string& jsonBody) override {
    fennic::Request req;
    req.method = "PUT";
    req.url = config_.Scheme + "://" + config_.Address + path;
    // The namespace opens the query string, so `path` must not carry one already.
    if (!config_.Namespace.empty()) req.url += "?ns=" + config_.Namespace;
    req.headers.Add("Content-Type", "application/json");
    if (!config_.Token.empty()) req.headers.Add("X-Consul-Token", config_.Token);
    if (!config_.HttpAuth.empty()) req.headers.Add("Authorization", "Basic " + Base64(config_.HttpAuth));
    req.body = fennic::StringBody(jsonBody);
    req.timeouts.total = std::chrono::seconds(10);
    auto resp = transport_->Send(std::move(req));
    if (!resp) return cx_common::Fail(resp.error());
    // Read before the status check because the error text quotes it; a failed read leaves the
    // parentheses empty and the status is still reported.
    auto body = fennic::ReadAll(*resp->body, 64 * 1024);
    if (resp->status != 200) {
      return cx_common::Fail("Unexpected response code: " + std::to_string(resp->status) + " (" + body.value_or("") + ")");
    }
    return cx_common::Ok();
  }

 private:
  ClientConfig config_;
  fennic::TransportPtr transport_;
};

}  // namespace

std::shared_ptr<AgentClient> NewHttpAgentClient(const ClientConfig& config, fennic::TransportPtr transport) {
  if (!transport) {
    fennic::CurlOptions o;
    o.ca_file = config.CAFile;
    transport = fennic::NewCurlTransport(o);
  }
  return std::make_shared<HttpAgentClient>(config, std::move(transport));
}

}  // namespace cxgrpc::discovery::consul
