/*
 * Registers the demo models and then wires them, skipping the wiring when registration fails.
 */
#include "tools/yelt-cli/command/demo_models.h"

namespace tools::yelt_cli::demo {

cx_common::Status RegisterDemoModels() {
  if (auto st = yelt::RegisterModel<Author, Book, Tag>(); !st) return st;
  return yelt::BootStrap();
}

}  // namespace tools::yelt_cli::demo
