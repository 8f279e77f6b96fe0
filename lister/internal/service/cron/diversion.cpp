/*
 * Asks a remote service about one diversion id and accepts the reply only if it names that same
 * id. Get encodes the id as one JSON line, posts it through the transport, reads a bounded body,
 * checks the status and then decodes. Transport, read, status, decoding and mismatch failures come
 * back as error values in the Result, and the first one ends the call. The encoder and the decoder
 * keep no state, so both work without a transport.
 */
#include "lister/internal/service/cron/diversion.h"

#include <charconv>

#include "framework/cx_common/json.h"
#include "framework/fennic/curl_transport.h"

namespace lister::service::cron {
namespace {

using nlohmann::json;

// The largest answer a diversion check can sensibly have; anything beyond is not read.
constexpr size_t kMaxReply = 1 << 20;

}  // namespace

std::string EncodeDiversionRequest(const std::string& diversionId) {
  json req = json::object();
  req["Action"] = "GetTaskDiversion";
  if (!diversionId.empty()) req["DiversionId"] = diversionId;
  // Bytes in the id that are not valid UTF-8 become the replacement character; with the default
  // handler dump would throw.
  return req.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

cx_common::Result<GetTaskDiversionResponse> DecodeDiversionResponse(std::string_view body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: invalid JSON");
  GetTaskDiversionResponse out;
  // A null body, like an absent Response below, is a success with an empty optional, so callers
  // must test Response before reading it.
  if (j.is_null()) return out;
  if (!j.is_object()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: not a JSON object");
  auto r = j.find("Response");
  if (r == j.end() || r->is_null()) return out;
  if (!r->is_object()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: Response is not an object");
  TaskDiversion d;
  if (auto id = r->find("Id"); id != r->end() && !id->is_null()) {
    // The parser marks only non-negative whole numbers as unsigned, so -1 and 1.0 are refused
    // here. The range test refuses 4294967296, which the cast below would wrap to 0.
    if (!id->is_number_unsigned() || id->get<uint64_t>() > UINT32_MAX) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: Id is not an unsigned 32-bit number");
    }
    d.Id = static_cast<uint32_t>(id->get<uint64_t>());
  }
  if (auto app = r->find("AppId"); app != r->end() && !app->is_null()) {
    // The service writes the account number as a string of digits; a bare number is another
    // protocol and is refused rather than guessed at.
    if (!app->is_string()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: AppId is not a string");
    const auto& s = app->get_ref<const std::string&>();
    // Stopping early is not an error for from_chars, so p must also reach the end: "12a" yields 12
    // with p left at the "a". A sign or a leading space fails at once, and a value above 64 bits
    // sets ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d.AppId);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: AppId is not a decimal number");
    }
  }
  if (auto div = r->find("DiversionId"); div != r->end() && !div->is_null()) {
    if (!div->is_string()) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "diversion reply: DiversionId is not a string");
    d.DiversionId = div->get<std::string>();
  }
  out.Response = std::move(d);
  return out;
}

DRAVOAdminTaskDiversionRepo::DRAVOAdminTaskDiversionRepo(std::string url, fennic::TransportPtr transport,
                                                         std::chrono::milliseconds timeout)
    : url_(std::move(url)), transport_(std::move(transport)), timeout_(timeout) {
  if (!transport_) transport_ = fennic::NewCurlTransport();
}

cx_common::Result<GetTaskDiversionResponse> DRAVOAdminTaskDiversionRepo::Get(const std::string& diversionId) const {
  fennic::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Content-Type", "application/json");
  req.body = fennic::StringBody(EncodeDiversionRequest(diversionId));
  req.timeouts.total = timeout_;
  req.timeouts.connect = timeout_;
  auto resp = transport_->Send(std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // The body is read before the status is looked at, so a failed read is what the caller sees even
  // when the status is not 200.
  auto body = fennic::ReadAll(*resp->body, kMaxReply);
  if (!body) return std::unexpected(body.error());
  if (resp->status != 200) {
    return std::unexpected(cx_common::Error::Peer(resp->status, "diversion service answered HTTP " + std::to_string(resp->status)));
  }
  auto reply = DecodeDiversionResponse(*body);
  if (!reply) return std::unexpected(reply.error());
  // A reply without a Response counts as an empty id, so it passes only when the id asked for is
  // empty too.
  const std::string got = reply->Response ? reply->Response->DiversionId : "";
  if (got != diversionId) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument,
                           "diversionId mismtach, want=" + diversionId + ", got=" + got);
  }
  return reply;
}

}  // namespace lister::service::cron
