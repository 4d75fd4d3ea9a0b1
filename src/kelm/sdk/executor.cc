/*
 * Builds what the retrying executor needs without touching the node: the gas-coin listing request,
 * a running choice of the best coin, the transaction data around it, and run_attempts, which
 * alternates build and sign-and-execute and feeds each lock conflict's coin id back into the
 * exclusion set that the next build sees.
 */
#include "kelm/sdk/executor.h"

#include <fmt/format.h>

#include <utility>

#include "kelm/base/log.h"

namespace kelm::sdk {

rpc::proto::ListOwnedObjectsRequest gas_coin_listing_request(const types::KelmAddress& owner) {
  rpc::proto::ListOwnedObjectsRequest request;
  request.owner = owner.to_hex();
  request.page_size = kGasCoinPageSize;
  request.object_type = std::string(types::ObjectType{types::ObjectType::Coin{}}.name());
  return request;
}

void GasCoinChoice::consider(const types::Object& object) {
  types::ObjectRef ref = object->compute_object_reference();
  // Excluded coins are dropped before their balance is read, so a locked coin is never chosen,
  // however large it is.
  if (excluded_.contains(std::get<types::ObjectID>(ref))) return;
  const uint64_t balance = object->as_coin().value_or(0);
  // The best_ test lets a first coin of balance 0 be chosen, where 0 <= 0 would otherwise skip it;
  // the strict comparison keeps the earlier of two equal balances.
  if (best_ && balance <= best_balance_) return;
  best_ = std::move(ref);
  best_balance_ = balance;
}

std::string no_gas_coin_text(const types::KelmAddress& owner, size_t excluded) {
  return fmt::format("No available gas coin for address {} (excluded {} locked coins)", owner.to_hex(), excluded);
}

types::TransactionData transaction_data_with_gas(types::TransactionKind kind, const types::KelmAddress& sender,
                                                 types::ObjectRef gas) {
  types::TransactionDataV1 v1;
  v1.kind = std::move(kind);
  v1.sender = sender;
  v1.gas_payment.push_back(std::move(gas));
  return types::TransactionData(std::move(v1));
}

bool is_lock_conflict(std::string_view text) {
  return text.find("already locked") != std::string_view::npos ||
         text.find("ObjectLockConflict") != std::string_view::npos;
}

std::optional<types::ObjectID> parse_locked_object_id(std::string_view text) {
  constexpr std::string_view kMarker = "Object (0x";
  const size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  // Only "Object (" is skipped, so the slice keeps its "0x"; for "Object (0xab, v)" it is "0xab".
  const size_t start = marker + std::string_view("Object (").size();  // at the "0x"
  const size_t comma = text.find(',', start);
  if (comma == std::string_view::npos) return std::nullopt;
  auto id = types::ObjectID::from_hex_literal(text.substr(start, comma - start));
  if (!id) return std::nullopt;
  return *id;
}

asio::awaitable<std::expected<types::TransactionEffects, Error>> run_attempts(AttemptSteps steps, std::string label) {
  ExcludedCoins excluded;
  // No bound is needed here: every path returns by attempt kMaxRetries, so at most kMaxRetries + 1
  // attempts run.
  for (uint64_t attempt = 0;; ++attempt) {
    auto data = co_await steps.build(excluded);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto effects = co_await steps.sign_and_execute(std::move(*data));
    if (effects) co_return std::move(*effects);

    // The conflict test reads the display text, so it matches whichever Error variant carries the
    // conflict.
    const std::string text = effects.error().to_string();
    if (!is_lock_conflict(text) || attempt == kMaxRetries) co_return std::unexpected(std::move(effects.error()));
    if (auto locked = parse_locked_object_id(text)) {
      base::log::warn("sdk", "Gas coin {} is locked, excluding and retrying {} (attempt {}/{})", locked->to_string(),
                      label, attempt + 1, kMaxRetries);
      excluded.insert(*locked);
    } else {
      base::log::warn("sdk", "Lock conflict on {}, retrying with fresh coins (attempt {}/{})", label, attempt + 1,
                      kMaxRetries);
    }
  }
}

}  // namespace kelm::sdk
