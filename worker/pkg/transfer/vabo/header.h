// What the object-store source members read from a HEAD answer: the header map and the user
// metadata the pipeline and the uploader work with, and the size; and their retry rule.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/cx_common/error.h"
#include "framework/fennic/transport.h"
#include "trelkit/errors.h"
#include "worker/pkg/transfer/transfer.h"

namespace worker::transfer::vabo {

// Which member reads the answer: the internal endpoints give no entity tag the pipeline could
// compare ("Etag" stays empty), and give the size of an object in "Size" when they answer a
// Content-Length of 0.
enum class HeadForm { kPublic, kInternal };

// The header map ("StorageClass" defaulting to "STANDARD", "ContentLength", the copied headers,
// each entry present, its first value or empty), the user metadata (every "x-vabo-meta-" header
// under its canonical name, first value) and the size. An answer whose length cannot be told is
// an error (retryable): an object of unknown size cannot be copied whole.
cx_common::Result<SourceMeta> DealHeader(const fennic::Headers& headers, HeadForm form = HeadForm::kPublic);

// A storage call's answer as the family's core reads it (status, headers, body), or its error;
// a call that gave neither is an error too.
cx_common::Result<fennic::Response> ReadAnswer(cx_common::Result<trelkit::ResponsePtr> r);

// False for no error and for a service answer of 400 to 499 (the object is missing or refused:
// asking again changes nothing); true for every other failure.
bool CheckErrorCanRetry(const std::optional<cx_common::Error>& err);

}  // namespace worker::transfer::vabo
