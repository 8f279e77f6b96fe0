// A directory tree on the lister's own disk: every regular file below the root, depth first and
// in name order, without following links.
//
// Every batch carries as its marker the key of the last file it went out after, and a listing
// from a marker hands out only the files after that one in the walk's order: a restarted pass
// resumes the walk where it stopped. A walk that fails part-way is walked again from the last
// file offered, so no file is handed out twice.
#pragma once

#include "lister/pkg/lister/lister.h"

namespace lister::lister::local {

class LocalFileLister final : public FileLister {
 public:
  explicit LocalFileLister(std::string path) : path_(std::move(path)) {}
  // A marker that is not a key of a file below the root fails the listing at once.
  cx_common::Status List(const ListArgs& args) override;

 private:
  const std::string path_;
};

}  // namespace lister::lister::local
