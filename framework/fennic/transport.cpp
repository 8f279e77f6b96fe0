/*
 * Implements the in-memory side of the HTTP model: case-insensitive header lookup and editing, a
 * body reader over a string, and a bounded drain of a body into a string. Header methods scan one
 * ordered vector linearly, with EqualFold deciding every name match. ReadAll pulls from a
 * BodyReader until it returns 0, continuing from wherever the reader stands, since it does not
 * rewind first.
 */
#include "framework/fennic/transport.h"

#include <algorithm>
#include <cstring>

namespace fennic {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class StringBodyReader final : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}

  cx_common::Result<size_t> Read(std::span<char> buf) override {
    // pos_ never passes data_.size(), so the subtraction cannot wrap. Ten bytes read through a
    // 4-byte buffer give 4, 4, 2, then 0 for the end.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // The full size, even after part of the body has been read.
  std::optional<uint64_t> Length() const override { return data_.size(); }
  cx_common::Status Rewind() override {
    pos_ = 0;
    return cx_common::Ok();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

bool IsRetryableError(const cx_common::Error& error) {
  return error.Is(cx_common::ErrorKind::kUnavailable) || error.Is(cx_common::ErrorKind::kDeadline);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Kept as an index because Del invalidates iterators. Nothing before the first match is erased,
  // so the index stays valid: setting B in A, b, C, B gives at = 1, Del leaves A, C, and the
  // insert yields A, B, C.
  const size_t at = static_cast<size_t>(first - fields_.begin());
  Del(name);
  fields_.emplace(fields_.begin() + static_cast<std::ptrdiff_t>(at), std::move(name), std::move(value));
}

size_t Headers::Del(std::string_view name) {
  const size_t before = fields_.size();
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
  return before - fields_.size();
}

// The pointer refers into fields_, so adding, setting or deleting fields can invalidate it.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v == nullptr ? std::string() : *v;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

BodyReaderPtr StringBody(std::string data) { return std::make_shared<StringBodyReader>(std::move(data)); }

cx_common::Result<std::string> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  // Only a reservation hint; the limit is enforced on the bytes that really arrive.
  if (auto len = body.Length(); len && *len <= limit) out.reserve(static_cast<size_t>(*len));
  char buf[16384];
  for (;;) {
    auto n = body.Read(std::span<char>(buf, sizeof buf));
    if (!n) return cx_common::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never exceeds the limit; a body of exactly limit bytes
    // passes.
    if (out.size() + *n > limit) {
      return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "body larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, *n);
  }
}

}  // namespace fennic
