// yelt-cli's commands:
//
//   yelt-cli -driver D -source S exec SQL [ARG...]    prints "rows affected: N" and "last insert id: N"
//   yelt-cli -driver D -source S query SQL [ARG...]   prints each row as "a | b" (NULL as "NULL")
//   yelt-cli -debug -driver D -source S exec|query ...
//                                                     the same with the statement's query-log line first
//   yelt-cli dsn -host H -user U -password P -db D [-args A] [-dnstype T]
//                                                     prints the ORM's connection text, password masked (dsn.h)
//   yelt-cli tag TEXT                                 prints the flags and values the ORM reads (tag.h)
//   yelt-cli snake NAME...                            prints the ORM's snake-case names (tag.h)
//   yelt-cli marks SQL                                prints SQL in PostgreSQL's $n marks (marks.h)
//   yelt-cli -driver D -source S orm syncdb|sqlall [FLAGS]
//                                                     the ORM's schema commands over the demo models (orm.h)
//
// exec and query run through an Ormer's raw query on the source registered as the alias
// "default": "?" marks become the dialect's ($1, $2... on PostgreSQL), and the values of a query
// print as the text the database gives. The arguments are bound to the statement's parameters
// as text, never pasted into it. Flags
// are read as every program's are (cx_boot::FlagSet: "-driver x", "-driver=x", "-h"). A flag
// the set does not know, or one without its value, gives exit code 2; every other failure (no
// driver named, an unknown driver, a source that cannot be opened, a statement the database
// refuses) gives 1. What went wrong is written to `err`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tavesk/components/yelt/sqldb/value.h"

namespace tools::yelt_cli::command {

// Runs the command line (without the program's name); the program's exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A column value as a query prints it: NULL, true/false, numbers, text as it is, bytes as
// x'..' hex, times as "YYYY-MM-DD HH:MM:SS[.f]".
std::string Cell(const tavesk::components::yelt::sqldb::Value& v);

}  // namespace tools::yelt_cli::command
