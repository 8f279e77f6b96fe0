// What the listing targets share: a stand-in transport that answers with the input, a listing of
// exactly one page of it, and the check that a decoded time survives writing out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/date.h"
#include "framework/fennic/escape.h"
#include "framework/fennic/transport.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/lister.h"

namespace cx_fuzz {

// Answers every request with status 200 and `body`; a set `cancel` is called first, so that a
// listing ends at its next request instead of asking again.
class OnePage final : public fennic::Transport {
 public:
  cx_common::Result<fennic::Response> Send(fennic::Request) override {
    if (cancel) cancel();
    fennic::Response resp;
    resp.status = 200;
    resp.body = fennic::StringBody(body);
    return resp;
  }
  std::string body;
  cx_common::CancelFunc cancel;
};

// Lists one page of `transport`'s body with `lister`: the listing's context ends with the first
// request, so a page that does not decode is not asked for again and a truncated one ends at its
// next request. Each key handed on must decode from its query-encoded form; `onKey` gets it
// decoded. A failed listing must say why.
inline cx_common::Status ListOnePage(lister::lister::FileLister& lister, OnePage& transport,
                                     const std::function<void(std::string)>& onKey) {
  auto [ctx, cancel] = cx_common::WithCancel(cx_common::Background());
  transport.cancel = cancel;
  lister::lister::ListArgs args;
  args.ctx = ctx;
  args.taskId = "fuzz";
  args.fragFileNum = 100;
  args.fragMaxSize = int64_t{1} << 40;
  args.handler = [&](const std::string&, lister::lister::Result& r) -> cx_common::Status {
    for (const auto& c : r.Contents) {
      auto plain = fennic::QueryUnescape(c->Key);
      FUZZ_EXPECT(plain.has_value());
      onKey(std::move(*plain));
    }
    return cx_common::Ok();
  };
  cx_common::Status st = lister.List(args);
  transport.cancel = nullptr;
  cancel();
  if (!st) FUZZ_EXPECT(!st.error().Text().empty());
  return st;
}

// A decoded time reads back from its RFC 3339 form, to the nanosecond.
inline void ExpectTimeRoundTrip(cx_common::WallTime t) {
  const std::string text = cx_common::FormatRFC3339(
      t, {.zone = cx_common::Zone::kUTC, .fraction = cx_common::RFC3339Style::Fraction::kNanos});
  auto back = cx_common::ParseISO8601(text);
  FUZZ_EXPECT(back && *back == t);
}

}  // namespace cx_fuzz
