// A directory tree on the lister's own disk: every regular file below the root, depth first and
// in name order, without following links. Batches carry no marker: a restarted listing walks
// the whole tree again.
#pragma once

#include "lister/pkg/lister/lister.h"

namespace lister::lister::local {

class LocalFileLister final : public FileLister {
 public:
  explicit LocalFileLister(std::string path) : path_(std::move(path)) {}
  cx_common::Status List(const ListArgs& args) override;

 private:
  const std::string path_;
};

}  // namespace lister::lister::local
