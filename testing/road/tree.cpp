#include "testing/road/tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace testing_road {

namespace fs = std::filesystem;

cx_common::Result<std::string> SourceObject::Bytes() const {
  if (path.empty()) return body;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return cx_common::Fail(cx_common::ErrorKind::kNotFound, "cannot read " + path);
  // In one read: a file of hundreds of MiB byte by byte takes most of a minute in a debug build.
  const std::streamoff size = in.tellg();
  if (size < 0) return cx_common::Fail(cx_common::ErrorKind::kInternal, "cannot read " + path);
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) return cx_common::Fail(cx_common::ErrorKind::kInternal, "cannot read " + path);
  return bytes;
}

namespace {

// Bytes of a linear congruential sequence seeded by the object's number: no two objects share
// a run of bytes at the same offset.
std::string Pattern(uint64_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t i = 0; i < size; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

}  // namespace

std::vector<SourceObject> SampleTree(const SampleOptions& o) {
  // Names that listings, signatures and paths get wrong: a blank, "+" (a blank in a query), "%"
  // followed by digits and by non-hex letters, non-ASCII letters in two scripts, a leading dot,
  // many levels.
  static const char* const kNames[] = {
      "empty.txt",
      "readme.txt",
      "docs/a b.txt",
      "docs/plus+sign.txt",
      "docs/percent%41.txt",
      "docs/percent%zz.txt",
      "docs/100% sure.txt",
      "unicode/na\xc3\xafve-\xe6\x97\xa5\xe6\x9c\xac.bin",
      "unicode/\xd0\xba\xd0\xb8\xd1\x80\xd0\xb8\xd0\xbb\xd0\xbb\xd0\xb8\xd1\x86\xd0\xb0 x.txt",
      "deep/1/2/3/4/5/6/7/8/leaf.dat",
      "deep/1/2/3/sibling.dat",
      ".hidden",
      "sym/~tilde&and=equals;semi,comma.txt",
      "sym/(parens)[brackets]{braces}.txt",
      "sym/quote'apostrophe.txt",
      "sym/at@dollar$hash#.txt",
  };
  constexpr size_t kNamed = std::size(kNames);
  std::vector<SourceObject> tree;
  uint64_t seed = 1;
  for (int i = 0; i < o.smallFiles; ++i) {
    SourceObject obj;
    obj.key = static_cast<size_t>(i) < kNamed ? kNames[i] : "files/file-" + std::to_string(i) + ".bin";
    // 0, then sizes spread from a few bytes to most of a part.
    obj.size = i == 0 ? 0 : (static_cast<uint64_t>(i) * 7919 * 37) % (o.partSize - 1) + 1;
    obj.body = Pattern(obj.size, seed++);
    tree.push_back(std::move(obj));
  }
  for (int i = 0; i < o.multipartFiles; ++i) {
    SourceObject obj;
    obj.key = i == 0 ? "big/just past a part.bin" : "big/parts+" + std::to_string(i) + " \xc3\xa9t\xc3\xa9.bin";
    obj.size = i == 0 ? o.partSize + 1 : o.partSize * static_cast<uint64_t>(2 + i) + o.partSize / 3;
    obj.body = Pattern(obj.size, seed++);
    tree.push_back(std::move(obj));
  }
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return tree;
}

cx_common::Result<std::vector<SourceObject>> DirectoryTree(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, dir + " is not a directory");
  }
  std::vector<SourceObject> tree;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "cannot read " + dir + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "cannot read " + dir + ": " + ec.message());
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    SourceObject obj;
    obj.key = fs::relative(it->path(), dir, ec).generic_string();
    obj.size = it->file_size(ec);
    obj.path = it->path().string();
    if (ec) return cx_common::Fail(cx_common::ErrorKind::kInvalidArgument, "cannot read " + obj.path + ": " + ec.message());
    tree.push_back(std::move(obj));
  }
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return tree;
}

uint64_t TotalBytes(const std::vector<SourceObject>& objects) {
  uint64_t n = 0;
  for (const auto& o : objects) n += o.size;
  return n;
}

}  // namespace testing_road
