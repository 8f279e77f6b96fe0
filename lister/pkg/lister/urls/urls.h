// URL lists: one absolute HTTP(S) URL per line, read through the line lister. In inner mode a
// line must be a well-formed http(s) URL of at most 4 KiB.
#pragma once

#include <memory>

#include "lister/pkg/lister/lister.h"

namespace lister::lister::urls {

cx_common::Result<ContentPtr> ToListerObject(std::string_view line, bool innerMode);

class UrlObjectLister final : public FileLister {
 public:
  UrlObjectLister(std::shared_ptr<ManifestLister> lines, bool innerMode) : lines_(std::move(lines)), innerMode_(innerMode) {}
  cx_common::Status List(const ListArgs& args) override;

 private:
  std::shared_ptr<ManifestLister> lines_;
  bool innerMode_;
};

}  // namespace lister::lister::urls
