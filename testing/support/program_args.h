// The command line of the stand-in programs, read one flag at a time: "--name value" or
// "--name=value" (the "=" form for flags that begin with "--"), and the port file those programs
// write once they serve. Not thread-safe; one reader per command line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

class ProgramArgs {
 public:
  ProgramArgs(int argc, char** argv) : args_(argv + 1, argv + argc) {}

  // Moves to the next flag; false after the last one.
  bool Next() {
    if (next_ >= args_.size()) return false;
    flag_ = args_[next_++];
    value_.clear();
    has_value_ = false;
    if (size_t eq = flag_.find('='); flag_.rfind("--", 0) == 0 && eq != std::string::npos) {
      value_ = flag_.substr(eq + 1);
      flag_.resize(eq);
      has_value_ = true;
    }
    return true;
  }

  // The current flag, without its "=value".
  const std::string& flag() const { return flag_; }

  // The current flag's value: what follows its "=", else the next argument, which is then used
  // up; false when there is none.
  bool Value(std::string* out) {
    if (!has_value_) {
      if (next_ >= args_.size()) return false;
      value_ = args_[next_++];
      has_value_ = true;
    }
    *out = value_;
    return true;
  }

 private:
  std::vector<std::string> args_;
  size_t next_ = 0;
  std::string flag_;
  std::string value_;
  bool has_value_ = false;
};

// Writes `port` and a newline to `path` through a temporary file renamed into place, so that a
// reader never sees a part of it; false when either step fails.
inline bool WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace testing_support
