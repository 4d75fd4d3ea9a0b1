"""Closing an epoch: what the ChangeEpoch system transaction does.

In order: emissions pay the validators' pools; validators that asked to
leave become inactive and those that asked to join become active; announced
metadata, commission rates and pending stakes take effect; voting power is
recomputed; models whose reveal window passed are retired; old open targets
expire and new ones are generated for the new epoch.
"""

import random

from . import genesis
from .ledger import shared_owner

TARGET_LIFETIME = 2  # epochs an open target stays open


def change_epoch(x, now_ms):
    s = x.state
    p = s.parameters
    new_epoch = s.epoch + 1

    emitted = min(s.emission_per_epoch, s.emission_balance)
    s.emission_balance -= emitted
    validator_share = emitted * p["validator_reward_allocation_bps"] // 10000
    paid = 0
    for v in s.validators:
        reward = validator_share * v.voting_power // 10000
        v.pool.rewards_pool += reward
        v.pool.kelm_balance += reward
        paid += reward
    target_share = emitted * p["target_reward_allocation_bps"] // 10000
    s.emission_balance += emitted - paid - target_share

    for index in sorted(set(s.pending_removals), reverse=True):
        leaving = s.validators.pop(index)
        leaving.pool.deactivation_epoch = new_epoch
        s.inactive_validators[leaving.pool.id] = leaving
    s.pending_removals = []
    for joining in s.pending_validators:
        joining.pool.activation_epoch = new_epoch
        s.validators.append(joining)
    s.pending_validators = []
    for v in s.validators:
        v.commission_rate = v.next_epoch_commission_rate
        for field, value in v.next_epoch.items():
            setattr(v, field[len("next_epoch_"):], value)
        v.next_epoch = {}
        v.pool.activate_pending(new_epoch)
    s.recompute_voting_power()

    for model in list(s.active_models.values()) + list(s.pending_models.values()):
        model.pool.activate_pending(new_epoch)
        model.commission_rate = model.next_epoch_commission_rate
    for model_id, model in list(s.pending_models.items()):
        if model.commit_epoch + 1 < new_epoch:
            del s.pending_models[model_id]
            model.pool.deactivation_epoch = new_epoch
            s.inactive_models[model_id] = model

    for target in s.targets.values():
        if target.status == "open" and target.generation_epoch + TARGET_LIFETIME <= new_epoch:
            target.status = "expired"
            x.touch_target(target)
        elif target.status == "filled" and target.fill_epoch == s.epoch:
            x.touch_target(target)  # its audit window closes: it reads as claimable from now on

    decay = p["target_hits_ema_decay_bps"]
    s.hits_ema = (s.hits_ema * (10000 - decay) + s.hits_this_epoch * decay) // 10000
    s.hits_this_epoch = 0
    s.epoch = new_epoch
    s.epoch_start_timestamp_ms = now_ms

    count = p["target_initial_targets_per_epoch"]
    s.reward_per_target = target_share // count if count else 0
    models = sorted(s.active_models)[:p["target_models_per_target"]]
    rng = random.Random(x.digest)
    for _ in range(count):
        target = genesis.new_target(x.new_id(), rng, s, models)
        s.targets[target.id] = target
        x.create("Target", b"", shared_owner(None), target.id)
    s.targets_generated_this_epoch = count
    x.touch_system()
