// The copy test of a source downloader: the two-bucket stand-in with the job's uploader into its
// destination bucket and the job's file pipeline over a given downloader, so that a test hands
// the pipeline one file of its source and reads the copy back from the stand-in (dst) to compare
// with the source's bytes.
//
// Test support, not linked into the programs. One StoreCopy serves one test at a time.
#pragma once

#include <memory>
#include <string>

#include "framework/cx_common/error.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/transfertest/standinbucket_testing.h"

namespace worker::transfer {
class TransOutMem;
}

namespace worker::transfer::transfertest {

struct StoreCopy : TwoBuckets {
  static constexpr char kJob[] = "job-copy";

  // The stand-in and the uploader into kDstBucket.
  cx_common::Status Start();

  // Copies `key` (of `size` bytes as listed) from `in` through a pipeline of the job made for
  // this copy; the file's one result.
  cx_common::Result<FileResult> Copy(std::shared_ptr<TransInMem> in, const std::string& key, int64_t size);

  std::shared_ptr<TransOutMem> out;
  bool isUss = false;  // the copied file is marked as a USS job's file (one piece)
};

}  // namespace worker::transfer::transfertest
