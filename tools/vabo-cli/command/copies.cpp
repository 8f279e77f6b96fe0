/*
 * Runs the two copy operations that `call` does not send through the operation tables. CallCopy
 * sorts the -arg values with ArgsOf, loads the options with OptionsFrom and calls MultiCopy or
 * CopyPart, whose reply Printed writes out. IsCopyCall must have accepted the name first, since
 * CallCopy treats whatever is not MultiCopy as CopyPart.
 */
#include "tools/vabo-cli/command/copies.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/cx_boot/flags.h"
#include "trelkit/client.h"
#include "trelkit/errors.h"
#include "trelkit/multicopy.h"
#include "trelkit/object_ext.h"
#include "trelkit/record.h"

namespace tools::vabo_cli::command {
namespace {

// Drops the 7 characters of `Object.`, so `Object.CopyPart` and `CopyPart` are the same operation.
// The view returned points into the caller's text.
std::string_view Bare(std::string_view name) { return name.starts_with("Object.") ? name.substr(7) : name; }

struct CopyArgs {
  std::map<std::string, std::string> named;
  std::vector<std::string> versions;  // every versionId, in order
};

// The -arg values by name; `allowed` lists the names the operation takes beside versionId.
cx_common::Result<CopyArgs> ArgsOf(const std::vector<std::string>& given, std::initializer_list<std::string_view> allowed) {
  CopyArgs a;
  for (const auto& g : given) {
    const size_t eq = g.find('=');
    if (eq == std::string::npos || eq == 0) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "-arg " + g + ": want name=value");
    const std::string name = g.substr(0, eq);
    // versionId may be repeated or left out, so it is kept apart from the other names, which are
    // required and keep only their last value.
    if (name == "versionId") {
      a.versions.push_back(g.substr(eq + 1));
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "no argument " + name);
    a.named[name] = g.substr(eq + 1);
  }
  // Each name in `allowed` is required as well, so a caller can read them from `named` without
  // checking.
  for (std::string_view name : allowed) {
    if (!a.named.count(std::string(name)))
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "needs -arg " + std::string(name) + "=...");
  }
  return a;
}

// The options record from the JSON file keyed by member names; the defaults without a file.
template <class R>
cx_common::Status OptionsFrom(const std::string& path, R& out) {
  if (path.empty()) return cx_common::Ok();
  std::ifstream in(path, std::ios::binary);
  if (!in) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  trelkit::rec::JsonMode names;
  names.memberNames = true;
  // Describe is given a typed pointer, which lets this one template serve the options of both
  // operations.
  if (auto st = trelkit::rec::ReadJson(trelkit::Describe(&out), &out, text.str(), names); !st)
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, path + ": " + st.error().Text());
  return cx_common::Ok();
}

template <class R>
int Printed(const cx_common::Result<trelkit::Reply<R>>& res, std::ostream& out, std::ostream& err) {
  if (!res) {
    err << "vabo-cli: " << trelkit::MaskURLSecrets(res.error().Text()) << "\n";
    return 1;
  }
  // A reply may come without a Response; the status is then printed as 0.
  out << (res->Response ? res->Response->StatusCode : 0) << "\n" << trelkit::rec::Dump(trelkit::Describe(&res->Result), &res->Result) << "\n";
  return 0;
}

}  // namespace

bool IsCopyCall(std::string_view name) { return Bare(name) == "MultiCopy" || Bare(name) == "CopyPart"; }

int CallCopy(trelkit::Client& c, const cx_boot::FlagSet& f, std::string_view name, std::ostream& out, std::ostream& err) {
  const bool multi = Bare(name) == "MultiCopy";
  // Returns 2 so that each check below can report and leave in one statement.
  auto usage = [&](const std::string& why) {
    err << "vabo-cli call: " << Bare(name) << " " << why << "\n";
    return 2;
  };
  if (!f.Get("body").empty()) return usage("takes no body");
  auto args = multi ? ArgsOf(f.GetList("arg"), {"key", "source"}) : ArgsOf(f.GetList("arg"), {"key", "uploadId", "partNumber", "source"});
  if (!args) return usage(args.error().Text());
  // The lookup with [] adds no entry here, because ArgsOf has already refused a line that lacks
  // the name.
  const std::string& key = args->named["key"];
  const std::string& source = args->named["source"];
  if (multi) {
    trelkit::MultiCopyOptions o;
    // An options file that cannot be read or parsed counts as a usage error here and gives 2,
    // where Call gives 1.
    if (auto st = OptionsFrom(f.Get("options"), o); !st) return usage(st.error().Text());
    return Printed(c.Object.MultiCopy(nullptr, key, source, &o, args->versions), out, err);
  }
  const std::string& number = args->named["partNumber"];
  int partNumber = 0;
  // The pointer test refuses trailing text: `5x` converts to 5 but stops before the `x`. Empty
  // text and numbers too large for an int are refused through `ec`.
  if (auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), partNumber);
      ec != std::errc() || p != number.data() + number.size())
    return usage("needs a whole number for partNumber");
  trelkit::ObjectCopyPartOptions o;
  if (auto st = OptionsFrom(f.Get("options"), o); !st) return usage(st.error().Text());
  return Printed(c.Object.CopyPart(nullptr, key, args->named["uploadId"], partNumber, &o, source, args->versions), out, err);
}

}  // namespace tools::vabo_cli::command
