// The pieces of the retrying transaction executor that do not talk to the
// node: the gas-coin choice, the lock-conflict test, the locked-coin id in
// an error text, and the attempt loop. KelmClient::sign_and_execute_with_retry
// (client.h) runs the loop with its node steps.
//
// The loop, for attempts 0 to kMaxRetries (four at most):
//   1. build the transaction data with the current exclusion set; a failure
//      (the coin listing failed, or no coin is left) ends the call at once,
//      whatever its text;
//   2. sign and execute; success ends the call with the effects;
//   3. a failure whose display text contains neither "already locked" nor
//      "ObjectLockConflict" (case-sensitive, anywhere), or that of attempt
//      3, ends the call with that error;
//   4. otherwise the coin named after "Object (0x" is excluded and the
//      warning "Gas coin {id} is locked, excluding and retrying {label}
//      (attempt {n}/3)" goes out under target "sdk"; with no readable id the
//      set stays as it is and the warning is "Lock conflict on {label},
//      retrying with fresh coins (attempt {n}/3)"; n is the attempt number
//      plus 1. The next attempt starts at once, with no delay.
// The exclusion set belongs to one call and is never shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kelm/rpc/proto/state_service.pb.h"
#include "kelm/sdk/error.h"
#include "kelm/types/address.h"
#include "kelm/types/effects.h"
#include "kelm/types/object.h"
#include "kelm/types/transaction.h"

namespace kelm::sdk {

// Attempts are numbered 0 to kMaxRetries.
inline constexpr uint64_t kMaxRetries = 3;
// How long each attempt waits for a checkpoint that lists its transaction.
inline constexpr std::chrono::seconds kCheckpointWait{30};
// The coins per page of the gas-coin listing.
inline constexpr uint32_t kGasCoinPageSize = 100;

// Coins found locked during one call.
using ExcludedCoins = std::set<types::ObjectID>;

// The listing of `owner`'s coins: owner as 64 lowercase hex digits without
// "0x", 100 per page, object type "Coin", no page token, no read mask (the
// stream's default applies).
rpc::proto::ListOwnedObjectsRequest gas_coin_listing_request(const types::KelmAddress& owner);

// The largest coin not excluded, over objects seen one at a time. An object
// that does not read as a coin counts as balance 0; of equal balances the
// first one seen stays.
class GasCoinChoice {
 public:
  explicit GasCoinChoice(const ExcludedCoins& excluded) : excluded_(excluded) {}

  void consider(const types::Object& object);
  const std::optional<types::ObjectRef>& best() const { return best_; }

 private:
  const ExcludedCoins& excluded_;
  std::optional<types::ObjectRef> best_;
  uint64_t best_balance_ = 0;
};

// "No available gas coin for address {64 hex digits} (excluded {n} locked
// coins)", the text of Error::Data when no coin is left.
std::string no_gas_coin_text(const types::KelmAddress& owner, size_t excluded);

// Version V1 {kind, sender, gas_payment: [gas]}.
types::TransactionData transaction_data_with_gas(types::TransactionKind kind, const types::KelmAddress& sender,
                                                 types::ObjectRef gas);

// True when a failure's display text shows an object-lock conflict.
bool is_lock_conflict(std::string_view text);

// The id after the first "Object (0x", read from its "0x" up to the next
// ',' with ObjectID::from_hex_literal; none without such a comma or when
// that text does not parse.
std::optional<types::ObjectID> parse_locked_object_id(std::string_view text);

// The two steps of one attempt, as the loop sees them.
struct AttemptSteps {
  // Lists the coins afresh and builds the data around the best one.
  std::function<asio::awaitable<std::expected<types::TransactionData, Error>>(const ExcludedCoins&)> build;
  // Signs, executes and waits for the checkpoint.
  std::function<asio::awaitable<std::expected<types::TransactionEffects, Error>>(types::TransactionData)>
      sign_and_execute;
};

// Runs the loop of the file comment; `label` appears only in the warnings.
asio::awaitable<std::expected<types::TransactionEffects, Error>> run_attempts(AttemptSteps steps, std::string label);

}  // namespace kelm::sdk
