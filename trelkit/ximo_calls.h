// The steps of data-processing calls that a row alone cannot say, shared by the families of
// XimoService: a processing GET of an object with the object read options as query and headers,
// and an answer read whole into a record (optionally handed back as a reader over the same
// bytes, so that a caller still reads the body the record came from).
#pragma once

#include <string>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "trelkit/errors.h"
#include "trelkit/record.h"

namespace trelkit {

class Client;
struct ObjectGetOptions;

// GET of `uri` on the bucket endpoint, one attempt, `opt` (may be null) as query and headers; the
// body stays open.
cx_common::Result<ResponsePtr> ProcessGet(Client& c, const cx_common::ContextPtr& ctx, std::string uri,
                                          const ObjectGetOptions* opt);

// Reads the whole body of `resp` into `record` through its table (an empty body leaves it as it
// is); with `keepOpen` the body is then a reader over the same bytes, otherwise it is dropped.
// A decoding error comes with the answer.
cx_common::Status DecodeAnswer(const rec::RecordDesc& d, void* record, const ResponsePtr& resp, bool keepOpen);

}  // namespace trelkit
