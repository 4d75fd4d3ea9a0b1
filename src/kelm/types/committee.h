// The validator committee of an epoch: its members (`Authority`) and their
// voting rights, as the node reports them.
//
// `Committee::create` is the only way to build one and checks the voting
// rights first; since they come from a node, a violation is an error value.
// A committee is a plain value, built once and never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelm/base/record.h"
#include "kelm/types/authority_keys.h"
#include "kelm/types/multiaddr.h"

namespace kelm::types {

// A committee member.
struct Authority {
  uint64_t stake = 0;
  Multiaddr address;
  std::string hostname;
  ProtocolPublicKey protocol_key;
  NetworkPublicKey network_key;
  Bls12381PublicKey authority_key;  // its compressed form is the member's name

  static constexpr auto describe() {
    return base::record(
        "Authority", base::field("stake", &Authority::stake), base::field("address", &Authority::address),
        base::field("hostname", &Authority::hostname), base::field("protocol_key", &Authority::protocol_key),
        base::field("network_key", &Authority::network_key), base::field("authority_key", &Authority::authority_key));
  }
  friend bool operator==(const Authority&, const Authority&) = default;
};

enum class CommitteeErrorKind {
  kNoVotingRights,         // the voting-rights map is empty
  kNoNonZeroVotingRight,   // every voting power is 0
  kWrongTotalVotingPower,  // the powers do not total exactly 10000 (or overflow 64 bits)
  kInvalidMemberKey,       // a member name is not a BLS12-381 public key
};

struct CommitteeError {
  CommitteeErrorKind kind;
  std::string message;
  friend bool operator==(const CommitteeError&, const CommitteeError&) = default;
};

class Committee {
 public:
  // The voting powers of a valid committee total exactly this.
  static constexpr uint64_t kTotalVotingPower = 10000;

  using VotingRights = std::map<AuthorityPublicKeyBytes, uint64_t>;
  using Authorities = std::map<AuthorityPublicKeyBytes, Authority>;

  // Checks, in order, and fails on the first violated rule:
  //   the voting rights are not empty          "committee has no voting rights"
  //   some voting power is not zero            "committee has no non-zero voting right"
  //   the powers total exactly 10000, summed   "committee voting power totals {n}, not 10000"
  //   without wrap-around                      "committee voting power overflows 64 bits"
  //   every name parses as a BLS12-381 key     "invalid committee member key {k#...}: {error}"
  // `authorities` is kept unchanged and not compared with the voting rights.
  static std::expected<Committee, CommitteeError> create(uint64_t epoch, VotingRights voting_rights,
                                                         Authorities authorities);

  uint64_t epoch() const { return epoch_; }
  // Every member with its voting power, in ascending order of name.
  const std::vector<std::pair<AuthorityPublicKeyBytes, uint64_t>>& voting_rights() const { return voting_rights_; }
  const std::map<AuthorityPublicKeyBytes, Bls12381PublicKey>& expanded_keys() const { return expanded_keys_; }
  // Each member's position in voting_rights(), from 0.
  const std::map<AuthorityPublicKeyBytes, uint64_t>& index_map() const { return index_map_; }
  const Authorities& authorities() const { return authorities_; }

  static constexpr auto describe() {
    return base::record(
        "Committee", base::field("epoch", &Committee::epoch_), base::field("voting_rights", &Committee::voting_rights_),
        base::field("expanded_keys", &Committee::expanded_keys_), base::field("index_map", &Committee::index_map_),
        base::field("authorities", &Committee::authorities_));
  }
  friend bool operator==(const Committee&, const Committee&) = default;

 private:
  Committee() = default;

  uint64_t epoch_ = 0;
  std::vector<std::pair<AuthorityPublicKeyBytes, uint64_t>> voting_rights_;
  std::map<AuthorityPublicKeyBytes, Bls12381PublicKey> expanded_keys_;
  std::map<AuthorityPublicKeyBytes, uint64_t> index_map_;
  Authorities authorities_;
};

}  // namespace kelm::types
