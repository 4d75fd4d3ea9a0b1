/*
 * Defines the transaction methods as a static table. Each row holds the method name, its docstring
 * with a text signature, the parameters with their argument forms, the parsing steps, a fetch
 * kind, a number and a builder. Parsing works on slots indexed by parameter position.
 * parse_arguments runs the row's steps in order and writes each step's result back into its slot.
 * Some steps also rewrite a second slot, turning raw byte arguments into commitments. build_kind
 * then calls the row's builder, which moves the finished values out of fixed slot indices together
 * with the fetched inputs. The forms, steps and builder of a row must therefore agree on every
 * slot's type, and any mismatch stops through an invariant failure.
 */
#include "kelm/python/transaction_table.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "kelm/base/invariant.h"
#include "kelm/bcs/bcs.h"
#include "kelm/python/parsers.h"
#include "kelm/sdk/weight_crypto.h"
#include "kelm/url/url.h"

namespace kelm::python {
namespace {

namespace k = types::kind;
using types::ByteString;
using types::KelmAddress;
using types::ObjectID;
using types::TransactionKind;

// --- slots -------------------------------------------------------------------

template <class T>
T& slot_as(Slot& slot) {
  // Type mismatches are treated as programming errors in the table, not as user errors, so they
  // fail an invariant.
  T* value = std::get_if<T>(&slot);
  base::expect_invariant(value != nullptr, "a transaction argument slot holds another type than its row says");
  return *value;
}

template <class T>
T take(Slot& slot) {
  // Moves the value out of the slot, so each slot is meant to be taken at most once per build.
  return std::move(slot_as<T>(slot));
}

template <class T>
std::optional<T> take_optional(Slot& slot) {
  // An empty slot is an omitted optional argument.
  if (std::holds_alternative<std::monostate>(slot)) return std::nullopt;
  return take<T>(slot);
}

// --- parsing -------------------------------------------------------------------

// A float as Python writes it: "-1.0", "nan", "-inf", "-2.5e-05".
std::string float_text(double value) {
  // NaN is handled first so that a negative NaN also prints as plain "nan".
  if (std::isnan(value)) return "nan";
  std::string text = fmt::format("{}", value);
  // fmt's shortest form drops the fraction of whole numbers: -1.0 formats as "-1", has none of
  // '.', 'e', 'n' or 'i', and becomes "-1.0". "-2.5e-05" keeps its 'e' and "-inf" its 'i', so they
  // stay as they are.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

Result<uint64_t> shannons_of(std::string_view name, double kelm) {
  // The NaN test comes first because every comparison with NaN is false, so kelm < 0 alone would
  // let NaN through.
  if (std::isnan(kelm) || kelm < 0) {
    // For example, stake_amount=-1.0 gives "stake_amount must not be negative or NaN, got -1.0".
    return std::unexpected(
        Failure::value_error(fmt::format("{} must not be negative or NaN, got {}", name, float_text(kelm))));
  }
  return kelm_to_shannons(kelm);
}

Result<ObjectID> parse_object_id(std::string_view text) {
  auto id = ObjectID::from_str(text);
  // An unparseable id becomes a ValueError carrying the parser's message.
  if (!id) return std::unexpected(Failure::value_error(id.error().message()));
  return *id;
}

// Each item in order; the first failure ends the list.
template <class Out, class In, class Parse>
Result<std::vector<Out>> parse_each(const std::vector<In>& items, Parse parse) {
  std::vector<Out> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto parsed = parse(i, items[i]);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    out.push_back(std::move(*parsed));
  }
  return out;
}

Result<protocol_config::KelmTensor> vector_tensor(const std::vector<float>& values) {
  // Builds a one-dimensional tensor whose shape is just the value count, for example {3} for three
  // losses.
  auto tensor = protocol_config::KelmTensor::create(values, {values.size()});
  if (!tensor) return std::unexpected(Failure::value_error(tensor.error().message));
  return std::move(*tensor);
}

// Returns the new value for step.slot and leaves the write to parse_arguments. The two manifest
// steps also rewrite slots[step.other] directly.
Result<Slot> run_step(const TransactionMethod& method, const ParseStep& step, Slots& slots) {
  Slot& slot = slots[step.slot];
  switch (step.step) {
    case Step::kAddress:
      return parse_address(slot_as<std::string>(slot));
    case Step::kObjectId:
      return parse_object_id(slot_as<std::string>(slot));
    case Step::kAmount:
      // An omitted optional amount stays empty rather than becoming zero.
      if (std::holds_alternative<std::monostate>(slot)) return Slot{};
      return shannons_of(method.params.items[step.slot].name, slot_as<double>(slot));
    case Step::kAddressList:
      return parse_each<KelmAddress>(slot_as<std::vector<std::string>>(slot),
                                     [](size_t, const std::string& text) { return parse_address(text); });
    case Step::kObjectIdList:
      return parse_each<ObjectID>(slot_as<std::vector<std::string>>(slot),
                                  [](size_t, const std::string& text) { return parse_object_id(text); });
    case Step::kAmountList:
      return parse_each<uint64_t>(slot_as<std::vector<double>>(slot), [](size_t i, double kelm) {
        // For amounts [0.25, -1.0] the second item fails with "amounts[1] must not be negative or
        // NaN, got -1.0", and the list is discarded.
        return shannons_of(fmt::format("amounts[{}]", i), kelm);
      });
    case Step::kDecryptionKey: {
      auto key = parse_base58_32("decryption-key", slot_as<std::string>(slot));
      if (!key) return std::unexpected(std::move(key.error()));
      return types::DecryptionKey(*key);
    }
    case Step::kEmbedding:
      return parse_embedding_vec(slot_as<std::vector<float>>(slot));
    case Step::kWeightsManifest: {
      // step.other holds the borrowed weights bytes. The commitment is taken over the raw bytes,
      // and the manifest records the URL text, the digest in base58 and the byte count.
      const auto weights = slot_as<std::span<const uint8_t>>(slots[step.other]);
      const base::Hash32 digest = sdk::commitment(weights);
      auto manifest = build_manifest(slot_as<std::string>(slot), types::base58_text(digest), weights.size());
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      // Replaces the borrowed span with its commitment, which the builder reads from this slot;
      // this must happen after the digest and size are read.
      slots[step.other] = types::ModelWeightsCommitment(digest);
      return std::move(*manifest);
    }
    case Step::kEmbeddingCommitment: {
      // The commitment covers the BCS encoding of the parsed embedding tensor, not the raw float
      // list.
      auto tensor = parse_embedding_vec(slot_as<std::vector<float>>(slot));
      if (!tensor) return std::unexpected(std::move(tensor.error()));
      auto bytes = bcs::to_bcs_bytes(*tensor);
      if (!bytes) return std::unexpected(Failure::value_error("BCS encode embedding: " + bytes.error().message));
      return types::EmbeddingCommitment(sdk::commitment(*bytes));
    }
    case Step::kKeyCommitment: {
      // The key is validated as 32 base58-decoded bytes, and only its commitment is kept, not the
      // key itself.
      auto key = parse_base58_32("decryption-key", slot_as<std::string>(slot));
      if (!key) return std::unexpected(std::move(key.error()));
      return types::DecryptionKeyCommitment(sdk::commitment(*key));
    }
    case Step::kDataManifest: {
      // step.other holds the borrowed data bytes; the manifest's checksum and size both come from
      // them.
      const auto data = slot_as<std::span<const uint8_t>>(slots[step.other]);
      const std::string checksum_text = sdk::commitment_base58(data);
      auto url = url::parse(slot_as<std::string>(slot));
      if (!url) return std::unexpected(Failure::value_error("Invalid URL: " + url.error().description));
      // Decodes what commitment_base58 just wrote, so it cannot fail.
      auto checksum = parse_base58_32("data-checksum", checksum_text);
      if (!checksum) return std::unexpected(std::move(checksum.error()));
      types::SubmissionManifest manifest{types::Manifest(types::ManifestV1{
          .url = types::ManifestUrl(std::move(*url)),
          .metadata = types::Metadata(types::MetadataV1{.checksum = types::Checksum(*checksum), .size = data.size()}),
      })};
      // The builder never reads the data slot, so it is cleared, and no borrowed span survives
      // parsing.
      slots[step.other] = std::monostate{};
      return manifest;
    }
    case Step::kLossTensor:
      // The loss goes straight into a one-dimensional tensor, without the embedding parser.
      return vector_tensor(slot_as<std::vector<float>>(slot));
  }
  // Reached only if a step value lies outside the enumerators handled above.
  base::invariant_failure("unknown parsing step");
}

// --- the kinds ---------------------------------------------------------------------

TransactionKind kind(auto value) { return TransactionKind{std::move(value)}; }

types::ObjectRef take_coin(Fetched& fetched) {
  // Rows whose builder calls this must use a fetch that supplies a coin; the coin is returned by
  // copy.
  base::expect_invariant(fetched.coin.has_value(), "a kind needs a coin that was not fetched");
  return *fetched.coin;
}

// Kinds whose one field is an id or an address taken from slot 1.
template <class Kind, class Field>
TransactionKind build_single(Slots& slots, Fetched&) {
  return kind(Kind{take<Field>(slots[1])});
}

TransactionKind build_commit_model(Slots& s, Fetched& f) {
  // signer, weights_url, encrypted_weights, decryption_key, embedding, commission_rate, stake_amount
  const auto stake = take_optional<uint64_t>(s[6]);
  base::expect_invariant(stake.has_value() || f.min_stake.has_value(), "commit_model without any stake");
  return kind(k::CommitModel{types::CommitModelArgs{
      .manifest = take<types::Manifest>(s[1]),
      .weights_commitment = take<types::ModelWeightsCommitment>(s[2]),
      .architecture_version = f.architecture_version,
      .embedding_commitment = take<types::EmbeddingCommitment>(s[4]),
      .decryption_key_commitment = take<types::DecryptionKeyCommitment>(s[3]),
      .stake_amount = stake ? *stake : *f.min_stake,
      .commission_rate = take<uint64_t>(s[5]),
  }});
}

// signer, model_id, decryption_key, embedding
template <class Kind, class Args>
TransactionKind build_reveal(Slots& s, Fetched&) {
  // Slot 3 holds the tensor made by the kEmbedding step, and slot 2 the parsed decryption key.
  return kind(Kind{Args{.model_id = take<ObjectID>(s[1]),
                        .decryption_key = take<types::DecryptionKey>(s[2]),
                        .embedding = take<protocol_config::KelmTensor>(s[3])}});
}

// Slot 3 holds the manifest built from the data URL and data bytes; slot 2 was emptied by that
// step and is not read.
TransactionKind build_submit_data(Slots& s, Fetched& f) {
  // signer, target_id, data, data_url, model_id, embedding, distance_score, loss_score
  return kind(k::SubmitData{types::SubmitDataArgs{
      .target_id = take<ObjectID>(s[1]),
      .data_manifest = take<types::SubmissionManifest>(s[3]),
      .model_id = take<ObjectID>(s[4]),
      .embedding = take<protocol_config::KelmTensor>(s[5]),
      .distance_score = protocol_config::KelmTensor::scalar(take<float>(s[6])),
      .loss_score = take<protocol_config::KelmTensor>(s[7]),
      .bond_coin = take_coin(f),
  }});
}

TransactionKind build_claim_rewards(Slots& s, Fetched&) {
  return kind(k::ClaimRewards{types::ClaimRewardsArgs{.target_id = take<ObjectID>(s[1])}});
}

TransactionKind build_transfer_coin(Slots& s, Fetched& f) {
  // The amount is already in shannons, converted by the kAmount step on slot 2.
  return kind(k::TransferCoin{.coin = take_coin(f), .amount = take<uint64_t>(s[2]), .recipient = take<KelmAddress>(s[1])});
}

TransactionKind build_transfer_objects(Slots& s, Fetched& f) {
  // The fetched references are moved in, in the order the fetch produced them.
  return kind(k::TransferObjects{.objects = std::move(f.refs), .recipient = take<KelmAddress>(s[1])});
}

TransactionKind build_pay_coins(Slots& s, Fetched& f) {
  // Pays every recipient from the single fetched coin; recipients and amounts are matched by
  // position.
  return kind(k::PayCoins{.coins = {take_coin(f)},
                          .amounts = take<std::vector<uint64_t>>(s[2]),
                          .recipients = take<std::vector<KelmAddress>>(s[1])});
}

TransactionKind build_add_stake(Slots& s, Fetched& f) {
  return kind(
      k::AddStake{.address = take<KelmAddress>(s[1]), .coin_ref = take_coin(f), .amount = take_optional<uint64_t>(s[2])});
}

TransactionKind build_withdraw_stake(Slots&, Fetched& f) {
  // The fetched list must hold exactly the one staked object reference.
  base::expect_invariant(f.refs.size() == 1, "withdraw_stake needs exactly one fetched reference");
  return kind(k::WithdrawStake{.staked_kelm = f.refs.front()});
}

TransactionKind build_add_stake_to_model(Slots& s, Fetched& f) {
  return kind(k::AddStakeToModel{
      .model_id = take<ObjectID>(s[1]), .coin_ref = take_coin(f), .amount = take_optional<uint64_t>(s[2])});
}

// Same slots as commit_model shifted by the model id, with no stake and no architecture version.
TransactionKind build_commit_model_update(Slots& s, Fetched&) {
  // signer, model_id, weights_url, encrypted_weights, decryption_key, embedding
  return kind(k::CommitModelUpdate{types::CommitModelUpdateArgs{
      .model_id = take<ObjectID>(s[1]),
      .manifest = take<types::Manifest>(s[2]),
      .weights_commitment = take<types::ModelWeightsCommitment>(s[3]),
      .embedding_commitment = take<types::EmbeddingCommitment>(s[5]),
      .decryption_key_commitment = take<types::DecryptionKeyCommitment>(s[4]),
  }});
}

TransactionKind build_set_model_commission_rate(Slots& s, Fetched&) {
  // The rate is the unsigned integer from extraction, since the row has no parsing step for slot
  // 2.
  return kind(k::SetModelCommissionRate{.model_id = take<ObjectID>(s[1]), .new_rate = take<uint64_t>(s[2])});
}

// The row has no parsing steps, so each byte string is used exactly as copied at extraction.
TransactionKind build_add_validator(Slots& s, Fetched&) {
  // signer, then the eight byte strings in the record's order
  return kind(k::AddValidator{types::AddValidatorArgs{
      .pubkey_bytes = take<ByteString>(s[1]),
      .network_pubkey_bytes = take<ByteString>(s[2]),
      .worker_pubkey_bytes = take<ByteString>(s[3]),
      .proof_of_possession = take<ByteString>(s[4]),
      .net_address = take<ByteString>(s[5]),
      .p2p_address = take<ByteString>(s[6]),
      .primary_address = take<ByteString>(s[7]),
      .proxy_address = take<ByteString>(s[8]),
  }});
}

TransactionKind build_remove_validator(Slots& s, Fetched&) {
  return kind(k::RemoveValidator{types::RemoveValidatorArgs{.pubkey_bytes = take<ByteString>(s[1])}});
}

// Each argument the caller omitted stays empty and is passed on as nullopt.
TransactionKind build_update_validator_metadata(Slots& s, Fetched&) {
  // signer, then the eight optional byte strings in the record's order
  return kind(k::UpdateValidatorMetadata{types::UpdateValidatorMetadataArgs{
      .next_epoch_network_address = take_optional<ByteString>(s[1]),
      .next_epoch_p2p_address = take_optional<ByteString>(s[2]),
      .next_epoch_primary_address = take_optional<ByteString>(s[3]),
      .next_epoch_proxy_address = take_optional<ByteString>(s[4]),
      .next_epoch_protocol_pubkey = take_optional<ByteString>(s[5]),
      .next_epoch_worker_pubkey = take_optional<ByteString>(s[6]),
      .next_epoch_network_pubkey = take_optional<ByteString>(s[7]),
      .next_epoch_proof_of_possession = take_optional<ByteString>(s[8]),
  }});
}

TransactionKind build_set_commission_rate(Slots& s, Fetched&) {
  // The rate comes straight from extraction, since the row has no parsing steps.
  return kind(k::SetCommissionRate{.new_rate = take<uint64_t>(s[1])});
}

// --- the table -------------------------------------------------------------------------

constexpr Param kSigner{"signer", Form::kSigner};

// Rows appear in the order of the class's method table. Each docstring begins with a "$self"
// signature line ended by "--" and a blank line. Each step is {step, slot} or {step, slot, other},
// and steps run in the listed order.
constexpr TransactionMethod kMethods[kTransactionMethodCount] = {
    {"commit_model",
     "commit_model($self, signer, weights_url, encrypted_weights, decryption_key, embedding, commission_rate, "
     "stake_amount=None)\n--\n\n"
     "Commit a model: computes manifest, commitments, signs, and executes.\n"
     "Returns the model_id as a hex string.\n"
     "`stake_amount` is in KELM (e.g. `5.0`). If omitted, uses the network's minimum model stake.",
     {kSigner,
      {"weights_url", Form::kText},
      {"encrypted_weights", Form::kBytesObject},
      {"decryption_key", Form::kText},
      {"embedding", Form::kFloat32List},
      {"commission_rate", Form::kRate},
      {"stake_amount", Form::kOptionalAmount}},
     {{Step::kWeightsManifest, 1, 2}, {Step::kEmbeddingCommitment, 4}, {Step::kKeyCommitment, 3}, {Step::kAmount, 6}},
     Fetch::kModelCommitInputs,
     6,
     build_commit_model},
    {"reveal_model",
     "reveal_model($self, signer, model_id, decryption_key, embedding)\n--\n\n"
     "Reveal a model: provides decryption key and embedding, signs, and executes.",
     {kSigner, {"model_id", Form::kText}, {"decryption_key", Form::kText}, {"embedding", Form::kFloat32List}},
     {{Step::kObjectId, 1}, {Step::kDecryptionKey, 2}, {Step::kEmbedding, 3}},
     Fetch::kNothing,
     0,
     build_reveal<k::RevealModel, types::RevealModelArgs>},
    {"submit_data",
     "submit_data($self, signer, target_id, data, data_url, model_id, embedding, distance_score, loss_score)\n--\n\n"
     "Submit data: computes commitment/checksum/size from data bytes,\n"
     "auto-selects a bond coin, signs, and executes.",
     {kSigner,
      {"target_id", Form::kText},
      {"data", Form::kBytesObject},
      {"data_url", Form::kText},
      {"model_id", Form::kText},
      {"embedding", Form::kFloat32List},
      {"distance_score", Form::kFloat32},
      {"loss_score", Form::kFloat32List}},
     {{Step::kObjectId, 1}, {Step::kObjectId, 4}, {Step::kDataManifest, 3, 2}, {Step::kEmbedding, 5},
      {Step::kLossTensor, 7}},
     Fetch::kBondCoin,
     0,
     build_submit_data},
    {"claim_rewards",
     "claim_rewards($self, signer, target_id)\n--\n\n"
     "Claim rewards: signs and executes a ClaimRewards transaction.",
     {kSigner, {"target_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_claim_rewards},
    {"transfer_coin",
     "transfer_coin($self, signer, recipient, amount)\n--\n\n"
     "Transfer KELM to a recipient. `amount` is in KELM (e.g. `0.5`).\n"
     "Auto-fetches a coin, signs, and executes.",
     {kSigner, {"recipient", Form::kText}, {"amount", Form::kAmount}},
     {{Step::kAddress, 1}, {Step::kAmount, 2}},
     Fetch::kLargestCoin,
     0,
     build_transfer_coin},
    {"transfer_objects",
     "transfer_objects($self, signer, recipient, object_ids)\n--\n\n"
     "Transfer objects to a recipient by their IDs. Auto-fetches refs, signs, and executes.",
     {kSigner, {"recipient", Form::kText}, {"object_ids", Form::kTextList}},
     {{Step::kAddress, 1}, {Step::kObjectIdList, 2}},
     Fetch::kObjectRefs,
     2,
     build_transfer_objects},
    {"pay_coins",
     "pay_coins($self, signer, recipients, amounts)\n--\n\n"
     "Pay KELM to multiple recipients. `amounts` are in KELM (e.g. `[0.25, 0.25]`).\n"
     "Auto-fetches coins, signs, and executes.",
     {kSigner, {"recipients", Form::kTextList}, {"amounts", Form::kAmountList}},
     {{Step::kAddressList, 1}, {Step::kAmountList, 2}},
     Fetch::kLargestCoin,
     0,
     build_pay_coins},
    {"add_stake",
     "add_stake($self, signer, validator, amount=None)\n--\n\n"
     "Add stake to a validator. `amount` is in KELM (e.g. `1.0`).\n"
     "If omitted, stakes the entire coin. Auto-fetches a coin, signs, and executes.",
     {kSigner, {"validator", Form::kText}, {"amount", Form::kOptionalAmount}},
     {{Step::kAddress, 1}, {Step::kAmount, 2}},
     Fetch::kLargestCoin,
     0,
     build_add_stake},
    {"withdraw_stake",
     "withdraw_stake($self, signer, staked_kelm_id)\n--\n\n"
     "Withdraw stake. Accepts a staked object ID string, auto-fetches the ref, signs, and executes.",
     {kSigner, {"staked_kelm_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kObjectRef,
     1,
     build_withdraw_stake},
    {"add_stake_to_model",
     "add_stake_to_model($self, signer, model_id, amount=None)\n--\n\n"
     "Add stake to a model. `amount` is in KELM (e.g. `5.0`).\n"
     "If omitted, stakes the entire coin. Auto-fetches a coin, signs, and executes.",
     {kSigner, {"model_id", Form::kText}, {"amount", Form::kOptionalAmount}},
     {{Step::kObjectId, 1}, {Step::kAmount, 2}},
     Fetch::kLargestCoin,
     0,
     build_add_stake_to_model},
    {"commit_model_update",
     "commit_model_update($self, signer, model_id, weights_url, encrypted_weights, decryption_key, embedding)\n--\n\n"
     "Commit a model update: computes manifest and commitments, signs, and executes.",
     {kSigner,
      {"model_id", Form::kText},
      {"weights_url", Form::kText},
      {"encrypted_weights", Form::kBytesObject},
      {"decryption_key", Form::kText},
      {"embedding", Form::kFloat32List}},
     {{Step::kObjectId, 1}, {Step::kWeightsManifest, 2, 3}, {Step::kEmbeddingCommitment, 5}, {Step::kKeyCommitment, 4}},
     Fetch::kNothing,
     0,
     build_commit_model_update},
    {"reveal_model_update",
     "reveal_model_update($self, signer, model_id, decryption_key, embedding)\n--\n\n"
     "Reveal a model update: provides decryption key and embedding, signs, and executes.",
     {kSigner, {"model_id", Form::kText}, {"decryption_key", Form::kText}, {"embedding", Form::kFloat32List}},
     {{Step::kObjectId, 1}, {Step::kDecryptionKey, 2}, {Step::kEmbedding, 3}},
     Fetch::kNothing,
     0,
     build_reveal<k::RevealModelUpdate, types::RevealModelUpdateArgs>},
    {"deactivate_model",
     "deactivate_model($self, signer, model_id)\n--\n\nDeactivate a model: signs and executes.",
     {kSigner, {"model_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_single<k::DeactivateModel, ObjectID>},
    {"set_model_commission_rate",
     "set_model_commission_rate($self, signer, model_id, new_rate)\n--\n\n"
     "Set a model's commission rate: signs and executes.",
     {kSigner, {"model_id", Form::kText}, {"new_rate", Form::kRate}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_set_model_commission_rate},
    {"report_model",
     "report_model($self, signer, model_id)\n--\n\nReport a model: signs and executes.",
     {kSigner, {"model_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_single<k::ReportModel, ObjectID>},
    {"undo_report_model",
     "undo_report_model($self, signer, model_id)\n--\n\nUndo a model report: signs and executes.",
     {kSigner, {"model_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_single<k::UndoReportModel, ObjectID>},
    {"report_submission",
     "report_submission($self, signer, target_id)\n--\n\nReport a submission: signs and executes.",
     {kSigner, {"target_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_single<k::ReportSubmission, ObjectID>},
    {"undo_report_submission",
     "undo_report_submission($self, signer, target_id)\n--\n\nUndo a submission report: signs and executes.",
     {kSigner, {"target_id", Form::kText}},
     {{Step::kObjectId, 1}},
     Fetch::kNothing,
     0,
     build_single<k::UndoReportSubmission, ObjectID>},
    {"add_validator",
     "add_validator($self, signer, pubkey_bytes, network_pubkey_bytes, worker_pubkey_bytes, proof_of_possession, "
     "net_address, p2p_address, primary_address, proxy_address)\n--\n\n"
     "Add a validator: signs and executes.",
     {kSigner,
      {"pubkey_bytes", Form::kByteString},
      {"network_pubkey_bytes", Form::kByteString},
      {"worker_pubkey_bytes", Form::kByteString},
      {"proof_of_possession", Form::kByteString},
      {"net_address", Form::kByteString},
      {"p2p_address", Form::kByteString},
      {"primary_address", Form::kByteString},
      {"proxy_address", Form::kByteString}},
     {},
     Fetch::kNothing,
     0,
     build_add_validator},
    {"remove_validator",
     "remove_validator($self, signer, pubkey_bytes)\n--\n\nRemove a validator: signs and executes.",
     {kSigner, {"pubkey_bytes", Form::kByteString}},
     {},
     Fetch::kNothing,
     0,
     build_remove_validator},
    {"update_validator_metadata",
     "update_validator_metadata($self, signer, next_epoch_network_address=None, next_epoch_p2p_address=None, "
     "next_epoch_primary_address=None, next_epoch_proxy_address=None, next_epoch_protocol_pubkey=None, "
     "next_epoch_worker_pubkey=None, next_epoch_network_pubkey=None, next_epoch_proof_of_possession=None)\n--\n\n"
     "Update validator metadata: signs and executes.",
     {kSigner,
      {"next_epoch_network_address", Form::kOptionalByteString},
      {"next_epoch_p2p_address", Form::kOptionalByteString},
      {"next_epoch_primary_address", Form::kOptionalByteString},
      {"next_epoch_proxy_address", Form::kOptionalByteString},
      {"next_epoch_protocol_pubkey", Form::kOptionalByteString},
      {"next_epoch_worker_pubkey", Form::kOptionalByteString},
      {"next_epoch_network_pubkey", Form::kOptionalByteString},
      {"next_epoch_proof_of_possession", Form::kOptionalByteString}},
     {},
     Fetch::kNothing,
     0,
     build_update_validator_metadata},
    {"set_validator_commission_rate",
     "set_validator_commission_rate($self, signer, new_rate)\n--\n\n"
     "Set validator commission rate: signs and executes.",
     {kSigner, {"new_rate", Form::kRate}},
     {},
     Fetch::kNothing,
     0,
     build_set_commission_rate},
    {"report_validator",
     "report_validator($self, signer, reportee)\n--\n\nReport a validator: signs and executes.",
     {kSigner, {"reportee", Form::kText}},
     {{Step::kAddress, 1}},
     Fetch::kNothing,
     0,
     build_single<k::ReportValidator, KelmAddress>},
    {"undo_report_validator",
     "undo_report_validator($self, signer, reportee)\n--\n\nUndo a validator report: signs and executes.",
     {kSigner, {"reportee", Form::kText}},
     {{Step::kAddress, 1}},
     Fetch::kNothing,
     0,
     build_single<k::UndoReportValidator, KelmAddress>},
};

}  // namespace

// Method entries find their row here by index.
std::span<const TransactionMethod, kTransactionMethodCount> transaction_methods() { return kMethods; }

Result<void> parse_arguments(const TransactionMethod& method, Slots& slots) {
  // The caller must size the slots to the row's parameter count, because step and builder indices
  // assume it.
  base::expect_invariant(slots.size() == method.params.count, "one slot per parameter");
  // The first failing step ends parsing; the partly rewritten slots are then dropped with the
  // failed call.
  for (const ParseStep& step : method.steps.view()) {
    auto parsed = run_step(method, step, slots);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    slots[step.slot] = std::move(*parsed);
  }
  // The slots move to a worker and outlive the Python call, so no span into a Python bytes object
  // may remain after the steps.
  for (const Slot& slot : slots) {
    base::expect_invariant(!std::holds_alternative<std::span<const uint8_t>>(slot),
                           "a borrowed argument outlives parsing");
  }
  return {};
}

types::TransactionKind build_kind(const TransactionMethod& method, Slots& slots, Fetched& fetched) {
  // The builder moves values out of the slots and fetched inputs, so neither should be read
  // afterwards.
  return method.build(slots, fetched);
}

}  // namespace kelm::python
