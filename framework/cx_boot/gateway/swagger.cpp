// The swagger server's routes and the runtime routes of the REST port.
#include <arpa/inet.h>
#include <google/protobuf/descriptor.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/cx_boot/gateway/gateway.h"
#include "framework/cx_common/clock.h"
#include "framework/cx_common/date.h"
#include "framework/cx_common/json.h"

namespace cx_boot::gateway {
namespace {

namespace pb = google::protobuf;
using nlohmann::json;

// The body is set here as well as the status, so each route that calls this sends the same
// plain-text 404.
void NotFound(httplib::Response& w) {
  w.status = 404;
  w.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// Compares whole segments between slashes, so "a/../b" is caught while "a..b" and "..." pass. An
// empty path has one empty segment and gives false.
bool HasParentSegment(std::string_view path) {
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Returns false for directories, missing files and files that cannot be opened, leaving `out`
// untouched. An empty file gives true and an empty string.
bool ReadFile(const std::filesystem::path& p, std::string& out) {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing out of a request
  // handler.
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  // Copies until end of file without asking for the size first; this matters for
  // /proc/self/cmdline, since files under /proc report a size of 0.
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The comparison is case-sensitive and looks at the last extension only: "app.min.js" gives ".js",
// while "A.PNG" falls through to the octet-stream default.
std::string ContentType(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

json Schema(const pb::FieldDescriptor* f);

// Describes one message level only. Fields of message type become "$ref" entries through Schema,
// so a type that contains itself does not recurse here; AddDefinitions supplies the referenced
// types.
json Definition(const pb::Descriptor* d) {
  json props = json::object();
  for (int i = 0; i < d->field_count(); ++i) props[d->field(i)->name()] = Schema(d->field(i));
  return {{"type", "object"}, {"properties", props}};
}

json Scalar(const pb::FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return {{"type", "integer"}, {"format", "int32"}};
    // An unsigned 32-bit value can reach 4294967295, which int32 cannot hold, so the wider format
    // is given.
    case pb::FieldDescriptor::CPPTYPE_UINT32: return {{"type", "integer"}, {"format", "int64"}};
    // 64-bit integers are strings in protobuf's JSON mapping, because JSON readers that use
    // doubles lose precision above 2^53.
    case pb::FieldDescriptor::CPPTYPE_INT64: return {{"type", "string"}, {"format", "int64"}};
    case pb::FieldDescriptor::CPPTYPE_UINT64: return {{"type", "string"}, {"format", "uint64"}};
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return {{"type", "number"}, {"format", "float"}};
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: return {{"type", "number"}, {"format", "double"}};
    case pb::FieldDescriptor::CPPTYPE_BOOL: return {{"type", "boolean"}};
    case pb::FieldDescriptor::CPPTYPE_ENUM: return {{"type", "string"}};
    case pb::FieldDescriptor::CPPTYPE_STRING: return {{"type", "string"}};
    // The reference resolves only if AddDefinitions has stored the same full name under
    // "definitions".
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return {{"$ref", "#/definitions/" + f->message_type()->full_name()}};
  }
  return json::object();
}

// Wraps the element schema in an array for repeated fields. Scalar itself ignores repetition, so
// callers describing a field must come through here.
json Schema(const pb::FieldDescriptor* f) {
  if (f->is_repeated()) return {{"type", "array"}, {"items", Scalar(f)}};
  return Scalar(f);
}

// Adds a message and, depth first, each message type reachable from its fields, keyed by full
// name.
void AddDefinitions(const pb::Descriptor* d, json& defs) {
  if (defs.contains(d->full_name())) return;
  // Stored before the recursion: when a field leads back to this type, the check above finds it
  // and stops. Storing it afterwards would loop forever on recursive messages.
  defs[d->full_name()] = Definition(d);
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type() != nullptr) AddDefinitions(d->field(i)->message_type(), defs);
  }
}

}  // namespace

// Builds the document from the route table and the compiled-in descriptors on each call.
// Definitions are gathered in the same pass as paths, so shared message types appear once.
std::string CXCommonSwaggerJSON() {
  json paths = json::object();
  json defs = json::object();
  for (const Route& r : CXCommonServiceRoutes()) {
    // Turns a gRPC path into a descriptor name: "/pkg.Service/Method" loses its first slash and
    // the remaining one becomes a dot, giving "pkg.Service.Method". The route must have that form,
    // as the result of find is used as an index unchecked.
    std::string name = r.fullMethod.substr(1);
    name[name.find('/')] = '.';
    const pb::MethodDescriptor* m = pb::DescriptorPool::generated_pool()->FindMethodByName(name);
    // A route whose method is not in the generated descriptor pool is left out of the document.
    if (m == nullptr) continue;
    AddDefinitions(m->input_type(), defs);
    AddDefinitions(m->output_type(), defs);
    json op = {{"operationId", "CXCommonService_" + m->name()},
               {"tags", {"CXCommonService"}},
               {"responses",
                {{"200", {{"description", "A successful response."},
                          {"schema", {{"$ref", "#/definitions/" + m->output_type()->full_name()}}}}}}}};
    json params = json::array();
    // Only POST routes get a body parameter; its schema is the whole input message.
    if (r.method == "POST") {
      params.push_back({{"name", "body"},
                        {"in", "body"},
                        {"required", true},
                        {"schema", {{"$ref", "#/definitions/" + m->input_type()->full_name()}}}});
    }
    // "{name}" is the one path placeholder recognised; a route with another placeholder would need
    // its own entry here.
    if (r.pattern.find("{name}") != std::string::npos) {
      params.push_back({{"name", "name"}, {"in", "path"}, {"required", true}, {"type", "string"}});
    }
    if (!params.empty()) op["parameters"] = params;
    // Every method other than POST is listed as "get", so a new kind of route needs a case here.
    std::string method = r.method == "POST" ? "post" : "get";
    // Keyed by pattern, then method, so a GET and a POST on one pattern share a path entry.
    paths[r.pattern][method] = op;
  }
  json doc = {{"swagger", "2.0"},
              {"info", {{"title", "cx_common_service"}, {"version", "v1.0.0"}}},
              {"schemes", {"http", "https"}},
              {"consumes", {"application/json"}},
              {"produces", {"application/json"}},
              {"paths", paths},
              {"definitions", defs}};
  return doc.dump(2);
}

// Gives the path a slash at both ends: "ui", "/ui" and "/ui/" all become "/ui/". Inputs under two
// characters are refused before any slash is added.
cx_common::Result<std::string> NormalizeSwaggerWebPath(const std::string& path) {
  if (path.size() < 2) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "swagger web path should not be /");
  std::string p = path;
  if (!p.starts_with("/")) p.insert(0, "/");
  if (!p.ends_with("/")) p.push_back('/');
  return p;
}

// The returned function and both handlers hold their own copies of the config, since they run long
// after this call has returned.
RestServer::HttpHandlerRegFunc SwaggerRoutes(SwaggerConfig config) {
  return [config](httplib::Server& s) {
    // httplib tries handlers in the order they were registered, so this one answers first where
    // both patterns match.
    s.Get("/swagger/(.*)", [config](const httplib::Request& r, httplib::Response& w) {
      if (!r.path.ends_with("swagger.json") || HasParentSegment(r.path)) return NotFound(w);
      const std::string name = r.path.substr(std::string("/swagger/").size());
      if (name == "cx-common.swagger.json") {
        // The document is generated for this very request, so the current time is its modification
        // time.
        w.set_header("Last-Modified", cx_common::FormatHTTPDate(cx_common::SystemClock()->WallNow()));
        w.set_content(CXCommonSwaggerJSON(), "application/json");
        return;
      }
      std::string body;
      if (!ReadFile(std::filesystem::path(config.jsonDir) / name, body)) return NotFound(w);
      w.set_content(body, "application/json");
    });
    // webPath goes into a regular expression and is later cut off by length, so it should already
    // have the slashes NormalizeSwaggerWebPath adds.
    s.Get(config.webPath + "(.*)", [config](const httplib::Request& r, httplib::Response& w) {
      // The min keeps substr from throwing if the path is shorter than the prefix.
      std::string rest = r.path.substr(std::min(r.path.size(), config.webPath.size()));
      if (HasParentSegment(rest)) return NotFound(w);
      std::filesystem::path p = std::filesystem::path(config.uiDir) / rest;
      std::error_code ec;
      // The UI root and its subdirectories are answered with their index.html; the content type is
      // then taken from that final path.
      if (rest.empty() || std::filesystem::is_directory(p, ec)) p /= "index.html";
      std::string body;
      if (!ReadFile(p, body)) return NotFound(w);
      w.set_content(body, ContentType(p));
    });
  };
}

RestServer::HttpHandlerRegFunc RuntimeRoutes() {
  return [](httplib::Server& s) {
    // Each runtime handler calls this first and returns at once on false, because the 403 response
    // has already been written.
    auto local = [](const httplib::Request& r, httplib::Response& w) {
      in_addr a{};
      bool loopback = r.remote_addr == "::1" ||
                      (inet_pton(AF_INET, r.remote_addr.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127);
      if (!loopback) {
        w.status = 403;
        w.set_content("runtime routes answer local callers only\n", "text/plain; charset=utf-8");
      }
      return loopback;
    };
    s.Get("/debug/pprof/cmdline", [local](const httplib::Request& r, httplib::Response& w) {
      if (!local(r, w)) return;
      std::string cmdline;
      // The kernel ends each argument with a NUL. The trailing ones are trimmed below, while those
      // between arguments stay as separators.
      if (!ReadFile("/proc/self/cmdline", cmdline)) cmdline.clear();
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      w.set_content(cmdline, "text/plain; charset=utf-8");
    });
    s.Get("/debug/pprof/symbol", [local](const httplib::Request& r, httplib::Response& w) {
      if (!local(r, w)) return;
      w.set_content("num_symbols: 0\n", "text/plain; charset=utf-8");
    });
    for (const char* path : {"/debug/pprof/profile", "/debug/pprof/trace"}) {
      s.Get(path, [local](const httplib::Request& r, httplib::Response& w) {
        if (!local(r, w)) return;
        w.status = 501;
        w.set_content("this runtime has no sampling profiler\n", "text/plain; charset=utf-8");
      });
    }
    // Must stay after the specific routes: its pattern matches them too, and registered earlier it
    // would answer them with 404. Only the bare directory path gets the index.
    s.Get("/debug/pprof/(.*)", [local](const httplib::Request& r, httplib::Response& w) {
      if (!local(r, w)) return;
      if (r.path != "/debug/pprof/") {
        w.status = 404;
        w.set_content("Unknown profile\n", "text/plain; charset=utf-8");
        return;
      }
      w.set_content("/debug/pprof/\n\ncmdline\nprofile\nsymbol\ntrace\n", "text/plain; charset=utf-8");
    });
  };
}

}  // namespace cx_boot::gateway
