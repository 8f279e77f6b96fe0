/*
 * Folds single answers into a batch by changing the batch in place; CollectBatch goes through
 * Collect, so both keep the same failure and counting rules.
 */
#include "vestrel-server-api/api/v1/model/batch.h"

#include "v1/model/response.pb.h"
#include "vestrel-server-api/api/v1/model/codes.h"

namespace api::v1::model {

void Collect(BatchWriteResponse& batch, const Response& response) {
  // Integer division leaves the class: 200001 / 1000 gives 200 and passes, 400301 / 1000 gives 400
  // and fails.
  if (response.code().value() / 1000 != ExecuteSuccess / 1000) {
    batch.mutable_code()->set_value(ExecuteException);
    batch.mutable_info()->set_value(std::string(CodeInfo(ExecuteException)));
  }
  batch.mutable_size()->set_value(batch.size().value() + 1);
  *batch.add_responses() = response;
}

void CollectBatch(BatchWriteResponse& batch, std::span<const Response> responses) {
  for (const Response& r : responses) Collect(batch, r);
}

void AddNamespace(BatchQueryResponse& batch, const Namespace& ns) { *batch.add_namespaces() = ns; }

}  // namespace api::v1::model
