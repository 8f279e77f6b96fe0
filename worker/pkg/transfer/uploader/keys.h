// What an object looks like in the destination bucket: the key a source path lands under, the
// storage class, and the headers and user metadata an upload sends. Everything here depends only
// on the job's Config and the arguments, makes no request and is safe to call from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/error.h"
#include "framework/cx_logger/logger.h"
#include "trelkit/object.h"
#include "worker/pkg/transfer/header_map.h"
#include "worker/pkg/transfer/transfer.h"
#include "worker/pkg/transfer/uploader/config.h"

namespace worker::transfer::uploader {

// The lexical clean of a slash-separated path: runs of "/" merged, "." segments dropped, ".."
// removing the segment before it (dropped at the start of a rooted path, kept at the start of a
// relative one), no trailing "/" except for "/" itself, "." for an empty result.
std::string CleanPath(std::string_view path);
// The non-empty ones of `a` and `b` joined by "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The percent-decoded path of a URL (generic syntax: scheme, authority, path, query, fragment).
// Fails on control characters, a bad port or a malformed escape.
cx_common::Result<std::string> UrlPath(std::string_view url);

// The destination key of a source path. URL lists take the URL's decoded path (only its last
// segment when PathConf is set); other jobs keep the source path, a trailing "/" included. A key
// that cleaning moves out of the job's SavePath ("../x") fails with kInvalidFilePath
// (invalid argument) rather than write outside the job's prefix.
cx_common::Result<std::string> GetPutPath(const Config& config, std::string_view fullPath,
                                          const cx_logger::Logger& logger);

// The storage class by StorageType (else the source's, else "STANDARD"), with "MAZ_" added for
// a multi-zone bucket and removed for any other.
std::string processStorageClass(const Config& config, const HeaderMap& header);

// Header names that the signer and the transport write themselves; a job's NewHeaders cannot set
// them.
bool IsOwnedHeader(std::string_view name);

// The upload options of a file from its source headers and metadata, by MigrationHeaderType:
// 1 (and unknown types, with a warning) all headers, metadata and NewHeaders; 2 only size and
// storage class; 3 as 1 after the metadata renames of MigrationHeader. `userMeta` is changed as
// the options are: NewHeaders added, renamed entries moved.
trelkit::ObjectPutHeaderOptions dealHeader(const Config& config, const HeaderMap& header, HeaderMap& userMeta,
                                           const cx_logger::Logger& logger);

}  // namespace worker::transfer::uploader
