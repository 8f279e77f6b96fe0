#include "framework/cx_common/json.h"

// The instances that json.h declares: compiled here once for the whole tree.
#define CX_JSON_DEFINE(...) template __VA_ARGS__;
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class std::map<std::string, nlohmann::json, std::less<>>;
CX_JSON_INSTANCES(CX_JSON_DEFINE, nlohmann::json)
CX_JSON_INSTANCES(CX_JSON_DEFINE, nlohmann::ordered_json)
#undef CX_JSON_DEFINE
