// The source lister of a job and the filters that decide which listed objects belong to its
// migration: both listing passes build them from the job description and the job record.
//
// The filters keep nothing but what they are built with and may be called from a lister's
// parallel listings at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "lister/internal/service/models/task/jobinfo.h"
#include "lister/internal/service/models/task/task.h"
#include "lister/pkg/jobstore/store.h"
#include "lister/pkg/lister/lister.h"

namespace lister::service::tasks {

using FileListerPtr = std::shared_ptr<lister::FileLister>;

// What one lister constructor receives: its texts in the order of its parameters, and, for the
// message-queue lister, the context, the job's message-queue store and the pass.
struct ListerArgs {
  std::vector<std::string> texts;
  cx_common::ContextPtr ctx;
  jobstore::StorePtr incrStore;
  bool quick = false;
};
using ListerMaker = std::function<cx_common::Result<FileListerPtr>(const ListerArgs& args)>;
// The constructors by kind: the SrcService names, and "manifest" and "incremental".
using ListerMakers = std::map<std::string, ListerMaker, std::less<>>;

// Every lister built so far constructed for real; the kinds whose lister is not built yet fail
// with "<kind> lister is not built", never with an empty listing.
const ListerMakers& RealListerMakers();

// The lister of a job: its manifest, else its incremental source, else its SrcService (compared
// exactly). An unknown service is "invalid argument: unknown service <name>".
cx_common::Result<FileListerPtr> newObjectLister(const cx_common::ContextPtr& ctx, const models::task::JobInfo& job,
                                                 const jobstore::StorePtr& incrStore, bool quick,
                                                 const cx_logger::Logger& log,
                                                 const ListerMakers& makers = RealListerMakers());

// Accepts an object modified strictly inside the job's time span; an object without a time, and
// every object of a job whose span cannot be read, is rejected.
lister::ObjectFilter GetTimeSpanFilter(const models::task::Task& task, const cx_logger::Logger& log);

// Accepts an object whose key, decoded as a query component, matches one of the job's rules
// (the first match decides); a key that does not decode is rejected, a rule that cannot run on
// a key counts as no match. A rule that does not compile is the error.
cx_common::Result<lister::ObjectFilter> GetRegexFilter(const models::task::Task& task, const cx_logger::Logger& log);

}  // namespace lister::service::tasks
