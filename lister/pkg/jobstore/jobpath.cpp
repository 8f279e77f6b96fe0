/*
 * Builds store paths from text alone. JobStorePath checks the id, joins it to the tidied base and
 * returns the result through NormalStorePath, the function the registry applies to its keys too,
 * so both arrive at the same spelling.
 */
#include "lister/pkg/jobstore/jobpath.h"

#include <filesystem>

namespace lister::jobstore {

cx_common::Status CheckJobId(std::string_view job_id) {
  if (job_id.empty()) return cx_common::Fail("invalid job id: empty");
  // The search for ".." covers the whole id, so "a..b" is refused while "job.1" passes.
  if (job_id == "." || job_id.find("..") != std::string_view::npos || job_id.find('/') != std::string_view::npos ||
      job_id.find('\0') != std::string_view::npos) {
    return cx_common::Fail("invalid job id \"" + std::string(job_id) + "\": not a plain name");
  }
  return cx_common::Ok();
}

cx_common::Result<std::string> JobStorePath(std::string_view base_dir, std::string_view job_id) {
  if (auto st = CheckJobId(job_id); !st) return cx_common::Fail(st.error());
  if (base_dir.empty()) return cx_common::Fail("store base directory is empty");
  namespace fs = std::filesystem;
  fs::path base = fs::path(base_dir).lexically_normal();
  // "backup/" has an empty last part, so its parent "backup" is taken; the root stays as it is.
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
  fs::path joined = base / fs::path(job_id);
  // Cannot fail for a checked id; kept so that a later change of the id rule cannot escape.
  if (joined.lexically_normal().lexically_relative(base) != fs::path(job_id)) {
    return cx_common::Fail("store path of job \"" + std::string(job_id) + "\" leaves " + std::string(base_dir));
  }
  return NormalStorePath(joined.string());
}

std::string NormalStorePath(std::string_view path) {
  if (path.empty()) return std::string();
  // Normalising keeps a trailing slash, "a/b/" for one, so the loop trims it; stopping at one
  // character preserves "/".
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace lister::jobstore
