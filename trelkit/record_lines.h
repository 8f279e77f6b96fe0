// One line per record table: the families with many plain XML records (the data-processing
// service's media records and templates) write each record's table as a single line of member
// macros, in the record's own member order, so that a line reads like the record's listing:
//
//   TK_RECORD(ClipConfig, "", TK_ALW(Duration))
//   TK_RECORD(Container, "", TK_OPT(Format), TK_OPT(ClipConfig))
//
// Include it only in the .cpp file that defines the tables, inside namespace trelkit.
#pragma once

#include "trelkit/record.h"

// A member left out when empty ("?"), one always written (an empty text as an empty element, zero
// as 0; an absent record or empty list writes nothing), a list ("[]?"), each also with its own
// wire name (…W); a query parameter ("q:", "?"); a value of any shape, written but never read.
#define TK_OPT(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit)
#define TK_OPTW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit)
#define TK_ALW(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, 0)
#define TK_LST(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit | ::trelkit::rec::kList)
#define TK_LSTW(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit | ::trelkit::rec::kList)
#define TK_QRY(M, W) TK_FIELD(TkSelf, M, W, ::trelkit::rec::Kind::Query, ::trelkit::rec::kOmit)
#define TK_ANY(M) TK_FIELD(TkSelf, M, "", ::trelkit::rec::Kind::Element, ::trelkit::rec::kOmit | ::trelkit::rec::kWriteOnly)

// The table of record R (root element ROOT, "" for none) and its Describe overload; a record that
// a row sends or fills (TK_ROW_RECORD) also gets its maker, for callers that know only the row.
#define TK_RECORD_WITH(R, ROOT, MAKE, ANY_ROOT, ...)                                                  \
  namespace tk_table_##R {                                                                      \
  using TkSelf = ::trelkit::R;                                                                  \
  const ::trelkit::rec::Field kFields[] = {__VA_ARGS__};                                        \
  const ::trelkit::rec::RecordDesc kDesc{#R, ROOT, kFields, {}, MAKE, ANY_ROOT}; \
  }                                                                                             \
  const ::trelkit::rec::RecordDesc& Describe(const R*) { return tk_table_##R::kDesc; }
#define TK_RECORD(R, ROOT, ...) TK_RECORD_WITH(R, ROOT, nullptr, false, __VA_ARGS__)
#define TK_ROW_RECORD(R, ROOT, ...) TK_RECORD_WITH(R, ROOT, &::trelkit::rec::Make<TkSelf>, false, __VA_ARGS__)
// A row's result read from whatever root element the answer has.
#define TK_RECORD_ANY_ROOT(R, ROOT, ...) TK_RECORD_WITH(R, ROOT, &::trelkit::rec::Make<TkSelf>, true, __VA_ARGS__)
