// nlohmann's JSON, as every unit of the tree reads it: with the code of its two document types
// (json and ordered_json) compiled once, in json.cpp, instead of in every unit that parses or
// prints a document. At -O0 that code was up to two fifths of such a unit's object code.
//
// Include this header, not <nlohmann/json.hpp>; the library is unchanged, only where its code is
// compiled. A unit that includes the library directly still works: it compiles its own copy.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cx_common::json_instances {
// The two inputs documents are parsed from: a std::string and a range of chars (a string_view,
// a buffer).
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace cx_common::json_instances

// CX_JSON_INSTANCES(X, J): X(<instance>) for each instance of document type J compiled in
// json.cpp: its members, its printer and its parser over both inputs, with and without a
// callback.
#define CX_JSON_PARSE_INSTANCES(X, J, INPUT)                                                      \
  X(class nlohmann::detail::lexer<J, INPUT>)                                                      \
  X(class nlohmann::detail::parser<J, INPUT>)                                                     \
  X(bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal<                                  \
    nlohmann::detail::json_sax_dom_parser<J>>(nlohmann::detail::json_sax_dom_parser<J>*))         \
  X(bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal<                                  \
    nlohmann::detail::json_sax_dom_callback_parser<J>>(                                           \
      nlohmann::detail::json_sax_dom_callback_parser<J>*))
#define CX_JSON_INSTANCES(X, J)                                                                   \
  X(class nlohmann::detail::serializer<J>)                                                        \
  X(class nlohmann::detail::json_sax_dom_parser<J>)                                               \
  X(class nlohmann::detail::json_sax_dom_callback_parser<J>)                                      \
  X(class std::vector<J>)                                                                         \
  CX_JSON_PARSE_INSTANCES(X, J, cx_common::json_instances::StringInput)                           \
  CX_JSON_PARSE_INSTANCES(X, J, cx_common::json_instances::CharsInput)

#define CX_JSON_EXTERN(...) extern template __VA_ARGS__;
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
CX_JSON_INSTANCES(CX_JSON_EXTERN, nlohmann::json)
CX_JSON_INSTANCES(CX_JSON_EXTERN, nlohmann::ordered_json)
#undef CX_JSON_EXTERN
