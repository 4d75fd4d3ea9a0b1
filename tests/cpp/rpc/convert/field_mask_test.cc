// Read masks from their text form, and which paths a field-mask tree holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelm/rpc/convert/field_mask.h"

namespace kelm::rpc::convert {
namespace {

using Paths = std::vector<std::string>;

proto::google::protobuf::FieldMask mask(Paths paths) {
  proto::google::protobuf::FieldMask m;
  m.paths = std::move(paths);
  return m;
}

TEST(FieldMaskUtilTest, FromStrKeepsNonEmptyPiecesByteForByte) {
  struct Case {
    std::string text;
    Paths paths;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {",,", {}},
      {"digest", {"digest"}},
      {",a,,b,", {"a", "b"}},
      {"a, b", {"a", " b"}},  // no trimming
      {"transactions.digest,sequence_number", {"transactions.digest", "sequence_number"}},
      {"A.b..c", {"A.b..c"}},  // components are not checked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldMaskUtil::from_str(c.text).paths, c.paths) << '"' << c.text << '"';
  }
}

TEST(FieldMaskTreeTest, Contains) {
  const FieldMaskTree empty;
  const FieldMaskTree all = FieldMaskTree::match_all();
  const FieldMaskTree ab = FieldMaskTree::from_paths(mask({"a.b"}));
  struct Case {
    const FieldMaskTree* tree;
    std::string path;
    bool contained;
  };
  const std::vector<Case> cases = {
      {&all, "", false},  // not even match-all holds the empty path
      {&all, "anything.at.all", true},
      {&all, ".", true},
      {&empty, "a", false},
      {&empty, "", false},
      {&ab, "a", true},  // a prefix of a stored path
      {&ab, "a.b", true},
      {&ab, "a.b.c", true},  // below a stored path
      {&ab, "a.b.", true},   // "b" has no children: the empty component lies below it
      {&ab, "a.", false},    // the empty component is not a child of "a"
      {&ab, "a.c", false},
      {&ab, "b", false},
      {&ab, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tree->contains(c.path), c.contained) << '"' << c.path << '"';
  }
}

TEST(FieldMaskTreeTest, FromPathsKeepsTheShortestCoveringPath) {
  // A path below one already held adds nothing; one above replaces the
  // longer ones; the order of the paths does not matter.
  for (const Paths& paths : {Paths{"a", "a.b"}, Paths{"a.b", "a"}, Paths{"a.b", "a.c", "a"}}) {
    const FieldMaskTree tree = FieldMaskTree::from_paths(mask(paths));
    EXPECT_TRUE(tree.contains("a.z")) << paths.size();
    EXPECT_TRUE(tree.contains("a.b.c"));
    EXPECT_FALSE(tree.contains("b"));
  }
  const FieldMaskTree two = FieldMaskTree::from_paths(mask({"x.y", "x.z", ""}));
  EXPECT_TRUE(two.contains("x.y"));
  EXPECT_TRUE(two.contains("x.z"));
  EXPECT_FALSE(two.contains("x.w"));
  EXPECT_TRUE(two.contains("x"));
}

}  // namespace
}  // namespace kelm::rpc::convert
