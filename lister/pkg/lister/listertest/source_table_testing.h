// The table every object-source lister is judged by against its service's stand-in: a bucket of
// 2,500 awkward keys listed in batches of 1000, 1000 and 500 with every key once, resumed from the
// second batch's marker, refused with a wrong secret (the service's error, no secret in it), and
// a failing page retried within the budget and then ending the listing with an error, never an
// empty success. Test-only, header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lister/pkg/lister/aws/listing_fixture_testing.h"
#include "lister/pkg/lister/lister.h"

namespace lister::lister::listertest {

// `n` keys in byte order (a fixed-width number leads each), with blanks, "+", "%", non-ASCII and
// nested prefixes among them, and awkward ones on both sides of every 1000-key page boundary.
inline std::vector<std::string> AwkwardKeys(size_t n = 2500) {
  const std::vector<std::string> tails = {"",
                                          " blank",
                                          "+plus",
                                          "%percent",
                                          "%41",
                                          "%zz",
                                          "\xC3\xBC\xE2\x82\xAC \xC3\xA4",
                                          "/nested/deeper/file",
                                          "/a b+c%d/\xC3\xBC",
                                          "/dir/"};
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "n%04zu", i);
    size_t t = i % tails.size();
    if (i % 1000 == 999) t = 8;  // the last key of a page
    if (i % 1000 == 0) t = 1;    // the first key of a page
    keys.push_back(head + tails[t]);
  }
  return keys;
}

struct Source {
  // A lister of the stand-in's bucket signed with `secret`.
  std::function<std::shared_ptr<FileLister>(const std::string& secret)> make;
  // The next `times` listing requests fail with a server error.
  std::function<void(int times)> failPages;
  std::string secret;
  std::string wrongSecret = "wrong-secret-Qz7";
  std::string refusal;  // a piece of the service's error for a bad signature
  int budget = kMaxRetry;  // failed requests a listing survives is one fewer
};

// `sink` is where `logger` writes: no secret may reach it.
inline void ExpectSourceTable(const Source& s, const std::vector<std::string>& keys, const cx_logger::Logger& logger,
                              const listing_fixture::LogSink& sink) {
  using listing_fixture::Args;
  using listing_fixture::Collector;
  using listing_fixture::Decoded;
  auto lister = s.make(s.secret);
  {
    SCOPED_TRACE("the whole bucket");
    Collector got;
    ASSERT_TRUE(lister->List(Args(logger, got.Handler(), 1000))) << "listing failed";
    ASSERT_EQ(got.batches.size(), 3u);
    EXPECT_EQ(got.batches[0].num, 1000);
    EXPECT_EQ(got.batches[1].num, 1000);
    EXPECT_EQ(got.batches[2].num, 500);
    EXPECT_EQ(Decoded(got.Keys()), keys);
    // Keys are handed query-escaped exactly once: a blank as "+", a plus sign as "%2B".
    EXPECT_EQ(got.batches[0].keys[1], "n0001+blank");
    EXPECT_EQ(got.batches[0].keys[2], "n0002%2Bplus");
    EXPECT_EQ(got.batches[0].keys[3], "n0003%25percent");
    // A batch resumes after its last object.
    for (size_t b = 0; b < got.batches.size(); ++b) {
      EXPECT_EQ(Decoded({got.batches[b].marker}).front(), got.batches[b].keys.empty() ? "" : Decoded({got.batches[b].keys.back()}).front());
    }
    SCOPED_TRACE("resumed from the second batch's marker");
    Collector rest;
    ASSERT_TRUE(lister->List(Args(logger, rest.Handler(), 1000, got.batches[1].marker)));
    EXPECT_EQ(Decoded(rest.Keys()), std::vector<std::string>(keys.begin() + 2000, keys.end()));
  }
  {
    SCOPED_TRACE("a wrong secret");
    Collector got;
    auto st = s.make(s.wrongSecret)->List(Args(logger, got.Handler(), 1000));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(s.refusal), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find(s.wrongSecret), std::string::npos) << st.error().Text();
    EXPECT_EQ(st.error().Text().find(s.secret), std::string::npos) << st.error().Text();
    EXPECT_TRUE(got.batches.empty());
  }
  {
    SCOPED_TRACE("failing pages within the budget");
    s.failPages(s.budget - 1);
    Collector got;
    ASSERT_TRUE(lister->List(Args(logger, got.Handler(), 1000)));
    EXPECT_EQ(Decoded(got.Keys()), keys);
  }
  {
    SCOPED_TRACE("failing pages past the budget after the first page");
    Collector got;
    bool armed = false;
    auto handler = got.Handler();
    auto st = lister->List(Args(logger, [&](const std::string& id, Result& r) {
      if (!armed) s.failPages(s.budget);
      armed = true;
      return handler(id, r);
    }, 1000));
    ASSERT_FALSE(st) << "a listing that lost pages reported success";
    EXPECT_NE(st.error().Text().find("injected fault"), std::string::npos) << st.error().Text();
    ASSERT_EQ(got.batches.size(), 1u);  // the batch before the failure, and no last batch
    EXPECT_EQ(got.batches[0].num, 1000);
  }
  const std::string logged = sink.Text();
  EXPECT_NE(logged.find("failed to list objects"), std::string::npos);
  EXPECT_EQ(logged.find(s.secret), std::string::npos) << "the secret reached the log";
  EXPECT_EQ(logged.find(s.wrongSecret), std::string::npos) << "the secret reached the log";
}

}  // namespace lister::lister::listertest
