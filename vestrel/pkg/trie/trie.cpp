/*
 * Stores paths as nested maps, one path element a level, and answers prefix queries by walking
 * down from the root. Both add operations go through Child, mark the last node as an end and cut
 * off whatever was below it.
 */
#include "vestrel/pkg/trie/trie.h"

namespace vestrel::trie {

Tree* Tree::Child(const std::string& text) {
  // operator[] inserts a null pointer for a new text; it is filled at once, so the map keeps no
  // null child.
  std::unique_ptr<Tree>& c = Children[text];
  if (!c) {
    c = std::make_unique<Tree>();
    c->Value = text;
  }
  return c.get();
}

void Tree::AddPathExact(const std::vector<std::string>& path) {
  if (path.empty()) return;
  Tree* node = this;
  for (const std::string& text : path) {
    // With a stored, adding a/b clears the end on a, which leaves a/b alone.
    node->End = false;
    node = node->Child(text);
  }
  node->End = true;
  node->Children.clear();
}

bool Tree::AddPathShortCut(const std::vector<std::string>& path) {
  Tree* node = this;
  for (const std::string& text : path) {
    auto it = node->Children.find(text);
    // Nodes made during this walk are not ends, so a refused add has created nothing.
    if (it != node->Children.end() && it->second->End) return false;
    node = node->Child(text);
  }
  node->End = true;
  node->Children.clear();
  return true;
}

void Tree::ClearAndAddPath(const std::vector<std::string>& path) {
  Children.clear();
  End = false;
  (void)AddPathShortCut(path);  // nothing is stored any more, so the path always goes in
}

bool Tree::MatchPathShortCut(const std::vector<std::string>& path) const {
  const Tree* node = this;
  for (const std::string& text : path) {
    auto it = node->Children.find(text);
    if (it == node->Children.end()) return false;
    if (it->second->End) return true;
    node = it->second.get();
  }
  return false;
}

std::string Tree::String() const {
  if (Children.empty()) return {};
  std::string out = "[";
  bool first = true;
  for (const auto& [text, child] : Children) {
    if (!first) out += ",";
    first = false;
    out += child->Value;
    out += child->String();
  }
  out += "]";
  return out;
}

std::unique_ptr<Tree> Tree::Copy() const {
  auto copy = std::make_unique<Tree>();
  copy->Value = Value;
  copy->End = End;
  for (const auto& [text, child] : Children) copy->Children.emplace(text, child->Copy());
  return copy;
}

}  // namespace vestrel::trie
