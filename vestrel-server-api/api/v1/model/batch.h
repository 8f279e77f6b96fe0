// Helpers that fold single answers of the registry into its batch answers. They write into the
// batch's `code`, `info` and `size`; not safe for concurrent use of one batch.
#pragma once

#include <span>

namespace api::v1::model {

class BatchQueryResponse;
class BatchWriteResponse;
class Namespace;
class Response;

// Appends `response` and counts it in `size`; an answer whose code is not of class 200 (an absent
// code counts as 0) marks the whole batch failed with 500000 "execute exception", and a later
// success does not undo that.
void Collect(BatchWriteResponse& batch, const Response& response);
// Collect of each, in order.
void CollectBatch(BatchWriteResponse& batch, std::span<const Response> responses);
// Appends a namespace; `amount` and `size` stay as they are.
void AddNamespace(BatchQueryResponse& batch, const Namespace& ns);

}  // namespace api::v1::model
