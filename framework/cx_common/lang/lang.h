// The language of a call: the "lang" metadata of the call when set, else the best language of
// its "accept-language" metadata, else "en".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"

namespace cx_common::lang {

struct AcceptLanguage {
  std::string Language;
  float Quality = 1;
};
using AcceptLanguages = std::vector<AcceptLanguage>;

// The entries of an Accept-Language text in the order written ("da, en-gb;q=0.8").
AcceptLanguages ParseAcceptLanguage(std::string_view text);
// The entry of highest quality; "" for an empty text.
std::string HandleAcceptLanguage(std::string_view text);
std::string HandleAcceptLanguageFromContext(const cx_common::ContextPtr& ctx);

}  // namespace cx_common::lang
