/*
 * Turns chain transactions, transaction kinds, objects and signatures into wire messages, writing
 * only the fields a FieldMaskTree selects. Each merge function wraps the tree in a Merge whose put
 * writes a wire field only when the tree holds its name. Nested helpers receive the same Merge, so
 * inner names such as "version" or "digest" are tested in the same tree as outer ones. Transaction
 * kinds are dispatched through std::visit to one member overload per kind. The public *_to_proto
 * functions run the merges under FieldMaskTree::match_all(), and the two transaction entry points
 * first call check_wire_convertible, which rejects a SubmitData whose distance_score is not a
 * scalar.
 */
#include "kelm/rpc/convert/transaction_to_wire.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelm::rpc::convert {
namespace {

namespace chain = ::kelm::types;
namespace kind = ::kelm::types::kind;
using Bytes = std::vector<uint8_t>;

// One merge: writes a wire field only when the tree holds its name.
class Merge {
 public:
  // Holds the tree by reference, so the tree must stay alive for as long as the Merge is used.
  explicit Merge(const FieldMaskTree& tree) : tree_(tree) {}
  const FieldMaskTree& tree() const { return tree_; }

  // `value` may be a callable, run only when the field is written.
  template <class Field, class Value>
  void put(std::string_view name, Field& field, Value&& value) const {
    // A name the tree lacks leaves the wire field as it was: merging into a filled message keeps
    // the old value there, and merging into a fresh one leaves the default.
    if (!tree_.contains(name)) return;
    // A callable runs only after the name check, so digests and nested messages can be deferred; a
    // plain value argument has already been built by the caller even when the field is then
    // skipped.
    if constexpr (std::is_invocable_v<Value>) {
      field = std::forward<Value>(value)();
    } else {
      field = std::forward<Value>(value);
    }
  }

  // An optional chain value: written only when present.
  template <class Field, class T>
  void put_present(std::string_view name, Field& field, const std::optional<T>& value) const {
    // An absent value leaves the wire field untouched even when the tree holds the name.
    if (value) put(name, field, *value);
  }

 private:
  const FieldMaskTree& tree_;
};

// A default message with `value` merged in under the match-all tree.
template <class Wire, class Chain, class MergeFn>
Wire merged(const Chain& value, MergeFn merge) {
  Wire wire;
  // Merges under match-all, so every field the merge function names is written into the fresh
  // message.
  merge(value, FieldMaskTree::match_all(), wire);
  return wire;
}

// Text and byte forms.
std::string address_form(const chain::KelmAddress& address) { return address.to_hex(); }
// ObjectID has two text forms here: address_form (to_hex) for the object_id fields of references
// and objects, and object_id_form (to_string) for model_id and target_id fields.
std::string address_form(const chain::ObjectID& id) { return id.to_hex(); }
std::string object_id_form(const chain::ObjectID& id) { return id.to_string(); }
template <class Digest>
std::string digest_form(const Digest& digest) {
  return digest.to_string();
}
template <class Value32>
Bytes bytes_of(const Value32& value) {
  // Copies the value's bytes into a fresh vector.
  return Bytes(value.bytes().begin(), value.bytes().end());
}

// ---------------------------------------------------------------------------
// Nested messages.

proto::ObjectReference reference(const chain::ObjectRef& ref, const Merge& m) {
  proto::ObjectReference wire;
  // ObjectRef is read as a tuple: element 0 is the id, 1 the version, 2 the digest; each name is
  // checked in the caller's tree.
  m.put("object_id", wire.object_id, address_form(std::get<0>(ref)));
  m.put("version", wire.version, std::get<1>(ref).value());
  m.put("digest", wire.digest, digest_form(std::get<2>(ref)));
  return wire;
}

std::vector<proto::ObjectReference> references(const std::vector<chain::ObjectRef>& refs, const Merge& m) {
  std::vector<proto::ObjectReference> wire;
  wire.reserve(refs.size());
  // Every reference uses the same Merge, so one mask applies to all of them.
  for (const chain::ObjectRef& ref : refs) wire.push_back(reference(ref, m));
  return wire;
}

proto::google::protobuf::Timestamp timestamp(uint64_t ms, const Merge& m) {
  proto::google::protobuf::Timestamp wire;
  m.put("seconds", wire.seconds, static_cast<int64_t>(ms / 1000));
  // Splits milliseconds into seconds and nanoseconds: 1'234'567 ms gives 1'234 s and 567'000'000
  // ns; the remainder stays below 1000, so nanos fits in int32.
  m.put("nanos", wire.nanos, static_cast<int32_t>(ms % 1000 * 1'000'000));
  return wire;
}

proto::Manifest manifest(const chain::Manifest& value, const Merge& m) {
  // Built inside out: metadata, then manifest_v1, then the outer message. Every name is checked in
  // the same tree, so when "metadata" is not held the built metadata is dropped, and when
  // "manifest_v1" is not held the outer message stays default.
  const chain::ManifestV1& v1 = value.v1();
  proto::MetadataV1 metadata_v1;
  m.put("checksum", metadata_v1.checksum, bytes_of(v1.metadata.v1().checksum));
  m.put("size", metadata_v1.size, v1.metadata.v1().size);
  proto::ManifestV1 manifest_v1;
  m.put("url", manifest_v1.url, std::string(v1.url.as_str()));
  m.put("metadata", manifest_v1.metadata, proto::Metadata{std::move(metadata_v1)});
  proto::Manifest wire;
  m.put("manifest_v1", wire.version, std::move(manifest_v1));
  return wire;
}

proto::Owner owner(const chain::Owner& value) {
  proto::Owner wire;
  // Owner ignores the mask and always writes kind: 1 with the address in hex form, 2 with the
  // initial shared version, 3 for any other alternative.
  if (const auto* address = std::get_if<chain::AddressOwner>(&value.value)) {
    wire.kind = 1;
    wire.address = address_form(address->address);
  } else if (const auto* shared = std::get_if<chain::SharedOwner>(&value.value)) {
    wire.kind = 2;
    wire.version = shared->initial_shared_version.value();
  } else {
    wire.kind = 3;
  }
  return wire;
}

void merge_add_validator(const chain::AddValidatorArgs& args, const FieldMaskTree& tree, proto::AddValidator& wire) {
  const Merge m(tree);
  // All eight fields are copied as they are, each under its own name.
  m.put("pubkey_bytes", wire.pubkey_bytes, args.pubkey_bytes);
  m.put("network_pubkey_bytes", wire.network_pubkey_bytes, args.network_pubkey_bytes);
  m.put("worker_pubkey_bytes", wire.worker_pubkey_bytes, args.worker_pubkey_bytes);
  m.put("net_address", wire.net_address, args.net_address);
  m.put("p2p_address", wire.p2p_address, args.p2p_address);
  m.put("primary_address", wire.primary_address, args.primary_address);
  m.put("proxy_address", wire.proxy_address, args.proxy_address);
  m.put("proof_of_possession", wire.proof_of_possession, args.proof_of_possession);
}

void merge_update_validator_metadata(const chain::UpdateValidatorMetadataArgs& args, const FieldMaskTree& tree,
                                     proto::UpdateValidatorMetadata& wire) {
  const Merge m(tree);
  // Absent next-epoch values stay absent on the wire; present ones are copied unchanged.
  m.put_present("next_epoch_network_address", wire.next_epoch_network_address, args.next_epoch_network_address);
  m.put_present("next_epoch_p2p_address", wire.next_epoch_p2p_address, args.next_epoch_p2p_address);
  m.put_present("next_epoch_primary_address", wire.next_epoch_primary_address, args.next_epoch_primary_address);
  m.put_present("next_epoch_proxy_address", wire.next_epoch_proxy_address, args.next_epoch_proxy_address);
  m.put_present("next_epoch_protocol_pubkey", wire.next_epoch_protocol_pubkey, args.next_epoch_protocol_pubkey);
  m.put_present("next_epoch_worker_pubkey", wire.next_epoch_worker_pubkey, args.next_epoch_worker_pubkey);
  m.put_present("next_epoch_network_pubkey", wire.next_epoch_network_pubkey, args.next_epoch_network_pubkey);
  m.put_present("next_epoch_proof_of_possession", wire.next_epoch_proof_of_possession,
                args.next_epoch_proof_of_possession);
}

// ---------------------------------------------------------------------------
// The wire member of each kind, in kind order.

proto::GenesisTransaction member(const kind::GenesisTransaction& k, const Merge& m) {
  proto::GenesisTransaction wire;
  m.put("objects", wire.objects, [&] {
    std::vector<proto::Object> objects(k.args.objects.size());
    // Each genesis object is merged under match-all, so a mask does not trim fields inside
    // objects; the whole list is built only when "objects" is held.
    for (size_t i = 0; i < objects.size(); ++i) merge_object(k.args.objects[i], FieldMaskTree::match_all(), objects[i]);
    return objects;
  });
  return wire;
}

// sub_dag_index and the two digests are not sent.
proto::ConsensusCommitPrologue member(const kind::ConsensusCommitPrologue& k, const Merge& m) {
  proto::ConsensusCommitPrologue wire;
  m.put("epoch", wire.epoch, k.args.epoch);
  m.put("round", wire.round, k.args.round);
  // The Timestamp is built before the name check, and its seconds and nanos names are tested in
  // the same tree.
  m.put("commit_timestamp", wire.commit_timestamp, timestamp(k.args.commit_timestamp_ms, m));
  return wire;
}

proto::ChangeEpoch member(const kind::ChangeEpoch& k, const Merge& m) {
  proto::ChangeEpoch wire;
  m.put("epoch", wire.epoch, k.args.epoch);
  m.put("epoch_start_timestamp", wire.epoch_start_timestamp, timestamp(k.args.epoch_start_timestamp_ms, m));
  // The protocol version is sent as its plain value.
  m.put("protocol_version", wire.protocol_version, k.args.protocol_version.value());
  m.put("fees", wire.fees, k.args.fees);
  m.put("epoch_randomness", wire.epoch_randomness, k.args.epoch_randomness);
  return wire;
}

proto::AddValidator member(const kind::AddValidator& k, const Merge& m) {
  proto::AddValidator wire;
  // Reuses the standalone merge with this Merge's tree, so the same mask governs both paths.
  merge_add_validator(k.args, m.tree(), wire);
  return wire;
}

proto::RemoveValidator member(const kind::RemoveValidator& k, const Merge& m) {
  proto::RemoveValidator wire;
  m.put("pubkey_bytes", wire.pubkey_bytes, k.args.pubkey_bytes);
  return wire;
}

// ReportValidator and UndoReportValidator: the reportee, in address form.
template <class Wire, class Kind>
Wire with_reportee(const Kind& k, const Merge& m) {
  // Both report kinds send the reportee in hex address form.
  Wire wire;
  m.put("reportee", wire.reportee, address_form(k.reportee));
  return wire;
}
proto::ReportValidator member(const kind::ReportValidator& k, const Merge& m) {
  return with_reportee<proto::ReportValidator>(k, m);
}
proto::UndoReportValidator member(const kind::UndoReportValidator& k, const Merge& m) {
  return with_reportee<proto::UndoReportValidator>(k, m);
}

proto::UpdateValidatorMetadata member(const kind::UpdateValidatorMetadata& k, const Merge& m) {
  proto::UpdateValidatorMetadata wire;
  merge_update_validator_metadata(k.args, m.tree(), wire);
  return wire;
}

proto::SetCommissionRate member(const kind::SetCommissionRate& k, const Merge& m) {
  proto::SetCommissionRate wire;
  m.put("new_rate", wire.new_rate, k.new_rate);
  return wire;
}

proto::TransferCoin member(const kind::TransferCoin& k, const Merge& m) {
  proto::TransferCoin wire;
  // The reference is built even when "coin" is not held; its own fields follow the same tree.
  m.put("coin", wire.coin, reference(k.coin, m));
  m.put_present("amount", wire.amount, k.amount);
  m.put("recipient", wire.recipient, address_form(k.recipient));
  return wire;
}

proto::PayCoins member(const kind::PayCoins& k, const Merge& m) {
  proto::PayCoins wire;
  m.put("coins", wire.coins, references(k.coins, m));
  // Absent amounts are written as an empty list when "amounts" is held, not left out.
  m.put("amounts", wire.amounts, k.amounts.value_or(std::vector<uint64_t>{}));
  // Recipients are converted to hex texts only when the field is written.
  m.put("recipients", wire.recipients, [&] {
    std::vector<std::string> recipients;
    for (const chain::KelmAddress& recipient : k.recipients) recipients.push_back(address_form(recipient));
    return recipients;
  });
  return wire;
}

proto::TransferObjects member(const kind::TransferObjects& k, const Merge& m) {
  proto::TransferObjects wire;
  m.put("objects", wire.objects, references(k.objects, m));
  m.put("recipient", wire.recipient, address_form(k.recipient));
  return wire;
}

proto::AddStake member(const kind::AddStake& k, const Merge& m) {
  proto::AddStake wire;
  m.put("address", wire.address, address_form(k.address));
  m.put("coin_ref", wire.coin_ref, reference(k.coin_ref, m));
  m.put_present("amount", wire.amount, k.amount);
  return wire;
}

proto::WithdrawStake member(const kind::WithdrawStake& k, const Merge& m) {
  proto::WithdrawStake wire;
  m.put("staked_kelm", wire.staked_kelm, reference(k.staked_kelm, m));
  return wire;
}

proto::CommitModel member(const kind::CommitModel& k, const Merge& m) {
  proto::CommitModel wire;
  m.put("manifest", wire.manifest, manifest(k.args.manifest, m));
  m.put("weights_commitment", wire.weights_commitment, bytes_of(k.args.weights_commitment));
  m.put("architecture_version", wire.architecture_version, k.args.architecture_version);
  m.put("embedding_commitment", wire.embedding_commitment, bytes_of(k.args.embedding_commitment));
  m.put("decryption_key_commitment", wire.decryption_key_commitment, bytes_of(k.args.decryption_key_commitment));
  m.put("stake_amount", wire.stake_amount, k.args.stake_amount);
  m.put("commission_rate", wire.commission_rate, k.args.commission_rate);
  return wire;
}

// RevealModel and RevealModelUpdate carry the same fields.
template <class Wire, class Args>
Wire reveal(const Args& args, const Merge& m) {
  Wire wire;
  // The model id uses object_id_form, unlike the object_id fields of references.
  m.put("model_id", wire.model_id, object_id_form(args.model_id));
  m.put("decryption_key", wire.decryption_key, bytes_of(args.decryption_key));
  // The embedding is sent as the flat vector from to_vec.
  m.put("embedding", wire.embedding, args.embedding.to_vec());
  return wire;
}

proto::RevealModel member(const kind::RevealModel& k, const Merge& m) { return reveal<proto::RevealModel>(k.args, m); }

proto::CommitModelUpdate member(const kind::CommitModelUpdate& k, const Merge& m) {
  proto::CommitModelUpdate wire;
  m.put("model_id", wire.model_id, object_id_form(k.args.model_id));
  m.put("manifest", wire.manifest, manifest(k.args.manifest, m));
  m.put("weights_commitment", wire.weights_commitment, bytes_of(k.args.weights_commitment));
  m.put("embedding_commitment", wire.embedding_commitment, bytes_of(k.args.embedding_commitment));
  m.put("decryption_key_commitment", wire.decryption_key_commitment, bytes_of(k.args.decryption_key_commitment));
  return wire;
}

proto::RevealModelUpdate member(const kind::RevealModelUpdate& k, const Merge& m) {
  return reveal<proto::RevealModelUpdate>(k.args, m);
}

proto::AddStakeToModel member(const kind::AddStakeToModel& k, const Merge& m) {
  proto::AddStakeToModel wire;
  m.put("model_id", wire.model_id, object_id_form(k.model_id));
  m.put("coin_ref", wire.coin_ref, reference(k.coin_ref, m));
  m.put_present("amount", wire.amount, k.amount);
  return wire;
}

proto::SetModelCommissionRate member(const kind::SetModelCommissionRate& k, const Merge& m) {
  proto::SetModelCommissionRate wire;
  m.put("model_id", wire.model_id, object_id_form(k.model_id));
  m.put("new_rate", wire.new_rate, k.new_rate);
  return wire;
}

// The kinds that carry one object id: model_id or target_id.
template <class Wire, class Kind>
Wire with_model_id(const Kind& k, const Merge& m) {
  // Kinds holding model_id directly send it in object_id_form.
  Wire wire;
  m.put("model_id", wire.model_id, object_id_form(k.model_id));
  return wire;
}
// Takes the id itself because ClaimRewards keeps target_id inside args while the report kinds hold
// it directly.
template <class Wire>
Wire with_target_id(const chain::ObjectID& target_id, const Merge& m) {
  Wire wire;
  m.put("target_id", wire.target_id, object_id_form(target_id));
  return wire;
}

proto::DeactivateModel member(const kind::DeactivateModel& k, const Merge& m) {
  return with_model_id<proto::DeactivateModel>(k, m);
}
proto::ReportModel member(const kind::ReportModel& k, const Merge& m) {
  return with_model_id<proto::ReportModel>(k, m);
}
proto::UndoReportModel member(const kind::UndoReportModel& k, const Merge& m) {
  return with_model_id<proto::UndoReportModel>(k, m);
}

// Callers have checked that distance_score is a scalar.
proto::SubmitData member(const kind::SubmitData& k, const Merge& m) {
  const chain::SubmitDataArgs& args = k.args;
  proto::SubmitData wire;
  m.put("target_id", wire.target_id, object_id_form(args.target_id));
  // The submission manifest wraps the same manifest conversion, with its inner names tested in
  // this tree.
  m.put("data_manifest", wire.data_manifest, proto::SubmissionManifest{manifest(args.data_manifest.manifest, m)});
  m.put("model_id", wire.model_id, object_id_form(args.model_id));
  m.put("embedding", wire.embedding, args.embedding.to_vec());
  // Both public entry points that reach this call run check_wire_convertible first, so as_scalar
  // succeeds here and the 0.0 fallback is not reached through them.
  m.put("distance_score", wire.distance_score, args.distance_score.as_scalar().value_or(0.0f));
  m.put("bond_coin", wire.bond_coin, reference(args.bond_coin, m));
  m.put("loss_score", wire.loss_score, args.loss_score.to_vec());
  return wire;
}

proto::ClaimRewards member(const kind::ClaimRewards& k, const Merge& m) {
  // ClaimRewards sends only the target id from its args.
  return with_target_id<proto::ClaimRewards>(k.args.target_id, m);
}
// The challenger field stays absent.
proto::ReportSubmission member(const kind::ReportSubmission& k, const Merge& m) {
  return with_target_id<proto::ReportSubmission>(k.target_id, m);
}
proto::UndoReportSubmission member(const kind::UndoReportSubmission& k, const Merge& m) {
  return with_target_id<proto::UndoReportSubmission>(k.target_id, m);
}

void merge_kind(const chain::TransactionKind& value, const FieldMaskTree& tree, proto::TransactionKind& wire) {
  const Merge m(tree);
  // std::visit picks the member overload for the held kind and assigns its message to the wire
  // kind, so adding a kind alternative without a member overload fails to compile.
  std::visit([&](const auto& k) { wire.kind = member(k, m); }, value.value);
}

void merge_transaction(const chain::TransactionData& data, const FieldMaskTree& tree, proto::Transaction& wire) {
  const Merge m(tree);
  const chain::TransactionDataV1& v1 = data.v1();
  // The digest is computed only when "digest" is held.
  m.put("digest", wire.digest, [&] { return digest_form(data.digest()); });
  // The kind is merged under match-all, so a mask that holds "kind" writes the whole kind whatever
  // deeper names it has; it is built only when requested.
  m.put("kind", wire.kind, [&] { return merged<proto::TransactionKind>(v1.kind, merge_kind); });
  m.put("sender", wire.sender, address_form(v1.sender));
  // Gas payment references use this Merge, so their object_id, version and digest follow the same
  // tree.
  m.put("gas_payment", wire.gas_payment, [&] { return references(v1.gas_payment, m); });
}

void merge_simple_signature(const chain::Signature& signature, const FieldMaskTree& tree,
                            proto::SimpleSignature& wire) {
  const Merge m(tree);
  // Scheme is the constant 0 for every simple signature.
  m.put("scheme", wire.scheme, 0);
  m.put("signature", wire.signature, [&] {
    const auto bytes = signature.signature();
    return Bytes(bytes.begin(), bytes.end());
  });
  m.put("public_key", wire.public_key, [&] {
    const auto bytes = signature.public_key();
    return Bytes(bytes.begin(), bytes.end());
  });
}

void merge_multisig(const chain::MultiSig& multisig, const FieldMaskTree& tree,
                    proto::MultisigAggregatedSignature& wire) {
  const Merge m(tree);
  m.put("signatures", wire.signatures, [&] {
    std::vector<proto::MultisigMemberSignature> signatures;
    for (const chain::CompressedSignature& member_signature : multisig.sigs) {
      // Each member signature must hold the Ed25519 compressed alternative; std::get throws
      // std::bad_variant_access for any other.
      const auto& bytes = std::get<chain::Ed25519CompressedSignature>(member_signature.value).bytes;
      proto::MultisigMemberSignature& wire_signature = signatures.emplace_back();
      m.put("scheme", wire_signature.scheme, 0);
      m.put("signature", wire_signature.signature, Bytes(bytes.begin(), bytes.end()));
    }
    return signatures;
  });
  // Brace initialization widens the bitmap to uint32_t and would not compile if that conversion
  // could narrow; weight and threshold follow the same pattern.
  m.put("bitmap", wire.bitmap, uint32_t{multisig.bitmap});
  m.put("committee", wire.committee, [&] {
    proto::MultisigCommittee committee;
    // Committee names (members, public_key, weight, threshold) are tested in the same flat tree,
    // and "public_key" governs both the member's key message and the key bytes inside it.
    m.put("members", committee.members, [&] {
      std::vector<proto::MultisigMember> members;
      // Members follow pk_map's iteration order, each carrying its weight.
      for (const auto& [key, weight] : multisig.multisig_pk.pk_map) {
        proto::MultisigMember& member = members.emplace_back();
        m.put("public_key", member.public_key, [&] {
          proto::MultisigMemberPublicKey wire_key;
          m.put("scheme", wire_key.scheme, 0);
          m.put("public_key", wire_key.public_key, Bytes(key.ed25519().begin(), key.ed25519().end()));
          return wire_key;
        });
        m.put("weight", member.weight, uint32_t{weight});
      }
      return members;
    });
    m.put("threshold", committee.threshold, uint32_t{multisig.multisig_pk.threshold});
    return committee;
  });
}

}  // namespace

// Only SubmitData is checked: its distance_score must convert to a scalar, otherwise the
// conversion's message is returned, prefixed with the field name.
std::expected<void, base::Error> check_wire_convertible(const kelm::types::TransactionKind& value) {
  if (const auto* submit = std::get_if<kind::SubmitData>(&value.value)) {
    auto score = submit->args.distance_score.as_scalar();
    if (!score) return std::unexpected(base::Error{"Invalid SubmitData distance_score: " + score.error().message});
  }
  return {};
}

std::expected<proto::Transaction, base::Error> transaction_data_to_proto(const kelm::types::TransactionData& data) {
  // The check runs before any merging, so a failure returns no partial message.
  if (auto checked = check_wire_convertible(data.v1().kind); !checked) return std::unexpected(checked.error());
  return merged<proto::Transaction>(data, merge_transaction);
}

std::expected<proto::TransactionKind, base::Error> transaction_kind_to_proto(
    const kelm::types::TransactionKind& value) {
  if (auto checked = check_wire_convertible(value); !checked) return std::unexpected(checked.error());
  return merged<proto::TransactionKind>(value, merge_kind);
}

void merge_object(const kelm::types::Object& object, const FieldMaskTree& tree, proto::Object& wire) {
  const Merge m(tree);
  // Digest, id, owner, previous transaction, type name and contents are computed only when their
  // names are held; the id uses the hex address form.
  m.put("digest", wire.digest, [&] { return digest_form(object->digest()); });
  m.put("object_id", wire.object_id, [&] { return address_form(object->id()); });
  // The version is read eagerly as a plain value.
  m.put("version", wire.version, object->version().value());
  m.put("owner", wire.owner, [&] { return owner(object->owner); });
  m.put("previous_transaction", wire.previous_transaction, [&] { return digest_form(object->previous_transaction); });
  m.put("object_type", wire.object_type, [&] { return std::string(object->data.object_type().name()); });
  m.put("contents", wire.contents, [&] {
    const auto payload = object->data.contents();
    return Bytes(payload.begin(), payload.end());
  });
}

proto::Object object_to_proto(const kelm::types::Object& object) {
  return merged<proto::Object>(object, merge_object);
}

proto::ObjectReference object_reference_to_proto(const kelm::types::ObjectRef& ref) {
  // References are converted under match-all and without the SubmitData check.
  return reference(ref, Merge(FieldMaskTree::match_all()));
}

proto::Manifest manifest_to_proto(const kelm::types::Manifest& value) {
  return manifest(value, Merge(FieldMaskTree::match_all()));
}

proto::AddValidator add_validator_to_proto(const kelm::types::AddValidatorArgs& args) {
  return merged<proto::AddValidator>(args, merge_add_validator);
}

proto::UpdateValidatorMetadata update_validator_metadata_to_proto(
    const kelm::types::UpdateValidatorMetadataArgs& args) {
  return merged<proto::UpdateValidatorMetadata>(args, merge_update_validator_metadata);
}

proto::google::protobuf::Timestamp timestamp_from_ms(uint64_t ms) {
  return timestamp(ms, Merge(FieldMaskTree::match_all()));
}

void merge_user_signature(const kelm::types::GenericSignature& signature, const FieldMaskTree& tree,
                          proto::UserSignature& wire) {
  const Merge m(tree);
  // A GenericSignature that is not a simple Signature must hold MultiSig, since std::get throws
  // std::bad_variant_access otherwise; only one of the two signature branches is written.
  if (const auto* simple = std::get_if<chain::Signature>(&signature.value())) {
    m.put("simple", wire.signature, [&] { return merged<proto::SimpleSignature>(*simple, merge_simple_signature); });
  } else {
    const auto& multisig = std::get<chain::MultiSig>(signature.value());
    m.put("multisig", wire.signature,
          [&] { return merged<proto::MultisigAggregatedSignature>(multisig, merge_multisig); });
  }
  // Scheme is 2 for a multisig and 0 otherwise, written separately from the signature branch.
  m.put("scheme", wire.scheme, signature.is_multisig() ? 2 : 0);
}

proto::UserSignature user_signature_to_proto(const kelm::types::GenericSignature& signature) {
  return merged<proto::UserSignature>(signature, merge_user_signature);
}

std::vector<proto::UserSignature> user_signatures_to_proto(
    const std::vector<kelm::types::GenericSignature>& signatures) {
  std::vector<proto::UserSignature> wire;
  wire.reserve(signatures.size());
  // Each signature is converted under match-all, keeping input order.
  for (const auto& signature : signatures) wire.push_back(user_signature_to_proto(signature));
  return wire;
}

proto::SimpleSignature simple_signature_to_proto(const kelm::types::Signature& signature) {
  return merged<proto::SimpleSignature>(signature, merge_simple_signature);
}

proto::MultisigAggregatedSignature multisig_to_proto(const kelm::types::MultiSig& multisig) {
  return merged<proto::MultisigAggregatedSignature>(multisig, merge_multisig);
}

}  // namespace kelm::rpc::convert
