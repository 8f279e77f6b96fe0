/*
 * Judges an exposition by running promtool on it, with a temporary file as its standard input, and
 * separately finds one sample's value by plain text search. The two functions share no state.
 */
#include "testing/support/promtool.h"

#include <exception>
#include <fstream>

#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

namespace testing_support {

cx_common::Status PromtoolAccepts(const std::string& exposition) {
  TempDir dir("promtool");
  const std::string path = dir.Path("metrics.txt");
  {
    // The stream closes with this block, so the whole text is in the file before promtool reads
    // it.
    std::ofstream out(path);
    out << exposition;
    if (!out) return cx_common::Fail("cannot write " + path);
  }
  Command lint("promtool", {"check", "metrics"});
  lint.stdinPath = path;
  auto run = ChildProcess::Start(lint);
  if (!run) return cx_common::Fail("promtool did not start: " + run.error());
  auto code = (*run)->Wait();
  if (!code) return cx_common::Fail("promtool did not end");
  const std::string out = (*run)->Output();
  // 1 is a parse failure; 3 only style remarks.
  if ((*code != 0 && *code != 3) || out.find("error while linting") != std::string::npos)
    return cx_common::Fail("promtool exit code " + std::to_string(*code) + ": " + out);
  return cx_common::Ok();
}

std::optional<double> SampleValue(const std::string& exposition, const std::string& family, const std::string& labels) {
  const std::string head = family + "{" + labels + "} ";
  for (size_t at = exposition.find(head); at != std::string::npos; at = exposition.find(head, at + 1)) {
    // A match must start a line or follow an underscore, which lets a namespace prefix through but
    // not a longer family name.
    if (at != 0 && exposition[at - 1] != '\n' && exposition[at - 1] != '_') continue;
    const size_t from = at + head.size();
    try {
      // Without a final newline the count is still larger than the rest, so substr stops at the
      // end of the text.
      return std::stod(exposition.substr(from, exposition.find('\n', from) - from));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace testing_support
