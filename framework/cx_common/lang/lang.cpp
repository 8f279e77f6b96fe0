/*
 * Picks the language of a call from its metadata. HandleAcceptLanguageFromContext looks at "lang"
 * first and then hands "accept-language" to HandleAcceptLanguage, which parses the text into
 * entries and takes the one of highest quality.
 */
#include "framework/cx_common/lang/lang.h"

#include <algorithm>
#include <charconv>

#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"

namespace cx_common::lang {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at commas and trims the parts: "da, en-gb;q=0.8" gives da with quality 1 and en-gb with
// 0.8. The loop adds an entry before it looks for the end, so even an empty text gives one entry,
// with an empty language.
AcceptLanguages ParseAcceptLanguage(std::string_view text) {
  AcceptLanguages out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part = Trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    AcceptLanguage entry{std::string(part), 1};
    size_t q = part.find(";q=");
    // Exactly two pieces: a language and its quality; anything else is one language of quality 1.
    if (q != std::string_view::npos && part.find(";q=", q + 3) == std::string_view::npos) {
      entry.Language = std::string(part.substr(0, q));
      std::string_view qs = part.substr(q + 3);
      float v = 0;
      auto [ptr, ec] = std::from_chars(qs.data(), qs.data() + qs.size(), v);
      // The number must use up the whole rest of the part; "0.5x" counts as 1.
      entry.Quality = ec == std::errc() && ptr == qs.data() + qs.size() ? v : 1;
    }
    out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string HandleAcceptLanguage(std::string_view text) {
  if (text.empty()) return "";
  AcceptLanguages all = ParseAcceptLanguage(text);
  // The stable sort lets the entry written first win among equal qualities.
  std::stable_sort(all.begin(), all.end(), [](const AcceptLanguage& a, const AcceptLanguage& b) { return a.Quality > b.Quality; });
  return all.front().Language;
}

std::string HandleAcceptLanguageFromContext(const cx_common::ContextPtr& ctx) {
  namespace ctxzap = cx_interceptor::logging::zap::ctxzap;
  auto md = ctxzap::FromIncomingContext(ctx);
  if (md) {
    auto lang = ctxzap::MDGet(*md, "lang");
    // An empty "lang" counts as not set.
    if (!lang.empty() && !lang.front().empty()) return lang.front();
    auto accept = ctxzap::MDGet(*md, "accept-language");
    // A present but empty "accept-language" gives "", not "en"; the default is for calls that have
    // neither.
    if (!accept.empty()) return HandleAcceptLanguage(accept.front());
  }
  return "en";
}

}  // namespace cx_common::lang
