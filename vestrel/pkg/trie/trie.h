// A path tree: stored paths of texts (rule and location paths) and prefix matches against them.
// A node marks with End that a stored path ends there; "short-cut" operations treat a stored
// path as covering every longer path below it.
//
// Not synchronised: owners build a tree before they share it, or guard it themselves.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vestrel::trie {

class Tree {
 public:
  std::string Value;  // this node's path element (unused on the root)
  bool End = false;   // a stored path ends here
  std::map<std::string, std::unique_ptr<Tree>> Children;

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // Stores the path exactly: the nodes on the way stop being ends, the last one becomes an end
  // and loses everything below it. An empty path changes nothing.
  void AddPathExact(const std::vector<std::string>& path);
  // Stores the path unless a stored path is a prefix of it; longer paths below it are dropped.
  // An empty path makes the root an end. True when stored.
  bool AddPathShortCut(const std::vector<std::string>& path);
  // Drops every path and stores this one.
  void ClearAndAddPath(const std::vector<std::string>& path);
  // True when a stored path is a prefix of `path` (an empty path never matches).
  bool MatchPathShortCut(const std::vector<std::string>& path) const;
  // "[a[b],c]" for the paths a/b and c: children in ascending byte order, "" without children.
  std::string String() const;
  std::unique_ptr<Tree> Copy() const;

 private:
  Tree* Child(const std::string& text);
};

}  // namespace vestrel::trie
