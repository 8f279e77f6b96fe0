// The table of every row, and the secret query parameters that the error texts mask: the core's
// list is what the tables mark.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "trelkit/errors.h"
#include "trelkit/invoke.h"

namespace trelkit {
namespace {

TEST(AllOpsTest, EveryRowOnceAndFoundByItsFullName) {
  std::set<std::string> names;
  for (const OpDef* op : AllOps()) {
    const std::string full = std::string(op->facade) + "." + std::string(op->name);
    EXPECT_TRUE(names.insert(full).second) << full << " twice";
    EXPECT_EQ(FindOp(full), op) << full;
  }
  // One row of each family's table.
  for (const char* name : {"Object.PutTagging", "Batch.DescribeJob", "Ximo.CreateMediaWorkflow", "Bucket.GetCORS",
                           "Bucket.Head", "Service.Get", "Orvenna.DescribeDatasets"})
    EXPECT_TRUE(names.contains(name)) << name;
}

TEST(AllOpsTest, SecretQueryNamesAreThoseTheOptionTablesMarkSecret) {
  std::set<std::string> marked;
  for (const OpDef* op : AllOps()) {
    if (op->options == nullptr) continue;
    for (const rec::Field& f : op->options->fields)
      if (f.kind == rec::Kind::Query && f.Has(rec::kSecret)) marked.insert(f.wire);
  }
  const std::set<std::string> listed(SecretQueryNames().begin(), SecretQueryNames().end());
  EXPECT_EQ(listed, marked);
  EXPECT_EQ(MaskURLSecrets("GET /k?IdCard=1&name=n&Name=m&ValidateData=v"),
            "GET /k?IdCard=***&name=n&Name=***&ValidateData=***");
}

}  // namespace
}  // namespace trelkit
