/*
 * Checks and converts the small values that pass between a job's configuration, its source and its
 * destination. Entity tags are reduced to their bare text before comparison, and a chunk's offsets
 * become a Range header value. Metadata and sample answers are tested against the downloader
 * contract, failing at the first breach. The two JSON decoders differ in strictness: the custom
 * header mapping salvages what it can and reports the first problem beside it, while the new
 * headers are taken whole or refused. Nothing here keeps state between calls.
 */
#include "worker/pkg/transfer/transfer.h"

#include <algorithm>
#include <charconv>

#include "framework/cx_common/json.h"

namespace worker::transfer {

void SortPartsInfo(PartsInfo& parts) {
  // Stable, so entries that share a part number keep the order they came in.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.PartNumber < b.PartNumber; });
}

// The result is a view into the caller's text and must not outlive it.
std::string_view OpaqueTag(std::string_view etag) {
  // The weak prefix stands outside the quotes, so it goes first: W/"abc" becomes "abc" in quotes,
  // then abc.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  // The length test keeps a lone quote, which is both front and back, from being cut to a length
  // of -1.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// Two empty tags compare equal, so a caller that needs a known version must test for emptiness
// itself.
bool SameEntityTag(std::string_view a, std::string_view b) { return OpaqueTag(a) == OpaqueTag(b); }

std::optional<std::string> ChunkRange(const TaskChunkNode& tn) {
  if (tn.End == 0) return std::nullopt;
  return "bytes=" + std::to_string(tn.Start) + "-" + std::to_string(tn.End);
}

cx_common::Status CheckSourceMeta(const SourceMeta& meta) {
  using cx_common::ErrorKind;
  // Presence is what counts: a key with an empty value passes here.
  for (std::string_view key : kSourceHeaderKeysRequired) {
    if (!meta.header.Has(key)) {
      return cx_common::Fail(ErrorKind::kInternal, "source metadata lacks the header key " + std::string(key));
    }
  }
  if (meta.size < 0) {
    return cx_common::Fail(ErrorKind::kInternal, "source metadata gives a negative size " + std::to_string(meta.size));
  }
  // Compared as text, not as a number, so "042" or "+42" fails for a size of 42.
  const std::string length = meta.header.Get("ContentLength");
  // An empty length is a source that told none: its size is then 0.
  if (length != std::to_string(meta.size) && !(length.empty() && meta.size == 0)) {
    return cx_common::Fail(ErrorKind::kInternal, "source metadata ContentLength \"" + length +
                                                     "\" differs from its size " + std::to_string(meta.size));
  }
  for (const auto& [name, values] : meta.meta.All()) {
    // The comparison is case-sensitive and relies on the map storing names in canonical form; the
    // length test refuses the bare prefix, which names no metadata.
    if (!name.starts_with(kUserMetaPrefix) || name.size() == kUserMetaPrefix.size()) {
      return cx_common::Fail(ErrorKind::kInternal, "source user metadata name \"" + name + "\" lacks the prefix " +
                                                       std::string(kUserMetaPrefix));
    }
  }
  return cx_common::Ok();
}

cx_common::Status CheckSampleDigests(const std::vector<std::string>& ranges, const std::vector<std::string>& digests) {
  using cx_common::ErrorKind;
  // Digests are matched to ranges by position, so a count mismatch would leave some range without
  // its digest.
  if (ranges.size() != digests.size()) {
    return cx_common::Fail(ErrorKind::kInternal, "sample gave " + std::to_string(digests.size()) + " digests for " +
                                                     std::to_string(ranges.size()) + " ranges");
  }
  for (const std::string& d : digests) {
    // An MD5 is 16 bytes, hence 32 hex digits; upper case is refused so that digests can be
    // compared as plain text.
    const bool hex = d.size() == 32 && std::all_of(d.begin(), d.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) return cx_common::Fail(ErrorKind::kInternal, "sample digest \"" + d + "\" is not a lower-case hex MD5");
  }
  return cx_common::Ok();
}

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal sizes are checked first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char may hold for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

DecodedCustomHeaders DecodeCustomHeaders(std::string_view text) {
  using cx_common::ErrorKind;
  DecodedCustomHeaders out;
  // Ordered: of two spellings of one key the later in the text wins.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    out.err = cx_common::Error(ErrorKind::kInvalidArgument, "custom header mapping is not a JSON array");
    return out;
  }
  for (const auto& element : doc) {
    CustomHeader h;
    if (!element.is_object()) {
      // A null element yields an empty entry without an error; for other wrong types only the
      // first error is kept.
      if (!element.is_null() && !out.err) {
        out.err = cx_common::Error(ErrorKind::kInvalidArgument, "custom header mapping holds an entry that is not an object");
      }
      // The empty entry holds the element's place, so entries keep the array's positions.
      out.entries.push_back(h);
      continue;
    }
    for (const auto& [key, value] : element.items()) {
      std::string* field = EqualFoldAscii(key, "origin") ? &h.Origin : EqualFoldAscii(key, "vabo") ? &h.Vabo : nullptr;
      // A null counts as not given: it raises no error and leaves the field as it was.
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) {
        if (!out.err) {
          out.err = cx_common::Error(ErrorKind::kInvalidArgument, "custom header mapping: \"" + key + "\" is not a text");
        }
        continue;
      }
      *field = value.get<std::string>();
    }
    out.entries.push_back(std::move(h));
  }
  return out;
}

cx_common::Result<std::map<std::string, std::string>> DecodeNewHeaders(std::string_view text) {
  auto bad = [](std::string why) { return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, std::move(why)); };
  // Plain json suffices here because names are matched exactly; spellings that differ in case stay
  // separate headers.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());  // the parser's own account: where and why the text is not JSON
  }
  if (!doc.is_object()) return bad("NewHeaders is not a JSON object");
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : doc.items()) {
    // One bad value refuses the whole text, so no partial set of headers is returned.
    if (!value.is_string()) return bad("NewHeaders value of " + name + " is not a text");
    headers[name] = value.get<std::string>();
  }
  return headers;
}

}  // namespace worker::transfer
