// The digests of the registry's revisions: MD5 of the service list, SHA-1 of a merged
// instance list. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vestrel::model::pb {

enum class DigestKind { kMd5, kSha1 };

// The digest of the parts joined without separators, as lower-case hexadecimal digits; empty
// when the crypto library fails.
std::string HexDigest(DigestKind kind, const std::vector<std::string_view>& parts);

}  // namespace vestrel::model::pb
