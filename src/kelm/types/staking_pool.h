// StakingPool: the stake behind a validator or a model, with its exchange
// rates between KELM and pool tokens, one per epoch. Amounts are in
// shannons; the client carries them and computes nothing from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "kelm/base/record.h"
#include "kelm/types/address.h"

namespace kelm::types {

struct PoolTokenExchangeRate {
  uint64_t kelm_amount = 0;
  uint64_t pool_token_amount = 0;

  static constexpr auto describe() {
    return base::record("PoolTokenExchangeRate", base::field("kelm_amount", &PoolTokenExchangeRate::kelm_amount),
                        base::field("pool_token_amount", &PoolTokenExchangeRate::pool_token_amount));
  }
  friend bool operator==(const PoolTokenExchangeRate&, const PoolTokenExchangeRate&) = default;
};

struct StakingPool {
  ObjectID id;
  std::optional<uint64_t> activation_epoch;
  std::optional<uint64_t> deactivation_epoch;
  uint64_t kelm_balance = 0;
  uint64_t rewards_pool = 0;
  uint64_t pool_token_balance = 0;
  // Keyed by epoch; rendered with integer keys in ascending order.
  std::map<uint64_t, PoolTokenExchangeRate> exchange_rates;
  uint64_t pending_stake = 0;
  uint64_t pending_total_kelm_withdraw = 0;
  uint64_t pending_pool_token_withdraw = 0;

  static constexpr auto describe() {
    using P = StakingPool;
    return base::record(
        "StakingPool", base::field("id", &P::id), base::field("activation_epoch", &P::activation_epoch),
        base::field("deactivation_epoch", &P::deactivation_epoch), base::field("kelm_balance", &P::kelm_balance),
        base::field("rewards_pool", &P::rewards_pool), base::field("pool_token_balance", &P::pool_token_balance),
        base::field("exchange_rates", &P::exchange_rates), base::field("pending_stake", &P::pending_stake),
        base::field("pending_total_kelm_withdraw", &P::pending_total_kelm_withdraw),
        base::field("pending_pool_token_withdraw", &P::pending_pool_token_withdraw));
  }
  friend bool operator==(const StakingPool&, const StakingPool&) = default;
};

}  // namespace kelm::types
