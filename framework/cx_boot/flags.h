// Command-line flags of the service programs and tools: text flags written "-name value",
// "-name=value" or with two dashes, once or (list flags) repeated, and switches ("-name",
// "-name=false"). "-h" and "-help" ask for the usage text; parsing stops at the first
// argument that is not a flag, or after "--".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cx_boot {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void AddText(const std::string& name, const std::string& def, const std::string& usage);
  // A flag that may be given any number of times; GetList answers its values in order.
  void AddList(const std::string& name, const std::string& usage);
  // A switch: "-name" alone sets it, "-name=true" or "-name=false" (also 1/0, t/f, T/F, TRUE/FALSE,
  // True/False) say which; it never takes the next argument. Off by default; GetSwitch answers it.
  void AddSwitch(const std::string& name, const std::string& usage);
  // Text that Usage() prints before the flags.
  void SetHeader(std::string header) { header_ = std::move(header); }

  enum class Outcome { Ok, Help, Error };
  // Parses the arguments after the program name. On Help or Error, Message() holds what to
  // print before Usage(); the caller exits 0 on Help and 2 on Error.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Get(const std::string& name) const;
  const std::vector<std::string>& GetList(const std::string& name) const;
  bool GetSwitch(const std::string& name) const;
  const std::vector<std::string>& Rest() const { return rest_; }
  const std::string& Message() const { return message_; }
  std::string Usage() const;

 private:
  struct Flag {
    std::string value, def, usage;
    bool list = false;
    std::vector<std::string> values;
    bool isSwitch = false;
  };
  std::string program_;
  std::string header_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

// The framework's two flags: "config" (read) and "cx-config" (accepted, never read).
inline constexpr const char* kDefaultConfigPath = "./configs/cx_config.yaml";
FlagSet ServiceFlags(const std::string& program);

}  // namespace cx_boot
