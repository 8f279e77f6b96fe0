// The code-to-text tables of both schema versions, built from the one code list.
#include <cctype>
#include <string>
#include <vector>

#include "vestrel-server-api/api/v1/model/codes.h"
#include "vestrel-server-api/api/v2/model/codes.h"

namespace {

enum Scope { kBoth, kV1Only };

struct CodeRow {
  const char* name;
  uint32_t number;
  Scope scope;
  const char* text;  // nullptr: no text; "": derived from the name
};

constexpr CodeRow kCodes[] = {
#define VESTREL_CODE(name, number, scope, text) {#name, number, scope, text},
#include "vestrel-server-api/api/codes/result_codes.inc"
#undef VESTREL_CODE
};

bool Upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool Lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

// "CMDBPluginException" -> "cmdb plugin exception": a capital starts a word after a small
// letter, and the last capital of a run starts one when a small letter follows it.
std::string WordsOf(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool starts = i > 0 && Upper(c) &&
                  (Lower(name[i - 1]) || (Upper(name[i - 1]) && i + 1 < name.size() && Lower(name[i + 1])));
    if (starts) out.push_back(' ');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::map<uint32_t, std::string> BuildTable(bool v1) {
  std::map<uint32_t, std::string> table;
  for (const CodeRow& row : kCodes) {
    if (row.text == nullptr || (!v1 && row.scope == kV1Only)) continue;
    table.emplace(row.number, *row.text ? std::string(row.text) : WordsOf(row.name));
  }
  return table;
}

std::string_view Find(const std::map<uint32_t, std::string>& table, uint32_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

namespace api::v1::model {
const std::map<uint32_t, std::string>& code2info() {
  static const std::map<uint32_t, std::string> table = BuildTable(true);
  return table;
}
std::string_view CodeInfo(uint32_t code) { return Find(code2info(), code); }
}  // namespace api::v1::model

namespace api::v2::model {
const std::map<uint32_t, std::string>& code2info() {
  static const std::map<uint32_t, std::string> table = BuildTable(false);
  return table;
}
std::string_view CodeInfo(uint32_t code) { return Find(code2info(), code); }
}  // namespace api::v2::model
