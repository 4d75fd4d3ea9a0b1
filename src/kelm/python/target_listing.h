// The target listings of KelmClient (list_targets, get_targets): the
// request the module builds itself, and the Python-side target records made
// from the node's wire targets. Plain C++; the methods are in
// target_methods.cc.
//
// Request: the status filter is "claimable" when claimable is true (a given
// status is then ignored), else the given status, else "open"; epoch and
// page size only when given; never a page token, so every call asks for the
// first page; the read mask is the given text or kDefaultTargetReadMask,
// split at every ",", each piece trimmed of Unicode white space, empty
// pieces kept as empty paths.
//
// Records: absent wire fields take defaults (empty text, empty list, 0);
// ids are put in id form, never validated; fill_epoch and
// winning_model_owner are dropped; amounts stay shannons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/rpc/proto/system_state.pb.h"

namespace kelm::python {

// The mask of both methods when none is given: ten paths, 116 characters.
inline constexpr std::string_view kDefaultTargetReadMask =
    "id,status,generation_epoch,reward_pool,embedding,model_ids,distance_threshold,submitter,winning_model_id,"
    "bond_amount";

struct TargetQuery {
  std::optional<std::string> status;
  bool claimable = false;
  std::optional<uint64_t> epoch;
  std::optional<uint32_t> limit;
  std::optional<std::string> read_mask;  // list_targets only
};

rpc::proto::ListTargetsRequest target_listing_request(const TargetQuery& query);

// A text longer than one character that starts with "0x" stays as it is;
// any other gets "0x" in front ("abc" -> "0xabc", "0" -> "0x0", "" -> "0x",
// "0Xab" -> "0x0Xab").
std::string target_id_form(std::string_view text);

struct TargetObj {
  std::string id;
  std::string status;
  std::vector<float> embedding;
  std::vector<std::string> model_ids;
  float distance_threshold = 0;
  uint64_t reward_pool = 0;
  uint64_t generation_epoch = 0;
  uint64_t bond_amount = 0;
  std::optional<std::string> submitter;
  std::optional<std::string> winning_model_id;

  static constexpr auto describe() {
    using T = TargetObj;
    return base::record("TargetObj", base::field("id", &T::id), base::field("status", &T::status),
                        base::field("embedding", &T::embedding), base::field("model_ids", &T::model_ids),
                        base::field("distance_threshold", &T::distance_threshold),
                        base::field("reward_pool", &T::reward_pool),
                        base::field("generation_epoch", &T::generation_epoch),
                        base::field("bond_amount", &T::bond_amount), base::field("submitter", &T::submitter),
                        base::field("winning_model_id", &T::winning_model_id));
  }
  friend bool operator==(const TargetObj&, const TargetObj&) = default;
};

struct TargetPageObj {
  std::vector<TargetObj> targets;
  // Absent without a token; the empty text for one that is not UTF-8.
  std::optional<std::string> next_page_token;

  static constexpr auto describe() {
    return base::record("TargetPageObj", base::field("targets", &TargetPageObj::targets),
                        base::field("next_page_token", &TargetPageObj::next_page_token));
  }
  friend bool operator==(const TargetPageObj&, const TargetPageObj&) = default;
};

TargetObj proto_target_to_obj(const rpc::proto::Target& target);
TargetPageObj target_page(const rpc::proto::ListTargetsResponse& response);

}  // namespace kelm::python
