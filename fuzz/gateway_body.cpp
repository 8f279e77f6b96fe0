// The REST gateway's request bodies: the JSON body of a request on one of the admin service's
// routes, decoded into the route's request message with its path variables (DecodeRequest, as
// the mux does before each call), and the same JSON reader over the route's answer message, whose
// JSON the gateway writes and its callers read back.
//
// The bytes: the first byte picks the route, the first line after it is the value of the route's
// path variables, the rest is the body.
//
// What must hold: a body that does not decode is an error with a text, and the decoder's
// detail says what kind of misfit it was; a decoded message, written in the gateway's answer form
// and read again, is the same message.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/cx_common_service.pb.h"
#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_common/pbmask/pbmask.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_proto.h"

namespace {

namespace pb = google::protobuf;

struct Target {
  const pb::Message* request = nullptr;
  const pb::Message* answer = nullptr;
  std::vector<std::string> vars;  // the route's path variables
};

std::vector<Target> Targets() {
  // The admin schema is looked up by name, as the mux does; this keeps it linked in.
  FUZZ_EXPECT(api::GCRequest::descriptor() != nullptr);
  std::vector<Target> out;
  for (const auto& r : cx_boot::gateway::CXCommonServiceRoutes()) {
    std::string name = r.fullMethod.substr(1);
    name[name.find('/')] = '.';
    const pb::MethodDescriptor* m = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    FUZZ_EXPECT(m != nullptr);
    Target t;
    t.request = pb::MessageFactory::generated_factory()->GetPrototype(m->input_type());
    t.answer = pb::MessageFactory::generated_factory()->GetPrototype(m->output_type());
    for (size_t at = r.pattern.find('{'); at != std::string::npos; at = r.pattern.find('{', at + 1)) {
      t.vars.push_back(r.pattern.substr(at + 1, r.pattern.find('}', at) - at - 1));
    }
    out.push_back(t);
  }
  return out;
}

// Written as the gateway answers and read back: the same message.
void ExpectRoundTrip(const pb::Message& m) {
  std::string json;
  cx_common::pbmask::AppendMaskedJson(
      json, m, {.include_defaults = true, .int64_as_string = true, .mask = false, .null_absent_messages = true});
  std::unique_ptr<pb::Message> back(m.New());
  auto st = cx_common::pbmask::FromJson(json, back.get());
  if (!st) std::fprintf(stderr, "fuzz: %s reads back as %s\n", json.c_str(), st.error().Text().c_str());
  FUZZ_EXPECT(st.has_value());
  FUZZ_EXPECT(cx_fuzz::DeterministicBytes(*back) == cx_fuzz::DeterministicBytes(m));
}

void ExpectDecodeError(const cx_common::Error& e) {
  FUZZ_EXPECT(!e.Text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Target> targets = Targets();
  if (size == 0) return 0;
  const Target& t = targets[data[0] % targets.size()];
  std::string_view rest = cx_fuzz::Text(data + 1, size - 1);
  const size_t nl = rest.find('\n');
  const std::string var(rest.substr(0, nl));
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  std::map<std::string, std::string> vars;
  for (const auto& v : t.vars) vars[v] = var;
  auto req = cx_boot::gateway::DecodeRequest(*t.request, body, vars);
  if (!req) {
    ExpectDecodeError(req.error());
  } else {
    for (const auto& v : t.vars) {
      const pb::FieldDescriptor* f = (*req)->GetDescriptor()->FindFieldByName(v);
      FUZZ_EXPECT((*req)->GetReflection()->GetString(**req, f) == var);
    }
    ExpectRoundTrip(**req);
  }

  std::unique_ptr<pb::Message> answer(t.answer->New());
  if (auto st = cx_common::pbmask::FromJson(body, answer.get()); !st) {
    ExpectDecodeError(st.error());
    FUZZ_EXPECT(st.error().Detail<cx_common::pbmask::JsonDecodeDetail>() != nullptr);
  } else {
    ExpectRoundTrip(*answer);
  }
  return 0;
}
