/*
 * Turns the methods of a linked gRPC service into gateway actions by way of protobuf reflection.
 * DescribeService walks the service descriptor and makes one ActionDesc per annotated unary
 * method, all sharing one generic stub. MethodHandler builds the closure behind each action: JSON
 * body to request message, message to bytes, a blocking call on the stub, and the answer's bytes
 * back to a message. The two register functions pass the result to the server, and a service that
 * cannot be described ends the process.
 */
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/binding.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "framework/cx_interceptor/client_context.h"
#include "framework/cx_nimbrelapi_v3/nimbrel/v3/codec.h"
#include "nimbrelapis/nimbrel/annotations.pb.h"

namespace cx_nimbrelapi_v3::nimbrel::v3 {

namespace pb = google::protobuf;

namespace {

// `input` and `output` are the generated prototypes, which the message factory keeps for the whole
// process, so the closure may hold bare pointers. Each call makes its own messages from them with
// New(), which lets calls run side by side.
ActionHandler MethodHandler(std::string fullMethod, const pb::Message* input, const pb::Message* output) {
  return [fullMethod = std::move(fullMethod), input, output](
             const cx_common::ContextPtr& ctx, const std::shared_ptr<void>& client,
             std::string_view body) -> cx_common::Result<std::unique_ptr<pb::Message>> {
    std::unique_ptr<pb::Message> req(input->New());
    if (auto st = Unmarshal(body, req.get()); !st) return cx_common::Fail(st.error());
    std::string bytes;
    if (!req->SerializeToString(&bytes)) return cx_common::Fail(cx_common::Error("the request does not serialize"));
    // The cast is unchecked: `client` must be the GenericStub that DescribeService stores beside
    // this handler.
    auto stub = std::static_pointer_cast<grpc::GenericStub>(client);
    cx_interceptor::ClientCallContext call(ctx);
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    stub->UnaryCall(call.get(), fullMethod, grpc::StubOptions(), &in, &out,
                    [&done](grpc::Status st) { done.set_value(std::move(st)); });
    // The callback writes to `done`, `in` and `out` belong to this frame, and the call uses them
    // until it is finished. Waiting here keeps them alive, at the price of blocking the calling
    // thread.
    grpc::Status st = done.get_future().get();
    // The details go along as raw bytes, because the gateway parses them for a secondary error
    // code.
    if (!st.ok()) return cx_common::Fail(GrpcStatusError(st.error_code(), st.error_message(), st.error_details()));
    std::vector<grpc::Slice> slices;
    std::string raw;
    if (out.Dump(&slices).ok()) {
      for (const auto& s : slices) raw.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    std::unique_ptr<pb::Message> resp(output->New());
    if (!resp->ParseFromString(raw)) {
      return cx_common::Fail(GrpcStatusError(13, "the answer does not parse as " + output->GetTypeName(), ""));
    }
    return resp;
  };
}

}  // namespace

cx_common::Result<ServiceDesc> DescribeService(const std::string& serviceName, std::shared_ptr<grpc::Channel> channel) {
  const pb::ServiceDescriptor* sd = pb::DescriptorPool::generated_pool()->FindServiceByName(serviceName);
  if (sd == nullptr) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no linked schema has the service " + serviceName);
  auto stub = std::make_shared<grpc::GenericStub>(std::move(channel));
  ServiceDesc desc{serviceName, {}};
  for (int i = 0; i < sd->method_count(); ++i) {
    const pb::MethodDescriptor* m = sd->method(i);
    // The handler makes one request and reads one answer, so streaming methods get no action.
    if (m->client_streaming() || m->server_streaming()) continue;
    if (!m->options().HasExtension(nimbrelapis::nimbrel::v3)) continue;
    const auto& rule = m->options().GetExtension(nimbrelapis::nimbrel::v3);
    const pb::Message* input = pb::MessageFactory::generated_factory()->GetPrototype(m->input_type());
    const pb::Message* output = pb::MessageFactory::generated_factory()->GetPrototype(m->output_type());
    if (input == nullptr || output == nullptr) {
      return cx_common::Fail(cx_common::ErrorKind::kNotFound, "no message types for " + m->full_name());
    }
    // gRPC addresses a method as "/package.Service/Method".
    std::string fullMethod = "/" + serviceName + "/" + m->name();
    desc.Actions.push_back(ActionDesc{fullMethod, stub, rule.path(), MethodHandler(fullMethod, input, output)});
  }
  return desc;
}

void RegisterServiceConn(ApiServer& server, const std::string& serviceName, std::shared_ptr<grpc::Channel> channel) {
  auto desc = DescribeService(serviceName, std::move(channel));
  if (!desc) {
    std::fprintf(stderr, "register:v3api service path err: %s\n", desc.error().Text().c_str());
    // _Exit neither flushes stdio buffers nor runs destructors, so the buffers are flushed by
    // hand.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  server.Register(*desc);
}

cx_common::Status RegisterServiceFromEndpoint(const cx_common::ContextPtr&, ApiServer& server, const std::string& serviceName,
                                              const std::string& endpoint, const grpc::ChannelArguments& opts) {
  auto channel = grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), opts);
  if (!channel) return cx_common::Fail(cx_common::ErrorKind::kUnavailable, "failed to dial " + endpoint);
  // A failed description does not return from this call, so reaching the next line means that the
  // service is registered. It does not mean that the endpoint has answered.
  RegisterServiceConn(server, serviceName, std::move(channel));
  return cx_common::Ok();
}

}  // namespace cx_nimbrelapi_v3::nimbrel::v3
