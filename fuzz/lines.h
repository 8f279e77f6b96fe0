// What the targets over line sources share (manifests, URL lists, failed-file lists). An input is
// one byte choosing the size of the listing's ranged parts, the resume marker up to the first LF,
// and the source's bytes after it. The source is read from memory in ranged parts as the real
// readers answer, through the line listers' own part loop (ListLineParts), and these must hold:
// - every listing ends with success or an error with a text, and what it lists passes the
//   target's check of one object;
// - the listing from the head in small parts lists what the listing in one part lists, or only
//   its first objects when a line is longer than a small part;
// - a listing resumed from the marker of any batch, the last one included, lists exactly what
//   came after that batch (a restart after the last batch was stored lists nothing again).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cx_common/context.h"
#include "framework/cx_logger/logger.h"
#include "fuzz/fuzz.h"
#include "lister/pkg/lister/lister.h"
#include "lister/pkg/lister/text_lister.h"

namespace cx_fuzz {

struct LineInput {
  int64_t partLimit = 0;  // byte 0: 0 keeps the loop's own size, 1 to 255 parts of that many bytes
  std::string marker;     // up to the first LF
  std::string content;    // the rest
};

inline LineInput SplitLineInput(const uint8_t* data, size_t size) {
  LineInput in;
  std::string_view s = Text(data, size);
  if (s.empty()) return in;
  in.partLimit = static_cast<unsigned char>(s.front());
  s.remove_prefix(1);
  size_t lf = s.find('\n');
  in.marker = std::string(s.substr(0, lf));
  if (lf != std::string_view::npos) in.content = std::string(s.substr(lf + 1));
  return in;
}

// A source in memory. `pastEndRefused`: a range that starts at or past the end is answered 416,
// as the object store does; otherwise it gives an empty part, as a file does.
class MemorySource final : public lister::lister::PartialContentReader {
 public:
  MemorySource(std::string_view bytes, bool pastEndRefused) : bytes_(bytes), pastEndRefused_(pastEndRefused) {}
  cx_common::Result<std::string> ReadPartialContent(const cx_common::ContextPtr&, int64_t offset,
                                                    int64_t limit) override {
    if (limit <= 0) return std::string();
    const auto size = static_cast<int64_t>(bytes_.size());
    if (offset < 0 || offset >= size) {
      if (pastEndRefused_) return cx_common::Fail(cx_common::Error::Peer(416, "range not satisfiable"));
      return std::string();
    }
    return std::string(bytes_.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(limit, size - offset))));
  }
  cx_common::Result<int64_t> TotalLen() override { return static_cast<int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
  bool pastEndRefused_;
};

struct Listed {
  bool ok = false;
  std::string error;
  std::vector<lister::lister::Content> objects;
  std::vector<std::string> markers;  // each batch's marker
  std::vector<size_t> ends;          // the number of objects listed up to each batch's end
};

inline Listed ListSource(std::string_view content, bool pastEndRefused, const std::string& marker,
                         const lister::lister::LineParser& parser, const lister::lister::PartLoop& loop,
                         int64_t fragFileNum) {
  Listed out;
  MemorySource source(content, pastEndRefused);
  lister::lister::ListArgs args;
  args.ctx = cx_common::Background();
  args.taskId = "job-fuzz";
  args.marker = marker;
  args.fragFileNum = fragFileNum;
  args.fragMaxSize = int64_t(1) << 62;
  args.logger = cx_logger::Logger::Nop();
  args.handler = [&](const std::string&, lister::lister::Result& r) {
    for (const auto& c : r.Contents) out.objects.push_back(*c);
    out.markers.push_back(r.Marker);
    out.ends.push_back(out.objects.size());
    return cx_common::Ok();
  };
  auto st = lister::lister::ListLineParts(args, source, static_cast<int64_t>(content.size()), parser, loop);
  out.ok = static_cast<bool>(st);
  if (!st) {
    out.error = st.error().Text();
    FUZZ_EXPECT(!out.error.empty());
  }
  return out;
}

inline bool SameObject(const lister::lister::Content& a, const lister::lister::Content& b) {
  return a.Key == b.Key && a.Size == b.Size && a.UploadId == b.UploadId;
}

inline bool SameObjects(const std::vector<lister::lister::Content>& a, size_t from,
                        const std::vector<lister::lister::Content>& b) {
  if (a.size() - from != b.size()) return false;
  return std::equal(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(from), SameObject);
}

// The checks of the header comment over one input. `loop` is the listing's own part loop, its
// part size replaced by the input's; `check` judges one listed object.
inline void CheckLineListing(const LineInput& in, const lister::lister::LineParser& parser,
                             const lister::lister::PartLoop& loop, bool pastEndRefused,
                             const std::function<void(const lister::lister::Content&)>& check) {
  lister::lister::PartLoop small = loop;
  if (in.partLimit > 0) small.partLimit = in.partLimit;

  // From the input's own marker.
  Listed fromMarker = ListSource(in.content, pastEndRefused, in.marker, parser, small, 3);
  for (const auto& o : fromMarker.objects) check(o);

  // From the head in one part against the head in small parts, each object a batch of its own
  // (a listing that fails hands nothing pending over).
  Listed whole = ListSource(in.content, pastEndRefused, "", parser, loop, 1);
  for (const auto& o : whole.objects) check(o);
  Listed parts = ListSource(in.content, pastEndRefused, "", parser, small, 3);
  FUZZ_EXPECT(parts.objects.size() <= whole.objects.size());
  FUZZ_EXPECT(std::equal(parts.objects.begin(), parts.objects.end(), whole.objects.begin(), SameObject));
  if (parts.ok) FUZZ_EXPECT(whole.ok && parts.objects.size() == whole.objects.size());
  if (!parts.ok && whole.ok) FUZZ_EXPECT(parts.error.starts_with("line longer than"));

  // Resumed from batch markers (batches of 3, so that the batches resumed are cut as before):
  // the first few and the last few batches.
  const size_t n = parts.markers.size();
  for (size_t i = 0; i < n; ++i) {
    if (i >= 4 && i + 4 < n) continue;
    Listed resumed = ListSource(in.content, pastEndRefused, parts.markers[i], parser, small, 3);
    FUZZ_EXPECT(SameObjects(parts.objects, parts.ends[i], resumed.objects));
    FUZZ_EXPECT(resumed.ok == parts.ok);
  }
}

}  // namespace cx_fuzz
