/*
 * Turns a program's argument list into named flag values plus the arguments left over. Flags must
 * be added before Parse runs, since a name it can't find in the map ends parsing with an error.
 * Parse writes into the same map entries that the getters and Usage read. Values are kept as text,
 * switches included.
 */
#include "framework/cx_boot/flags.h"

#include <optional>

namespace cx_boot {

// The value starts out as the default, so Get works even when the flag is not given. Adding a name
// again replaces the earlier flag.
void FlagSet::AddText(const std::string& name, const std::string& def, const std::string& usage) {
  flags_[name] = Flag{def, def, usage, false, {}};
}

void FlagSet::AddList(const std::string& name, const std::string& usage) {
  flags_[name] = Flag{"", "", usage, true, {}};
}

void FlagSet::AddSwitch(const std::string& name, const std::string& usage) {
  Flag f{"false", "false", usage, false, {}};
  f.isSwitch = true;
  flags_[name] = std::move(f);
}

namespace {

// A switch's value text: true, false, or none of them.
std::optional<bool> switchValue(const std::string& text) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == t) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  message_.clear();
  for (auto& [name, f] : flags_) f.values.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as a plain argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      message_ = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    std::string name = body, value;
    bool hasValue = false;
    // Only the first '=' splits: "-config=a=b" gives "a=b", and "-config=" gives an empty value
    // without taking the next argument.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a defined "h" or "help" flag wins over the usage request.
      if (name == "h" || name == "help") return Outcome::Help;
      message_ = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    if (it->second.isSwitch) {
      const std::optional<bool> on = hasValue ? switchValue(value) : true;
      if (!on) {
        message_ = "invalid boolean value \"" + value + "\" for -" + name;
        return Outcome::Error;
      }
      // Stored in one spelling, as GetSwitch compares with "true"; "-name=T" is kept as "true".
      it->second.value = *on ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = "flag needs an argument: -" + name;
        return Outcome::Error;
      }
      // The next argument is taken as it is, even with a leading dash: "-config -x" sets config to
      // "-x".
      value = args[++i];
    }
    it->second.value = value;
    if (it->second.list) it->second.values.push_back(std::move(value));
  }
  // Here i is the first unused index: for "-config=a", "--", "b" it is 2, leaving "b". Help and
  // Error return earlier, with the rest empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

const std::string& FlagSet::Get(const std::string& name) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const std::string kEmpty;
  auto it = flags_.find(name);
  return it == flags_.end() ? kEmpty : it->second.value;
}

const std::vector<std::string>& FlagSet::GetList(const std::string& name) const {
  static const std::vector<std::string> kNone;
  auto it = flags_.find(name);
  return it == flags_.end() ? kNone : it->second.values;
}

bool FlagSet::GetSwitch(const std::string& name) const { return Get(name) == "true"; }

std::string FlagSet::Usage() const {
  std::string out = header_ + "Usage of " + program_ + ":\n";
  // The map lists flags sorted by name, not in the order they were added.
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f.isSwitch ? "" : f.list ? " string (repeatable)" : " string") + "\n    \t" + f.usage;
    if (!f.def.empty() && !f.isSwitch) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

FlagSet ServiceFlags(const std::string& program) {
  FlagSet flags(program);
  flags.AddText("config", kDefaultConfigPath, "config path");
  flags.AddText("cx-config", kDefaultConfigPath, "cx config path");
  return flags;
}

}  // namespace cx_boot
