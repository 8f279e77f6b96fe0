// Test scaffolding of the data-processing operations: the stand-in with a listener of its own for
// the data-processing endpoint beside the bucket endpoint, a client for both, and the table walk
// that calls one row with records filled from JSON and returns what the stand-in saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "trelkit/invoke.h"
#include "trelkit/ops_testing.h"

namespace trelkit::testutil {

// Every row of `rows` is found by its name and, answered 503 each time, tries once only.
inline void ExpectEachRowSentOnce(Ops& ops, std::span<const OpDef* const> rows) {
  const std::string_view id[] = {"x1"};
  for (const OpDef* op : rows) {
    EXPECT_EQ(FindOp(std::string(op->facade) + "." + std::string(op->name)), op) << op->name;
    ops.server->ClearJournal();
    ops.server->ClearFaults();
    ASSERT_TRUE(ops.server->AddFault(StatusFault("", 10, 503)));
    InvokeArgs a;
    if (op->path.find("%s") != std::string_view::npos) a.path = id;
    auto r = invoke(*ops.client, nullptr, *op, a);
    ASSERT_FALSE(r) << op->name;
    const ErrorResponse* e = AsErrorResponse(r.error());
    ASSERT_NE(e, nullptr) << op->name << ": " << r.error().Text();
    EXPECT_EQ(e->StatusCode(), 503) << op->name;
    EXPECT_EQ(ops.server->Journal().size(), 1u) << op->name;
  }
}

class XimoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing_vabo::Options o;
    o.listeners = {"ximo"};
    ops_ = StartOps(std::move(o));
    ASSERT_TRUE(ops_.server);
    ops_.client->BaseURL.XimoURL = *Url::Parse(ops_.server->Endpoint("ximo"));
    ops_.client->Conf.RetryOpt.Count = 3;  // the rows must still try once only
  }
  Client& client() { return *ops_.client; }
  std::vector<::testing_vabo::JournalEntry> Journal() { return ops_.server->Journal(); }
  // The next request of `method` gets `body` as its 200 answer.
  void Answer(const std::string& method, const std::string& body) {
    ASSERT_TRUE(ops_.server->AddFault(BodyFault(method, "*", body)));
  }

  // One call of the row `name` with its options, body or header record read from `fill` (member
  // names; null: absent) and `arg` as its path argument (null: none). `result` gets the row's
  // result record (null when it has none).
  cx_common::Result<ResponsePtr> CallRow(const std::string& name, const char* arg, const char* fill,
                                         std::shared_ptr<void>& result) {
    const OpDef* op = FindOp(name);
    if (op == nullptr) return cx_common::Fail(cx_common::Error("no row " + name));
    EXPECT_FALSE(op->retry) << name;
    InvokeArgs a;
    std::shared_ptr<void> record;
    if (fill) {
      const rec::RecordDesc* d = op->bodyRecord ? op->bodyRecord : op->options ? op->options : op->headers;
      if (d == nullptr || d->make == nullptr) return cx_common::Fail(cx_common::Error(name + ": no record to fill"));
      record = d->make();
      rec::JsonMode names;
      names.memberNames = true;
      if (auto st = rec::ReadJson(*d, record.get(), fill, names); !st) return cx_common::Fail(st.error());
      (op->bodyRecord ? a.body : op->options ? a.options : a.headers) = record.get();
    }
    std::string_view path[] = {arg ? arg : ""};
    if (arg) a.path = path;
    result = op->resultRecord ? op->resultRecord->make() : nullptr;
    a.result = result.get();
    return invoke(client(), nullptr, *op, a);
  }

  // The one request a row sent, as expected.
  static void ExpectSent(const std::vector<::testing_vabo::JournalEntry>& j, const std::string& op, const char* listener,
                         const char* method, const char* target, const char* body) {
    ASSERT_EQ(j.size(), 1u) << op;
    EXPECT_EQ(j[0].listener, listener) << op;
    EXPECT_EQ(j[0].method, method) << op;
    EXPECT_EQ(j[0].target, target) << op;
    EXPECT_EQ(j[0].signature, "ok") << op;
    if (body) {
      EXPECT_EQ(j[0].body, body) << op;
      EXPECT_EQ(j[0].content_md5, "ok") << op;
    } else {
      EXPECT_EQ(j[0].body_length, 0u) << op;
    }
  }

  // One row of a table of operations: the call, the one request the stand-in saw, and a part of
  // the dump of the result record read from the canned answer.
  struct RowCase {
    const char* op;        // "Name", or "Facade.Name" where two facades have the name
    const char* arg;       // the path argument; null: none
    const char* fill;      // the options, body or header record, by member names; null: absent
    const char* listener;  // "" for the bucket endpoint
    const char* method;
    const char* target;
    const char* body;    // the request document; null: no body
    const char* answer;  // the 200 answer's body
    const char* dumped;  // null: no result record read
  };
  void ExpectRows(std::span<const RowCase> cases) {
    for (const RowCase& c : cases) {
      ops_.server->ClearJournal();
      Answer(c.method, c.answer);
      const std::string name = std::string(c.op).find('.') != std::string::npos ? c.op : std::string("Ximo.") + c.op;
      std::shared_ptr<void> result;
      auto res = CallRow(name, c.arg, c.fill, result);
      ASSERT_TRUE(res) << c.op << ": " << res.error().Text();
      ExpectSent(Journal(), c.op, c.listener, c.method, c.target, c.body);
      if (c.dumped == nullptr) continue;
      ASSERT_TRUE(result) << c.op;
      const std::string dump = rec::Dump(*FindOp(name)->resultRecord, result.get());
      EXPECT_NE(dump.find(c.dumped), std::string::npos) << c.op << ": " << dump;
    }
  }

  Ops ops_;
};

}  // namespace trelkit::testutil
