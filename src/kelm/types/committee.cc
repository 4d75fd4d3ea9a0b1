/*
 * Validates a node-reported committee and builds its lookup tables: the voting rights are copied
 * into a name-ordered list and checked for emptiness, a non-zero power and an exact total, then
 * each name is parsed into a BLS12-381 key and its list position is recorded as its index.
 */
#include "kelm/types/committee.h"

#include <algorithm>

namespace kelm::types {

std::expected<Committee, CommitteeError> Committee::create(uint64_t epoch, VotingRights voting_rights,
                                                           Authorities authorities) {
  std::vector<std::pair<AuthorityPublicKeyBytes, uint64_t>> rights(voting_rights.begin(), voting_rights.end());
  // This check must come first, because all_of is true on an empty range and would otherwise
  // report the no-non-zero error.
  if (rights.empty())
    return std::unexpected(CommitteeError{CommitteeErrorKind::kNoVotingRights, "committee has no voting rights"});
  if (std::all_of(rights.begin(), rights.end(), [](const auto& r) { return r.second == 0; })) {
    return std::unexpected(
        CommitteeError{CommitteeErrorKind::kNoNonZeroVotingRight, "committee has no non-zero voting right"});
  }
  // The map is ordered by name already; the sort states the invariant.
  std::stable_sort(rights.begin(), rights.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  uint64_t total = 0;
  for (const auto& [name, power] : rights) {
    // Sums while detecting wrap-around. For example, 6000 and 4000 reach 10000 and pass, while
    // 5000 and 4000 fail below with "totals 9000".
    if (__builtin_add_overflow(total, power, &total)) {
      return std::unexpected(
          CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower, "committee voting power overflows 64 bits"});
    }
  }
  if (total != kTotalVotingPower) {
    return std::unexpected(CommitteeError{CommitteeErrorKind::kWrongTotalVotingPower,
                                          "committee voting power totals " + std::to_string(total) + ", not 10000"});
  }

  Committee committee;
  for (size_t index = 0; index < rights.size(); ++index) {
    const AuthorityPublicKeyBytes& name = rights[index].first;
    auto key = Bls12381PublicKey::from_bytes(name.bytes());
    if (!key) {
      return std::unexpected(
          CommitteeError{CommitteeErrorKind::kInvalidMemberKey,
                         "invalid committee member key " + name.to_string() + ": " + key.error().message});
    }
    committee.expanded_keys_.emplace(name, *key);
    committee.index_map_.emplace(name, index);
  }
  committee.epoch_ = epoch;
  // The list is moved only after the loop, because each name above is a reference into rights.
  committee.voting_rights_ = std::move(rights);
  committee.authorities_ = std::move(authorities);
  return committee;
}

}  // namespace kelm::types
