// Field masks: read masks for node requests, and the field selection that
// every conversion of a chain value into a wire message goes through.
//
// A read mask's text form is paths separated by ",", each path components
// separated by "." ("transactions.digest,sequence_number"); from_str turns
// it into a google.protobuf.FieldMask without checking anything.
//
// A FieldMaskTree answers "is this field wanted?". The conversions to the
// wire (transaction_to_wire.h) create a default message and ask `contains`
// once per wire field, by its plain name, writing the field only on true.
// They always use the match-all tree, which contains every non-empty path.
// The empty path is never contained, not even by match-all.
//
// Values only; no shared state. Never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kelm/rpc/proto/google/protobuf/field_mask.pb.h"

namespace kelm::rpc::convert {

namespace field_mask_tree {

// One path component's children; a node without children ends a stored
// path.
struct Node {
  std::map<std::string, Node, std::less<>> children;
};

}  // namespace field_mask_tree

class FieldMaskTree {
 public:
  // The tree that contains nothing.
  FieldMaskTree() = default;

  // Empty root, match-all flag set: contains every non-empty path.
  static FieldMaskTree match_all();

  // A tree holding `paths` (each split at "."). A path below one already
  // held adds nothing; a path above ones already held replaces them.
  static FieldMaskTree from_paths(const proto::google::protobuf::FieldMask& mask);

  // False for the empty path; true for anything else in a match-all tree.
  // Otherwise walks the components ("a..b" has three, the middle empty)
  // from the root: below a stored path's end it is true, a component that
  // is not a child is false, and a path that runs out is true (a prefix of a
  // stored path is contained). So with "a.b" stored: "a", "a.b", "a.b.c"
  // and "a.b." are contained; "a.", "a.c" and "b" are not.
  bool contains(std::string_view path) const;

 private:
  field_mask_tree::Node root_;
  bool match_all_ = false;
};

struct FieldMaskUtil {
  // Splits at every ","; keeps each non-empty piece byte for byte, in order
  // (no trimming: "a, b" gives "a" and " b"); drops empty pieces, so "" and
  // ",," give no paths.
  static proto::google::protobuf::FieldMask from_str(std::string_view text);
};

}  // namespace kelm::rpc::convert
