// The source trees of local migrations: the sample tree a run seeds its S3 source with, and the
// tree of a directory on this host.
//
// An object's bytes are held in memory or read from a file when asked, so that a large
// directory is not held whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/cx_common/error.h"

namespace testing_road {

struct SourceObject {
  std::string key;
  uint64_t size = 0;
  std::string body;  // the bytes, when `path` is empty
  std::string path;  // a file holding the bytes
  // The object's bytes (read from `path` when set).
  cx_common::Result<std::string> Bytes() const;
};

struct SampleOptions {
  // Files below a part, of mixed sizes (the first of them empty).
  int smallFiles = 24;
  // Files of several parts: one just past a part, the others a few parts long.
  int multipartFiles = 2;
  uint64_t partSize = 1 << 20;
};

// Keys with blanks, "+", "%", non-ASCII letters and deep paths beside plain ones; every object's
// bytes differ from one offset to the next and from one object to another, so that a part out of
// place or an object swapped for another shows. The same options give the same tree.
std::vector<SourceObject> SampleTree(const SampleOptions& options = {});

// Every regular file under `dir` (symbolic links not followed), its key the path relative to
// `dir` with "/" between the names, in key order. A directory that cannot be read is an error.
cx_common::Result<std::vector<SourceObject>> DirectoryTree(const std::string& dir);

// Sum of the sizes.
uint64_t TotalBytes(const std::vector<SourceObject>& objects);

}  // namespace testing_road
