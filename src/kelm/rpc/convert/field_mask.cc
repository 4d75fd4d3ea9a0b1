/*
 * Builds and queries FieldMaskTree path trees and turns comma-separated read-mask text into a
 * FieldMask. The split helper serves both: it cuts at "." for path components and at "," for mask
 * text.
 */
#include "kelm/rpc/convert/field_mask.h"

#include <vector>

namespace kelm::rpc::convert {
namespace {

// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  // Each separator closes one piece, and the text after the last separator is always pushed. So n
  // separators give n+1 pieces: "a..b" gives "a", "", "b", and "" gives one empty piece.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

FieldMaskTree FieldMaskTree::match_all() {
  FieldMaskTree tree;
  tree.match_all_ = true;
  return tree;
}

FieldMaskTree FieldMaskTree::from_paths(const proto::google::protobuf::FieldMask& mask) {
  FieldMaskTree tree;
  for (const std::string& path : mask.paths) {
    if (path.empty()) continue;
    field_mask_tree::Node* node = &tree.root_;
    bool covered = false;
    for (std::string_view component : split(path, '.')) {
      // try_emplace leaves an existing child untouched. If that child has no children, a shorter
      // stored path ends here and already holds this longer one.
      auto [child, added] = node->children.try_emplace(std::string(component));
      if (!added && child->second.children.empty()) {
        covered = true;  // an earlier path ends here and holds this one
        break;
      }
      node = &child->second;
    }
    // Clearing the new path's last node drops any longer paths stored beneath it: storing "a.b.c"
    // and then "a.b" leaves "a.b" as a leaf.
    if (!covered) node->children.clear();
  }
  return tree;
}

bool FieldMaskTree::contains(std::string_view path) const {
  if (path.empty()) return false;
  if (match_all_) return true;
  const field_mask_tree::Node* node = &root_;
  for (std::string_view component : split(path, '.')) {
    // A leaf below the root ends a stored path, so any longer query is contained. The root is
    // excluded, so an empty tree contains nothing.
    if (node != &root_ && node->children.empty()) return true;
    const auto child = node->children.find(component);
    if (child == node->children.end()) return false;
    node = &child->second;
  }
  return true;
}

proto::google::protobuf::FieldMask FieldMaskUtil::from_str(std::string_view text) {
  proto::google::protobuf::FieldMask mask;
  for (std::string_view piece : split(text, ',')) {
    if (!piece.empty()) mask.paths.emplace_back(piece);
  }
  return mask;
}

}  // namespace kelm::rpc::convert
