#include "tools/yelt-cli/command/dsn.h"

#include <map>
#include <optional>

#include "tavesk/components/yelt/db_alias.h"
#include "tavesk/components/yelt/sqldb/datasource.h"

namespace tools::yelt_cli::command {
namespace {

namespace yelt = tavesk::components::yelt;

constexpr const char* kDsnUsage =
    "usage: yelt-cli dsn -host HOST -user USER -password PASSWORD -db DATABASE [-args ARGS] [-dnstype ip|ruvo]";

}  // namespace

int RunDsn(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::map<std::string, std::string> flags = {{"host", ""}, {"user", ""}, {"password", ""},
                                              {"db", ""},   {"args", ""}, {"dnstype", ""}};
  auto fail = [&](const std::string& problem) {
    err << "yelt-cli dsn: " << problem << "\n" << kDsnUsage << "\n";
    return 1;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return fail("unexpected argument \"" + a + "\"");
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = flags.find(name);
    if (flag == flags.end()) return fail("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    flag->second = *value;
  }
  yelt::DbConfig c;
  c.Host = flags["host"];
  c.UserName = flags["user"];
  c.Password = flags["password"];
  c.DbName = flags["db"];
  c.Args = flags["args"];
  c.DNSType = flags["dnstype"];
  auto text = c.GetFullUrl();
  if (!text) {
    err << "yelt-cli dsn: " << text.error().Text() << "\n";
    return 1;
  }
  out << tavesk::components::yelt::sqldb::MaskDataSource("mysql", *text) << "\n";
  return 0;
}

}  // namespace tools::yelt_cli::command
