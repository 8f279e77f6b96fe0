// yelt-cli's "orm" command: the ORM's schema commands over the demo models (demo_models.h).
//
//   yelt-cli -driver D -source S orm syncdb [-db ALIAS] [-force] [-v]
//   yelt-cli -driver D -source S orm sqlall [-db ALIAS]
//
// The source is registered as the alias "default" and the models are registered and wired before
// the command reads its flags. Exit codes: 0 done, or help asked (-h: the command's usage on
// `out`); 2 for no command or an unknown one, a wrong flag (with the usage), an alias that is not
// registered, and no registered model (the line "no Model found, need register your model" on
// `out`); 1 for every other failure (the source, the models, the database), said on `err`.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace tools::yelt_cli::command {

// `words` are those after "orm"; `registerModels` enters and wires the models (the demo models
// unless another is given).
int RunOrm(const std::string& driver, const std::string& source, const std::vector<std::string>& words,
           std::ostream& out, std::ostream& err, const std::function<cx_common::Status()>& registerModels = {});

}  // namespace tools::yelt_cli::command
