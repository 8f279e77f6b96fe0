/*
 * Checks the choice of a language, first from Accept-Language texts alone and then from the
 * metadata of a call.
 */
#include "framework/cx_common/lang/lang.h"

#include <gtest/gtest.h>

#include "framework/cx_interceptor/logging/zap/ctxzap/metadata.h"

namespace ctxzap = cx_interceptor::logging::zap::ctxzap;

// In "en;q=0.5, de;q=x" the unreadable quality of de counts as 1 and beats 0.5, so de wins
// although it is written second.
TEST(LangTest, BestLanguageOfAcceptLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"da, en-gb;q=0.8, en;q=0.7", "da"},
      {"en-gb;q=0.8, fr;q=0.9", "fr"},
      {"en;q=x", "en"},                      // unreadable quality counts as 1
      {"en;q=0.5, de;q=x", "de"},
      {"fr;q=0.5;q=0.9", "fr;q=0.5;q=0.9"},  // not exactly two pieces: one language of quality 1
      {"  zh-CN  ", "zh-CN"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cx_common::lang::HandleAcceptLanguage(text), want) << text;
}

TEST(LangTest, LanguageOfACall) {
  // Builds a context that carries the given metadata as that of an incoming call.
  auto with = [](ctxzap::MD md) { return ctxzap::NewIncomingContext(cx_common::Background(), std::make_shared<ctxzap::MD>(md)); };
  // A context without metadata and one with empty metadata both end at the default.
  EXPECT_EQ(cx_common::lang::HandleAcceptLanguageFromContext(cx_common::Background()), "en");
  EXPECT_EQ(cx_common::lang::HandleAcceptLanguageFromContext(with({})), "en");
  EXPECT_EQ(cx_common::lang::HandleAcceptLanguageFromContext(with({{"lang", "ja"}, {"accept-language", "de"}})), "ja");
  EXPECT_EQ(cx_common::lang::HandleAcceptLanguageFromContext(with({{"lang", ""}, {"accept-language", "de;q=0.1, it"}})), "it");
  EXPECT_EQ(cx_common::lang::HandleAcceptLanguageFromContext(with({{"accept-language", ""}})), "");
}
