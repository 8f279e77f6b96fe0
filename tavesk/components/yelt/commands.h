// The schema commands: "syncdb" brings a database in line with the registered models (creating
// missing tables, adding missing columns and indexes, optionally dropping every model table
// first), "sqlall" prints the creation SQL. A program picks a command from `commands` by name,
// hands it its command-line words (Parse) and starts it (Run); the command writes to the stream
// set by SetOutput (standard output unless set).
//
// Commands end no process: a help request, a wrong flag, an unknown alias and every failure come
// back to the caller, who decides on the exit.
//
// A command object is reused by every Parse and Run and has no lock: one task at a time.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace tavesk::components::yelt {

struct alias;

class commander {
 public:
  virtual ~commander() = default;
  // Reads the command's words, every flag back at its default first, and looks the alias up.
  // False when the words ask for help (-h); a wrong flag is an invalid-argument error and an
  // alias that is not registered a not-found one ("unknown DataBase alias name x").
  virtual cx_common::Result<bool> Parse(const std::vector<std::string>& args) = 0;
  virtual cx_common::Status Run() = 0;
  // The command's flags as the help shows them.
  virtual std::string Usage() const = 0;

  void SetOutput(std::ostream& out) { out_ = &out; }

 protected:
  commander();
  std::ostream* out_;
};

// syncdb [-db alias] [-force] [-v]
class commandSyncDb final : public commander {
 public:
  cx_common::Result<bool> Parse(const std::vector<std::string>& args) override;
  // Every database failure is printed indented by four blanks and the next statement runs; with
  // rtOnError the first one ends the run and is returned. A model set that cannot be generated
  // (ErrNoModel, a wrong unique or index set) is returned before any statement runs, drops too.
  cx_common::Status Run() override;
  std::string Usage() const override;

  std::shared_ptr<const alias> al;
  bool force = false;
  bool verbose = false;
  // Not on the command line: no progress lines; return the first failure.
  bool noInfo = false;
  bool rtOnError = false;
};

// sqlall [-db alias]
class commandSQLAll final : public commander {
 public:
  cx_common::Result<bool> Parse(const std::vector<std::string>& args) override;
  // Prints each model's CREATE TABLE and CREATE INDEX statements; a model set that cannot be
  // generated is returned and nothing is printed.
  cx_common::Status Run() override;
  std::string Usage() const override;

  std::shared_ptr<const alias> al;
};

// The commands by name: "syncdb" and "sqlall", made at package start.
extern std::map<std::string, std::unique_ptr<commander>, std::less<>>& commands;

}  // namespace tavesk::components::yelt
