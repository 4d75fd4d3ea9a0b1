"""Golden rendering of the system state: validators, staking pools,
parameters, the model registry and the target state, with their attribute
names in order and each value's form. The sample is built in C++
(tests/cpp/types/record_samples.h: system_state)."""
import _kelm_testing as t
from renderings import address, assert_renders_as, b64, digest, keyed, ns, object_id, tensor

ED25519_BASE64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="
G2_BASE64 = b64(bytes.fromhex(
    "93e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e"
    "024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8"))
G1_BASE64 = b64(bytes.fromhex(
    "97f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb"))
NET = "/ip4/10.0.0.1/tcp/8080/http"

PARAMETER_NAMES = [
    "epoch_duration_ms", "validator_reward_allocation_bps", "model_min_stake", "model_architecture_version",
    "model_reveal_slash_rate_bps", "model_tally_slash_rate_bps", "target_epoch_fee_collection", "base_fee",
    "write_object_fee", "value_fee_bps", "min_value_fee_bps", "max_value_fee_bps", "fee_adjustment_rate_bps",
    "target_models_per_target", "target_embedding_dim", "target_initial_distance_threshold",
    "target_reward_allocation_bps", "target_hits_per_epoch", "target_hits_ema_decay_bps",
    "target_difficulty_adjustment_rate_bps", "target_max_distance_threshold", "target_min_distance_threshold",
    "target_initial_targets_per_epoch", "target_submitter_reward_share_bps", "target_model_reward_share_bps",
    "target_claimer_incentive_bps", "submission_bond_per_byte", "max_submission_data_size",
]
# The sample's integers hold their position; the thresholds are tensors.
THRESHOLDS = {"target_initial_distance_threshold": tensor(0.5), "target_max_distance_threshold": tensor(1.0),
              "target_min_distance_threshold": tensor(0.25)}
PARAMETERS = ns(**{name: THRESHOLDS.get(name, position) for position, name in enumerate(PARAMETER_NAMES, 1)})


def staking_pool(pool_id, activation_epoch=None, kelm_balance=0, rewards_pool=0, pool_token_balance=0,
                 exchange_rates=()):
    # Exchange rates keep int keys, so they stay a dict (of namespaces).
    return ns(id=pool_id, activation_epoch=activation_epoch, deactivation_epoch=None, kelm_balance=kelm_balance,
              rewards_pool=rewards_pool, pool_token_balance=pool_token_balance,
              exchange_rates={epoch: ns(kelm_amount=kelm, pool_token_amount=tokens)
                              for epoch, kelm, tokens in exchange_rates},
              pending_stake=0, pending_total_kelm_withdraw=0, pending_pool_token_withdraw=0)


def validator(seed):
    metadata = ns(
        kelm_address=address(seed), protocol_pubkey=G2_BASE64, network_pubkey=ED25519_BASE64,
        worker_pubkey=ED25519_BASE64, net_address=NET, p2p_address=NET, primary_address=NET,
        proxy_address="",  # announced none
        proof_of_possession=G1_BASE64, next_epoch_protocol_pubkey=None, next_epoch_network_pubkey=ED25519_BASE64,
        next_epoch_net_address=None, next_epoch_p2p_address=None, next_epoch_primary_address=None,
        next_epoch_worker_pubkey=None, next_epoch_proof_of_possession=None, next_epoch_proxy_address=None)
    return ns(metadata=metadata, voting_power=100,
              staking_pool=staking_pool(object_id(seed + 1), exchange_rates=[(2, 20, 2), (5, 50, 5)]),
              commission_rate=200, next_epoch_stake=300, next_epoch_commission_rate=400)


def manifest(url):
    # Versioned records inside the state keep their V1.
    return ns(V1=ns(url=url, metadata=ns(V1=ns(checksum=digest(0xcc), size=5))))


def model(seed, revealed):
    return ns(
        owner=address(seed), architecture_version=1, manifest=manifest("http://a/"),
        weights_commitment=digest(0x91), embedding_commitment=digest(0x92), decryption_key_commitment=digest(0x93),
        commit_epoch=2,
        decryption_key=digest(0x97) if revealed else None,
        embedding=tensor(0.5, -1.0) if revealed else None,
        staking_pool=staking_pool(object_id(seed + 0x10), activation_epoch=2, kelm_balance=1000, rewards_pool=10,
                                  pool_token_balance=1000, exchange_rates=[(2, 1000, 1000)]),
        commission_rate=100, next_epoch_commission_rate=200,
        pending_update=ns(manifest=manifest("https://b.example/w"), weights_commitment=digest(0x94),
                          embedding_commitment=digest(0x95), decryption_key_commitment=digest(0x96),
                          commit_epoch=3) if revealed else None)


SYSTEM_STATE = ns(
    epoch=3,
    protocol_version=4,
    validators=ns(
        total_stake=1000,
        validators=[validator(2), validator(1)],  # the set's order
        pending_validators=[validator(3)],
        pending_removals=[1, 0],
        staking_pool_mappings=keyed({object_id(3): address(2)}),
        inactive_validators=keyed({object_id(5): validator(4)}),
        at_risk_validators=keyed({address(1): 2}),
    ),
    parameters=PARAMETERS,
    epoch_start_timestamp_ms=1700000000000,
    # Reporters in ascending address order.
    validator_report_records=keyed({address(2): [address(8), address(9)]}),
    model_registry=ns(
        active_models=keyed({object_id(0x41): model(0x41, revealed=True)}),
        pending_models=keyed({object_id(0x42): model(0x42, revealed=False)}),
        staking_pool_mappings=keyed({object_id(0x51): object_id(0x41)}),
        inactive_models=ns(),  # an empty map is an empty namespace
        total_model_stake=5000,
        model_report_records=keyed({object_id(0x41): [address(7)]}),
    ),
    emission_pool=ns(balance=100, emission_per_epoch=10),
    target_state=ns(distance_threshold=tensor(0.5), targets_generated_this_epoch=1, hits_this_epoch=2, hits_ema=3,
                    reward_per_target=4),
    safe_mode=True,
    safe_mode_accumulated_fees=11,
    safe_mode_accumulated_emissions=12,
)


def test_the_system_state():
    assert_renders_as(t.render_now("system_state"), SYSTEM_STATE)


def test_the_state_is_shown_without_its_version_and_reached_by_attribute():
    state = t.render_now("system_state")
    assert not hasattr(state, "V1")
    assert state.epoch == 3 and state.parameters.epoch_duration_ms == 1
    assert getattr(state.model_registry.active_models, object_id(0x41)).manifest.V1.url == "http://a/"
    assert vars(state.model_registry.inactive_models) == {}
