// The condition operators of the generic engine: the SQL of each operator and its parameters.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavesk/components/yelt/db.h"
#include "tavesk/components/yelt/errors.h"
#include "tavesk/components/yelt/models.h"
#include "tavesk/components/yelt/utils.h"

namespace tavesk::components::yelt {

namespace {

// The arguments as parameters: NULL stays NULL, bytes add nothing, a time is written as the text
// the field's kind compares with, expressed in `tz`; everything else passes as it is.
std::vector<sqldb::Value> operatorParams(const fieldInfo* fi, const std::vector<sqldb::Value>& args,
                                         const sqldb::TimeZone& tz) {
  std::vector<sqldb::Value> out;
  out.reserve(args.size());
  for (const sqldb::Value& a : args) {
    switch (a.kind()) {
      case sqldb::Kind::kBytes:
        break;
      case sqldb::Kind::kTime: {
        sqldb::Time t = a.AsTime();
        t.zone = tz;
        const std::string text = sqldb::FormatDateTime(t).substr(0, 19);
        const int kind = fi != nullptr ? fi->fieldType : 0;
        if (kind == TypeDateField) {
          out.emplace_back(text.substr(0, 10));
        } else if (kind == TypeTimeField) {
          out.emplace_back(text.substr(11, 8));
        } else {
          out.emplace_back(text);
        }
        break;
      }
      default:
        out.push_back(a);
    }
  }
  return out;
}

// The text of a parameter that a LIKE or a text comparison takes.
std::string likeText(const sqldb::Value& v) {
  switch (v.kind()) {
    case sqldb::Kind::kNull:
      return "";
    case sqldb::Kind::kBool:
      return ToStr(v.AsBool());
    case sqldb::Kind::kInt64:
      return ToStr(v.AsInt64());
    case sqldb::Kind::kUint64:
      return ToStr(v.AsUint64());
    case sqldb::Kind::kDouble:
      return ToStr(v.AsDouble());
    case sqldb::Kind::kTime:
      return sqldb::FormatDateTime(v.AsTime());
    default:
      return v.AsText();
  }
}

// `s` with the LIKE escape "\" written before every "\", "%" and "_", so that each matches
// itself.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::pair<std::string, std::vector<sqldb::Value>> dbBase::GenerateOperatorSQL(const modelInfo*, const fieldInfo* fi,
                                                                              std::string_view op,
                                                                              const std::vector<sqldb::Value>& args,
                                                                              const sqldb::TimeZone& tz) const {
  std::vector<sqldb::Value> params = operatorParams(fi, args, tz);
  const std::string name(op);
  if (params.empty()) throw Panic("operator `" + name + "` need at least one args");

  if (op == "in") {
    std::string marks;
    for (std::size_t i = 0; i < params.size(); ++i) marks += i == 0 ? "?" : ", ?";
    return {"IN (" + marks + ")", std::move(params)};
  }
  if (op == "between") {
    if (params.size() != 2) {
      throw Panic("operator `" + name + "` need 2 args not " + std::to_string(params.size()));
    }
    return {"BETWEEN ? AND ?", std::move(params)};
  }
  if (params.size() > 1) throw Panic("operator `" + name + "` need 1 args not " + std::to_string(params.size()));

  std::string sql = ins->OperatorSQL(op);
  sqldb::Value& param = params.front();
  if (op == "exact") {
    if (param.IsNull()) return {"IS NULL", {}};
  } else if (op == "isnull") {
    if (param.kind() != sqldb::Kind::kBool) {
      throw Panic("operator `" + name + "` need a bool value not `" + std::string(sqldb::KindName(param.kind())) +
                  "`");
    }
    return {param.AsBool() ? "IS NULL" : "IS NOT NULL", {}};
  } else if (op == "iexact" || op == "contains" || op == "icontains" || op == "startswith" || op == "endswith" ||
             op == "istartswith" || op == "iendswith") {
    std::string text = likeText(param);
    // Only a LIKE reads wildcards; a plain comparison ("= UPPER(?)") takes the text as it is.
    if (sql.find("LIKE") != std::string::npos) text = escapeLike(text);
    if (op == "contains" || op == "icontains") {
      text = "%" + text + "%";
    } else if (op == "startswith" || op == "istartswith") {
      text += "%";
    } else if (op == "endswith" || op == "iendswith") {
      text = "%" + text;
    }
    param = sqldb::Value(std::move(text));
  }
  return {std::move(sql), std::move(params)};
}

}  // namespace tavesk::components::yelt
