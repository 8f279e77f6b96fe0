// The lister's configuration file: the YAML tree the reader builds of it, and every section the
// lister decodes from that tree (LoadListerConfig). A file that cannot be read or decoded is an
// error value with a text; nothing else.
#include <string>

#include "framework/cx_config/yaml_tree.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/fuzz.h"
#include "lister/internal/service/conf/conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = cx_config::ParseYaml(cx_fuzz::Text(data, size), {.lowerCaseKeys = true});
  if (!tree) {
    FUZZ_EXPECT(!tree.error().Text().empty());
    return 0;
  }
  const cx_config::ValuePtr root = *tree;
  lister::service::conf::Sources sources;
  sources.section = [&](std::string_view name) { return root->Find(cx_config::AsciiLower(name)); };
  sources.env = [](const std::string&) { return std::string(); };
  sources.outboundIP = []() -> cx_common::Result<std::string> { return std::string("192.0.2.1"); };
  auto conf = lister::service::conf::LoadListerConfig(sources, cx_logger::Logger::Nop());
  if (!conf) FUZZ_EXPECT(!conf.error().Text().empty());
  return 0;
}
