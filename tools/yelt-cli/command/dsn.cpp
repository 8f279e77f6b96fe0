/*
 * Builds the ORM's MySQL connection text from command-line flags and prints it with the password
 * masked. The flags are parsed and leftover words refused before the values go into a DbConfig,
 * whose GetFullUrl does the building. The text goes to out and problems go to err, with exit code
 * 2 for flags that do not parse and 1 for what fails later.
 */
#include "tools/yelt-cli/command/dsn.h"

#include "framework/cx_boot/flags.h"
#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/sqldb/datasource.h"

namespace tools::yelt_cli::command {

namespace yelt = tavesk::components::yelt;

int RunDsn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cx_boot::FlagSet flags("yelt-cli dsn");
  flags.AddText("host", "", "the server's host");
  flags.AddText("user", "", "the login's user name");
  flags.AddText("password", "", "the login's password (shown masked)");
  flags.AddText("db", "", "the database name");
  flags.AddText("args", "", "the parameters after the \"?\" (default: timeout=2s&charset=utf8&loc=Asia%2FShanghai)");
  flags.AddText("dnstype", "", "how the server is found: ip (default) or ruvo");
  flags.SetHeader(
      "usage: yelt-cli dsn -host HOST -user USER -password PASSWORD -db DATABASE [-args ARGS] [-dnstype ip|ruvo]\n\n");
  switch (flags.Parse(args)) {
    case cx_boot::FlagSet::Outcome::Help:
      out << flags.Usage();
      return 0;
    case cx_boot::FlagSet::Outcome::Error:
      err << "yelt-cli dsn: " << flags.Message() << "\n" << flags.Usage();
      return 2;
    case cx_boot::FlagSet::Outcome::Ok:
      break;
  }
  // The command takes flags only, so "-host db1 extra" is refused because of "extra".
  if (!flags.Rest().empty()) {
    err << "yelt-cli dsn: unexpected argument \"" << flags.Rest().front() << "\"\n" << flags.Usage();
    return 1;
  }
  yelt::DbConfig c;
  // Flags that were not given arrive as empty strings, so this function fills in no defaults of
  // its own.
  c.Host = flags.Get("host");
  c.UserName = flags.Get("user");
  c.Password = flags.Get("password");
  c.DbName = flags.Get("db");
  c.Args = flags.Get("args");
  c.DNSType = flags.Get("dnstype");
  auto text = c.GetFullUrl();
  if (!text) {
    err << "yelt-cli dsn: " << text.error().Text() << "\n";
    return 1;
  }
  // The built text contains the real password, so it must pass through the masking before it is
  // written.
  out << yelt::sqldb::MaskDataSource("mysql", *text) << "\n";
  return 0;
}

}  // namespace tools::yelt_cli::command
