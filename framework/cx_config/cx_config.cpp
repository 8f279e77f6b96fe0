/*
 * Loads a YAML settings file and answers dotted-key lookups by trying the branches that match four
 * level values before the "*" ones. ConfigReader holds the tree as parsed, while CXConfig holds a
 * copy with nulls pruned, and lookups search that copy. When the file changes, the watcher's
 * thread stores the reader's new tree first and then has CXConfig rebuild its copy. CXConfig::New
 * checks the application name before it starts the watch, and a process-wide pointer holds the
 * configuration that the free functions use.
 */
#include "framework/cx_config/cx_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/cx_common/diagnostics.h"
#include "framework/cx_config/yaml_tree.h"

namespace cx_config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmptyPath = "Service root path is empty.";
constexpr const char* kLevelVars[4] = {"REALM", "DOMAIN", "REGION", "AZ"};

// Depth-first search with backtracking: levels 0 to 3 choose a branch, and at level 4 the dotted
// segments are walked as nested maps. `m` must be a map and `segments` must not be empty. With
// realm "prod" and key section.b, a prod branch without that key yields null and the search goes
// on under "*".
ValuePtr SearchLevel(const ValuePtr& m, size_t level, const LevelValues& levels,
                     const std::vector<std::string_view>& segments) {
  if (level == levels.size()) {
    ValuePtr cur = m;
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
      cur = cur->Find(segments[i]);
      if (!cur || !cur->IsMap()) return nullptr;
    }
    ValuePtr v = cur->Find(segments.back());
    return v && !v->IsNull() ? v : nullptr;
  }
  const std::string& mine = levels[level];
  // A level value of "*" goes straight to the wildcard step below; searching it here too would
  // walk the same branch twice.
  if (mine != "*") {
    if (ValuePtr branch = m->Find(mine); branch && branch->IsMap()) {
      if (ValuePtr found = SearchLevel(branch, level + 1, levels, segments)) return found;
    }
  }
  if (ValuePtr any = m->Find("*"); any && any->IsMap()) return SearchLevel(any, level + 1, levels, segments);
  return nullptr;
}

// The holder is allocated once and never freed, so code still running during static destruction at
// exit can load it.
std::atomic<std::shared_ptr<CXConfig>>& Global() {
  static auto* g = new std::atomic<std::shared_ptr<CXConfig>>();
  return *g;
}

}  // namespace

LevelValues LevelValuesFromEnv() {
  LevelValues levels;
  for (size_t i = 0; i < levels.size(); ++i) {
    const char* v = std::getenv(kLevelVars[i]);
    levels[i] = v == nullptr ? "*" : AsciiLower(v);
  }
  return levels;
}

// Rebuilds maps and lists but shares scalar nodes with the input. {a: null, b: {c: null}} becomes
// {b: {}}: a map emptied by pruning stays as an empty map.
ValuePtr PruneNulls(const ValuePtr& v) {
  if (v->IsMap()) {
    Value::Map out;
    for (const auto& [k, child] : v->AsMap()) {
      if (child->IsNull()) continue;
      out.emplace(k, PruneNulls(child));
    }
    return Value::MakeMap(std::move(out));
  }
  if (v->IsList()) {
    Value::List out;
    out.reserve(v->AsList().size());
    // Nulls in a list are kept, since dropping one would shift the items after it.
    for (const auto& child : v->AsList()) out.push_back(PruneNulls(child));
    return Value::MakeList(std::move(out));
  }
  return v;
}

// ---- ConfigReader -----------------------------------------------------------------------------

cx_common::Result<ValuePtr> ConfigReader::Load(const std::string& path) {
  std::string ext = AsciiLower(fs::path(path).extension().string());
  if (ext != ".yaml" && ext != ".yml") {
    return cx_common::Fail("Unsupported Config Type \"" + (ext.empty() ? ext : ext.substr(1)) + "\"");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return cx_common::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return cx_common::Fail("read " + path + ": " + std::strerror(errno));
  auto tree = ParseYaml(text.str(), {.lowerCaseKeys = true});
  if (!tree) return cx_common::Fail(cx_common::Error::Wrap("While parsing config", tree.error()));
  // A file caught half-written or emptied parses to nothing useful: refuse it, so that a reload
  // keeps the values in force.
  if (!(*tree)->IsMap()) return cx_common::Fail("While parsing config: the file holds no map of settings");
  return tree;
}

cx_common::Result<std::shared_ptr<ConfigReader>> ConfigReader::Read(const std::string& path) {
  auto tree = Load(path);
  if (!tree) return cx_common::Fail(tree.error());
  std::shared_ptr<ConfigReader> r(new ConfigReader(path));
  r->tree_.store(*tree);
  return r;
}

ConfigReader::~ConfigReader() { StopWatching(); }

void ConfigReader::StopWatching() {
  // The watcher is moved out under the lock but destroyed after its release: destruction waits for
  // a running reload, and a change callback that calls Watching() needs the same mutex.
  std::unique_ptr<FileWatcher> w;
  {
    std::lock_guard lock(watchMu_);
    w = std::move(watcher_);
  }
  w.reset();
}

cx_common::Status ConfigReader::Watch(std::function<void(const ChangeEvent&)> onChange) {
  // The callback holds a bare `this`; the destructor ends the watch before path_ and tree_ go
  // away.
  auto w = FileWatcher::Start(path_, [this, onChange = std::move(onChange)](const ChangeEvent& ev) {
    auto tree = Load(path_);
    if (tree) {
      tree_.store(*tree);
    } else {
      std::fprintf(stderr, "config: reload of %s failed, keeping the values in force: %s\n", path_.c_str(),
                   tree.error().Text().c_str());
    }
    if (onChange) onChange(ev);
  });
  if (!w) return cx_common::Fail(w.error());
  std::lock_guard lock(watchMu_);
  watcher_ = std::move(*w);
  return cx_common::Ok();
}

bool ConfigReader::Watching() const {
  std::lock_guard lock(watchMu_);
  return watcher_ && watcher_->Watching();
}

// ---- ConfigView and CXConfig ------------------------------------------------------------------

ValuePtr ConfigView::Get(std::string_view key) const {
  if (key.empty() || !root_) return nullptr;
  // The segments are views into this lowered copy, so it must live until the search returns.
  // "Section.A" splits into "section" and "a".
  std::string lower = AsciiLower(key);
  std::vector<std::string_view> segments;
  std::string_view rest = lower;
  for (;;) {
    size_t dot = rest.find('.');
    segments.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return SearchLevel(root_, 0, levels_, segments);
}

CXConfig::CXConfig(LevelValues env, std::shared_ptr<ConfigReader> reader)
    : env_(std::move(env)), vp_(std::move(reader)) {
  configValues_.store(PruneNulls(vp_->AllSettings()));
}

// The reader may outlive this object (GetViper hands it out), so its watch, which calls back
// into this object, ends here.
CXConfig::~CXConfig() { vp_->StopWatching(); }

namespace {

// The depth of the shallowest map holding "applicationname" (0: the top of the file), or -1.
int NameDepth(const ValuePtr& v, int depth) {
  // Maps at depths 0 to 8 are examined and deeper ones are not, which bounds the recursion.
  if (!v || !v->IsMap() || depth > 8) return -1;
  if (v->Find("applicationname")) return depth;
  int best = -1;
  for (const auto& [k, child] : v->AsMap()) {
    int d = NameDepth(child, depth + 1);
    if (d >= 0 && (best < 0 || d < best)) best = d;
  }
  return best;
}

// Says why a loaded file has no application name for this process: the most common mistake of
// a new user is a file of plain settings without the four levels above them.
std::string ExplainMissingName(const ValuePtr& root, const LevelValues& env) {
  static const std::string kLayout =
      "settings sit below four levels naming the realm, the domain, the region and the zone, \"*\" standing for any "
      "value, for example \"*\": {\"*\": {\"*\": {\"*\": {applicationName: myservice}}}}";
  int depth = NameDepth(root, 0);
  if (depth < 0) return "The file names no applicationName; " + kLayout + ".";
  // A shallowest name at a depth other than 4 points to a wrong layout. At depth 4 the layout
  // fits, so the last message lists the level values that were tried.
  if (depth != 4) {
    return "applicationName is " + std::to_string(depth) + (depth == 1 ? " level" : " levels") +
           " down in the file, but " + kLayout + ".";
  }
  return "No branch this process reaches holds applicationName: it looks for realm \"" + env[0] + "\", domain \"" +
         env[1] + "\", region \"" + env[2] + "\" and zone \"" + env[3] +
         "\" (REALM, DOMAIN, REGION and AZ in lower case, \"*\" when unset), or \"*\", at each level.";
}

}  // namespace

cx_common::Result<std::shared_ptr<CXConfig>> CXConfig::New(const std::string& fullPath) {
  return New(fullPath, LevelValuesFromEnv());
}

cx_common::Result<std::shared_ptr<CXConfig>> CXConfig::New(const std::string& fullPath, LevelValues levels) {
  if (fullPath.empty()) {
    cx_common::DiagError(kEmptyPath);
    return cx_common::Fail(kEmptyPath);
  }
  auto reader = ConfigReader::Read(fullPath);
  if (!reader) {
    cx_common::DiagError("Failed to load cx_conf from path: " + fullPath + ".");
    return cx_common::Fail(reader.error());
  }
  std::shared_ptr<CXConfig> c(new CXConfig(std::move(levels), std::move(*reader)));
  // The name is required only here; a later reload without it is still accepted.
  if (!c->Get("applicationName")) {
    std::string msg = "Failed to initialize cx_conf with path:" + fullPath + ".";
    cx_common::DiagError(msg);
    return cx_common::Fail(msg + " " + ExplainMissingName(c->vp_->AllSettings(), c->env_));
  }
  // A shared pointer in the callback would form a cycle through the reader and its watcher and
  // keep the object alive for good. The raw one suffices because ~CXConfig ends the watch.
  CXConfig* raw = c.get();
  if (auto st = c->vp_->Watch([raw](const ChangeEvent& ev) { raw->ChangeHandler(ev); }); !st) {
    // Values are in force even when the file cannot be watched; only reloads are lost.
    std::fprintf(stderr, "config: cannot watch %s: %s\n", fullPath.c_str(), st.error().Text().c_str());
  }
  return c;
}

void CXConfig::ChangeHandler(const ChangeEvent& event) {
  // Stored before the callback runs, so a Get made there sees the new values. After a failed
  // reload this rebuilds the tree already in force.
  configValues_.store(PruneNulls(vp_->AllSettings()));
  std::function<void(const ChangeEvent&)> cb;
  {
    // Copied under the lock and called outside it, so a callback may call SetChangeCallback
    // without deadlock.
    std::lock_guard lock(callbackMu_);
    cb = configChangeCallback_;
  }
  if (cb) cb(event);
}

void CXConfig::SetChangeCallback(std::function<void(const ChangeEvent&)> callback) {
  std::lock_guard lock(callbackMu_);
  configChangeCallback_ = std::move(callback);
}

// Each call loads the tree in force at that moment, so two calls can straddle a reload; take one
// Snapshot for values that belong together.
ValuePtr CXConfig::Get(std::string_view key) const { return Snapshot().Get(key); }

ConfigView CXConfig::Snapshot() const { return ConfigView(configValues_.load(), env_); }

// ---- process configuration --------------------------------------------------------------------

cx_common::Status InitConfigCX(const std::string& rootPath) {
  // Without this check an empty root would become the relative path configs/cx_config.yaml under
  // the working directory.
  if (rootPath.empty()) {
    cx_common::DiagError(kEmptyPath);
    return cx_common::Fail(kEmptyPath);
  }
  return InitConfigCXWithFullPath((fs::path(rootPath) / "configs" / "cx_config.yaml").string());
}

cx_common::Status InitConfigCXWithFullPath(const std::string& fullPath) {
  auto c = CXConfig::New(fullPath);
  if (!c) {
    Global().store(nullptr);
    return cx_common::Fail(c.error());
  }
  Global().store(std::move(*c));
  return cx_common::Ok();
}

void SetGlobalConfig(std::shared_ptr<CXConfig> config) { Global().store(std::move(config)); }

std::shared_ptr<CXConfig> GlobalConfig() { return Global().load(); }

ValuePtr Get(std::string_view key) {
  // The local shared pointer keeps the configuration alive through the lookup even if another
  // thread replaces it.
  auto c = Global().load();
  return c ? c->Get(key) : nullptr;
}

std::shared_ptr<ConfigReader> GetViper() {
  auto c = Global().load();
  return c ? c->Reader() : nullptr;
}

}  // namespace cx_config
