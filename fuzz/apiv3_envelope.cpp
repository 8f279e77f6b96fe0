// The API-v3 envelope as a caller's bytes reach it: the request body POSTed to the gateway, read
// for its meta (DecodeRequestMeta) and then, through the gateway's own request handling
// (ApiServer::ServeHTTP) with the admin service's actions as the schema describes them, decoded
// by the codec into the action's request message; the answer envelope the gateway writes of it.
// The actions answer in process with the request they decoded, so that no call leaves.
//
// What must hold: a meta that cannot be read is an error with a text, and the answer to such a
// body is an error envelope; every answer is HTTP 200 with a JSON object {"Response": {...,
// "RequestId": text}} (500 only for a response that cannot be encoded); a decoded meta or request
// message, written by the codec (either enumeration form) and read by it again, is the same
// message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "api/cx_common_service.pb.h"
#include "framework/cx_common/json.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "framework/cx_logger/logger.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/binding.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/codec.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/server.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_proto.h"
#include "nimbrel/apiv3/v3.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v3 = cx_nimbrelapi_v3::nimbrel::v3;

void ExpectRoundTrip(const pb::Message& m) {
  for (const v3::Marshaler* codec : {&v3::EnumAsNumber(), &v3::EnumAsName()}) {
    auto json = codec->Marshal(m);
    FUZZ_EXPECT(json.has_value());
    std::unique_ptr<pb::Message> back(m.New());
    auto st = codec->Unmarshal(*json, back.get());
    if (!st) std::fprintf(stderr, "fuzz: %s reads back as %s\n", json->c_str(), st.error().Text().c_str());
    FUZZ_EXPECT(st.has_value());
    FUZZ_EXPECT(cx_fuzz::DeterministicBytes(*back) == cx_fuzz::DeterministicBytes(m));
  }
}

// The admin service's actions as its schema binds them, each answering with the request message
// it decoded (the codec's own reading of the body, as the binding's handler does before a call).
std::unique_ptr<v3::ApiServer> Gateway(bool autoTrans) {
  FUZZ_EXPECT(api::GCRequest::descriptor() != nullptr);  // linked in for the lookup by name
  std::vector<v3::Option> options = {v3::WithLogger(cx_logger::Logger::Nop())};
  if (autoTrans) options.push_back(v3::EnableAutoTrans());
  auto server = v3::NewApiServer([](const cx_common::ContextPtr&, const httplib::Request&, httplib::Response& w) {
    w.status = 404;
  }, options);
  // The channel is never dialled: no action calls out.
  auto desc = v3::DescribeService("api.CXCommonService", grpc::CreateChannel("unix:/nonexistent", grpc::InsecureChannelCredentials()));
  FUZZ_EXPECT(desc.has_value() && !desc->Actions.empty());
  for (auto& a : desc->Actions) {
    std::string name = a.GrpcFullMethod.substr(1);
    name[name.find('/')] = '.';
    const pb::MethodDescriptor* m = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    FUZZ_EXPECT(m != nullptr);
    const pb::Message* input = pb::MessageFactory::generated_factory()->GetPrototype(m->input_type());
    a.Handler = [input](const cx_common::ContextPtr&, const std::shared_ptr<void>&,
                        std::string_view body) -> cx_common::Result<std::unique_ptr<pb::Message>> {
      std::unique_ptr<pb::Message> req(input->New());
      if (auto st = v3::Unmarshal(body, req.get()); !st) {
        FUZZ_EXPECT(!st.error().Text().empty());
        FUZZ_EXPECT(st.error().Detail<cx_common::pbmask::JsonDecodeDetail>() != nullptr);
        return cx_common::Fail(st.error());
      }
      ExpectRoundTrip(*req);
      return req;
    };
  }
  server->Register(*desc);
  return server;
}

void ExpectEnvelope(const httplib::Response& w, bool metaRefused) {
  if (w.status == 500) return;  // a response that does not encode as a JSON object
  FUZZ_EXPECT(w.status == 200);
  const nlohmann::json j = nlohmann::json::parse(w.body, nullptr, false);
  FUZZ_EXPECT(j.is_object() && j.contains("Response") && j["Response"].is_object());
  const auto& r = j["Response"];
  FUZZ_EXPECT(r.contains("RequestId") && r["RequestId"].is_string());
  if (metaRefused) {
    FUZZ_EXPECT(r.contains("Error") && r["Error"].is_object() && r["Error"].contains("Code"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<v3::ApiServer> plain = Gateway(false);
  static const std::unique_ptr<v3::ApiServer> translating = Gateway(true);
  const std::string_view body = cx_fuzz::Text(data, size);

  cx_nimbrelapi_v3::nimbrel::apiv3::RequestMeta meta;
  auto st = v3::DecodeRequestMeta(body, &meta);
  if (!st) {
    FUZZ_EXPECT(!st.error().Text().empty());
  } else {
    ExpectRoundTrip(meta);
  }

  for (const v3::ApiServer* server : {plain.get(), translating.get()}) {
    httplib::Request r;
    r.method = "POST";
    r.path = "/nimbrelapi";
    r.target = r.path;
    r.body = std::string(body);
    r.remote_addr = "127.0.0.1";
    r.headers.emplace("Content-Type", "application/json");
    httplib::Response w;
    server->ServeHTTP(cx_common::Background(), r, w);
    ExpectEnvelope(w, !st.has_value());
  }
  return 0;
}
