// The target listing request and the conversion of wire targets.
#include <gtest/gtest.h>

#include "kelm/python/target_listing.h"

namespace kelm::python {
namespace {

using Paths = std::vector<std::string>;

// The mask paths expected when a query gives no read mask, in request order.
const Paths kDefaultPaths = {"id",        "status",   "generation_epoch", "reward_pool",      "embedding",
                             "model_ids", "distance_threshold", "submitter", "winning_model_id", "bond_amount"};

TEST(TargetListing, Request) {
  // The ten default paths joined by single commas: 107 characters of names plus 9 commas make 116.
  EXPECT_EQ(kDefaultTargetReadMask.size(), 116u);
  struct Case {
    TargetQuery query;
    std::optional<std::string> status;
    Paths paths;
  };
  // Builds a query from the three inputs the cases vary; epoch and limit stay unset.
  const auto query = [](std::optional<std::string> status, bool claimable, std::optional<std::string> mask) {
    TargetQuery q;
    q.status = std::move(status);
    q.claimable = claimable;
    q.read_mask = std::move(mask);
    return q;
  };
  // A set claimable flag replaces any status with "claimable"; otherwise the status passes through
  // unchecked, defaulting to "open". A given mask is split on every comma, each piece is trimmed,
  // and empty pieces stay.
  const Case cases[] = {
      {query(std::nullopt, false, std::nullopt), "open", kDefaultPaths},
      {query("filled", false, std::nullopt), "filled", kDefaultPaths},
      {query("anything at all", false, std::nullopt), "anything at all", kDefaultPaths},
      {query("filled", true, std::nullopt), "claimable", kDefaultPaths},
      {query(std::nullopt, true, std::nullopt), "claimable", kDefaultPaths},
      {query(std::nullopt, false, " id , status "), "open", {"id", "status"}},
      {query(std::nullopt, false, "id,,status,"), "open", {"id", "", "status", ""}},
      {query(std::nullopt, false, ""), "open", {""}},
      // Unicode white space goes (no-break space, ideographic space, line
      // separator); other characters stay.
      {query(std::nullopt, false, "\u00a0id\u3000,\u2028st atus\t\n"), "open", {"id", "st atus"}},
      {query(std::nullopt, false, "\u00e9,\u200bx"), "open", {"\u00e9", "\u200bx"}},
  };
  for (const auto& c : cases) {
    const auto request = target_listing_request(c.query);
    EXPECT_EQ(request.status, c.status);
    // A mask is always sent, so dereferencing it below is sound only after this check.
    ASSERT_TRUE(request.read_mask.has_value());
    EXPECT_EQ(request.read_mask->paths, c.paths) << c.query.read_mask.value_or("(default)");
    // Paging fields are only set when the query asks for them.
    EXPECT_EQ(request.epoch, std::nullopt);
    EXPECT_EQ(request.page_size, std::nullopt);
    EXPECT_EQ(request.page_token, std::nullopt);
  }

  TargetQuery paged;
  // Zero is a real epoch and must reach the request rather than count as unset.
  paged.epoch = 0;
  // The largest 32-bit value, which must reach page_size without change.
  paged.limit = 4294967295u;
  const auto request = target_listing_request(paged);
  EXPECT_EQ(request.epoch, 0u);
  EXPECT_EQ(request.page_size, 4294967295u);
  EXPECT_EQ(request.page_token, std::nullopt);
}

TEST(TargetListing, IdForm) {
  // Only a leading lowercase "0x" counts as a prefix ("0Xab" gains another). The rest is never
  // checked for hex digits.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "0xabc"}, {"0xabc", "0xabc"}, {"0x", "0x"},  {"0", "0x0"},
      {"", "0x"},       {"0Xab", "0x0Xab"}, {"x0", "0xx0"}, {"0xnot hex", "0xnot hex"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(target_id_form(in), out) << in;
}

TEST(TargetListing, Targets) {
  rpc::proto::Target full;
  full.id = "abc";
  full.embedding = {0.5f, -1.0f};
  full.model_ids = {"0x1", "2"};
  full.distance_threshold = 0.25f;
  full.reward_pool = 7;
  full.generation_epoch = 3;
  full.status = "filled";
  full.fill_epoch = 4;
  // Odd-length hex still only gains the prefix, as "0x00ff" below shows.
  full.submitter = "00ff";
  full.winning_model_id = "0x9";
  // Not carried into the object, like fill_epoch.
  full.winning_model_owner = "dropped";
  full.bond_amount = 11;

  TargetObj expected;
  expected.id = "0xabc";
  expected.status = "filled";
  expected.embedding = {0.5f, -1.0f};
  // Each model id gets the same prefix rule as the target id.
  expected.model_ids = {"0x1", "0x2"};
  expected.distance_threshold = 0.25f;
  expected.reward_pool = 7;
  expected.generation_epoch = 3;
  expected.bond_amount = 11;
  expected.submitter = "0x00ff";
  expected.winning_model_id = "0x9";
  EXPECT_EQ(proto_target_to_obj(full), expected);

  // Absent fields take their defaults; an absent id stays empty, while an
  // empty one gets the prefix.
  EXPECT_EQ(proto_target_to_obj(rpc::proto::Target{}), TargetObj{});
  rpc::proto::Target empty_id;
  empty_id.id = "";
  // A present but empty id still gets the prefix, while an absent one stays empty.
  EXPECT_EQ(proto_target_to_obj(empty_id).id, "0x");
}

TEST(TargetListing, Pages) {
  rpc::proto::ListTargetsResponse response;
  // With no targets and no token, the page equals a default page.
  EXPECT_EQ(target_page(response), TargetPageObj{});

  response.targets.resize(2);
  response.targets[0].id = "1";
  response.targets[1].id = "2";
  // The token bytes become the page's text token.
  response.next_page_token = std::vector<uint8_t>{'n', 'e', 'x', 't'};
  auto page = target_page(response);
  ASSERT_EQ(page.targets.size(), 2u);
  EXPECT_EQ(page.targets[1].id, "0x2");
  EXPECT_EQ(page.next_page_token, "next");

  // These bytes are not valid UTF-8, so the token comes back empty rather than failing the page.
  response.next_page_token = std::vector<uint8_t>{'a', 0xff};
  EXPECT_EQ(target_page(response).next_page_token, "");
  response.next_page_token = std::vector<uint8_t>{};
  EXPECT_EQ(target_page(response).next_page_token, "");
}

}  // namespace
}  // namespace kelm::python
