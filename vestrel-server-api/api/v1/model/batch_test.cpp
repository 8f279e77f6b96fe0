/*
 * Checks how single answers are folded into a batch answer: the code and info after a failure, the
 * running size and the order of the copies. NewBatch supplies an empty, successful batch and
 * WithCode the answers fed into it, so a test sees just what the fold changed. Codes and texts are
 * literals here, so a changed constant behind Collect shows up as a failure.
 */
#include "vestrel-server-api/api/v1/model/batch.h"

#include <gtest/gtest.h>

#include <vector>

#include "v1/model/response.pb.h"

namespace {

using api::v1::model::BatchQueryResponse;
using api::v1::model::BatchWriteResponse;
using api::v1::model::Response;

// The info carries the number, as in "answer 400301", so it differs from both batch texts and
// would be noticed if it leaked into the batch's own info.
Response WithCode(uint32_t code) {
  Response r;
  r.mutable_code()->set_value(code);
  r.mutable_info()->set_value("answer " + std::to_string(code));
  return r;
}

// Collect never writes a success code, so the batch has to start with one.
BatchWriteResponse NewBatch() {
  BatchWriteResponse b;
  b.mutable_code()->set_value(200000);
  b.mutable_info()->set_value("execute success");
  b.mutable_size()->set_value(0);
  return b;
}

TEST(Collect, AFailureMarksTheBatchAndStays) {
  BatchWriteResponse b = NewBatch();
  // The failure stands between two successes: the batch must turn to 500000 and stay there when
  // 200001 follows.
  for (uint32_t code : {200000u, 400301u, 200001u}) api::v1::model::Collect(b, WithCode(code));
  EXPECT_EQ(b.code().value(), 500000u);
  EXPECT_EQ(b.info().value(), "execute exception");
  EXPECT_EQ(b.size().value(), 3u);
  ASSERT_EQ(b.responses_size(), 3);
  EXPECT_EQ(b.responses(0).code().value(), 200000u);
  EXPECT_EQ(b.responses(1).code().value(), 400301u);
  EXPECT_EQ(b.responses(2).code().value(), 200001u);
  api::v1::model::Collect(b, WithCode(200000));
  EXPECT_EQ(b.code().value(), 500000u);
  EXPECT_EQ(b.size().value(), 4u);
}

TEST(Collect, CodeClasses) {
  struct Case {
    const char* name;
    std::optional<uint32_t> code;  // nullopt: the answer has no code
    bool failed;
  };
  const Case cases[] = {
      {"success", 200000, false}, {"no change", 200001, false}, {"class 200 upper end", 200999, false},
      {"bad request", 400000, true}, {"server error", 500000, true}, {"below class 200", 199999, true},
      {"absent code", std::nullopt, true}, {"zero code", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchWriteResponse b = NewBatch();
    Response r;
    // Skipping this leaves the code wrapper unset, unlike the "zero code" row, which sets it to 0;
    // both must fail.
    if (c.code) r.mutable_code()->set_value(*c.code);
    api::v1::model::Collect(b, r);
    EXPECT_EQ(b.code().value(), c.failed ? 500000u : 200000u);
    EXPECT_EQ(b.info().value(), c.failed ? "execute exception" : "execute success");
    EXPECT_EQ(b.size().value(), 1u);
  }
}

TEST(Collect, BatchOfNothingChangesNothing) {
  BatchWriteResponse b = NewBatch();
  const BatchWriteResponse before = b;
  api::v1::model::CollectBatch(b, {});
  EXPECT_EQ(b.SerializeAsString(), before.SerializeAsString());
}

TEST(Collect, BatchInListOrder) {
  BatchWriteResponse b = NewBatch();
  std::vector<Response> list = {WithCode(200000), WithCode(400201), WithCode(200000)};
  api::v1::model::CollectBatch(b, list);
  EXPECT_EQ(b.code().value(), 500000u);
  EXPECT_EQ(b.size().value(), 3u);
  ASSERT_EQ(b.responses_size(), 3);
  EXPECT_EQ(b.responses(1).code().value(), 400201u);
}

TEST(AddNamespace, AppendsAndLeavesTheCounts) {
  BatchQueryResponse b;
  b.mutable_amount()->set_value(5);
  b.mutable_size()->set_value(2);
  api::v1::model::Namespace ns;
  ns.mutable_name()->set_value("Test");
  api::v1::model::AddNamespace(b, ns);
  // Changing the message after the append shows that the batch holds a copy: its first entry must
  // still read "Test".
  ns.mutable_name()->set_value("Prod");
  api::v1::model::AddNamespace(b, ns);
  ASSERT_EQ(b.namespaces_size(), 2);
  EXPECT_EQ(b.namespaces(0).name().value(), "Test");
  EXPECT_EQ(b.namespaces(1).name().value(), "Prod");
  EXPECT_EQ(b.amount().value(), 5u);
  EXPECT_EQ(b.size().value(), 2u);
}

}  // namespace
