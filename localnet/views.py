"""The node API's messages for the ledger's state: effects, executed
transactions, the system state, epochs, targets and checkpoints."""

from . import crypto, wire
from .execution import ERROR_KINDS

ADDR = crypto.address_text
ID = crypto.id_text
B58 = crypto.b58encode


def effects(pb, x, failure, changes, version):
    """The kelm.rpc.TransactionEffects of a finished sandbox."""
    status = pb.ExecutionStatus(success=failure is None)
    if failure is not None:
        status.error.description = failure.description
        status.error.kind = ERROR_KINDS[failure.kind]
        if failure.object_id is not None:
            status.error.object_id = ADDR(failure.object_id)
        elif failure.detail is not None:
            status.error.detail_text = failure.detail
    base, operation, value, total = x.fee_charged
    message = pb.TransactionEffects(
        status=status, epoch=x.epoch,
        fee=pb.TransactionFee(base_fee=base, operation_fee=operation, value_fee=value, total_fee=total),
        transaction_digest=B58(x.digest), lamport_version=version)
    dependencies = sorted({B58(obj.previous_transaction) for obj in x.inputs.values()})
    message.dependencies.extend(dependencies)
    for i, (object_id, before, after) in enumerate(changes):
        change = message.changed_objects.add(object_id=ADDR(object_id))
        for side, obj in (("input", before), ("output", after)):
            setattr(change, f"{side}_state", 1 if obj is None else 2)  # 1 not there, 2 there
            if obj is not None:
                setattr(change, f"{side}_version", obj.version)
                setattr(change, f"{side}_digest", B58(obj.digest))
                getattr(change, f"{side}_owner").CopyFrom(wire.owner_to_wire(obj.owner, pb))
        change.id_operation = 2 if before is None else 3 if after is None else 1
        change.object_type = (after or before).object_type
        if object_id == x.gas_id:
            message.gas_object_index = i
    return message


def balance_changes(pb, changes):
    """Per address, the change of its coin holdings, for the addresses whose holdings moved."""
    deltas = {}
    for _, before, after in changes:
        for obj, sign in ((before, -1), (after, 1)):
            if obj is not None and obj.coin_balance() is not None and obj.owner_address() is not None:
                deltas[obj.owner_address()] = deltas.get(obj.owner_address(), 0) + sign * obj.coin_balance()
    return [pb.BalanceChange(address=ADDR(a), amount=str(d)) for a, d in sorted(deltas.items()) if d]


def staking_pool(pb, pool):
    msg = pb.StakingPool(id=ID(pool.id), kelm_balance=pool.kelm_balance, rewards_pool=pool.rewards_pool,
                         pool_token_balance=pool.pool_token_balance, pending_stake=pool.pending_stake,
                         pending_total_kelm_withdraw=pool.pending_total_kelm_withdraw,
                         pending_pool_token_withdraw=pool.pending_pool_token_withdraw)
    if pool.activation_epoch is not None:
        msg.activation_epoch = pool.activation_epoch
    if pool.deactivation_epoch is not None:
        msg.deactivation_epoch = pool.deactivation_epoch
    for epoch, (kelm, tokens) in pool.exchange_rates.items():
        msg.exchange_rates[epoch].kelm_amount = kelm
        msg.exchange_rates[epoch].pool_token_amount = tokens
    return msg


def validator(pb, v):
    msg = pb.Validator(
        kelm_address=ADDR(v.address), protocol_pubkey=v.protocol_pubkey, network_pubkey=v.network_pubkey,
        worker_pubkey=v.worker_pubkey, net_address=v.net_address, p2p_address=v.p2p_address,
        primary_address=v.primary_address, voting_power=v.voting_power, commission_rate=v.commission_rate,
        next_epoch_stake=v.next_epoch_stake(), next_epoch_commission_rate=v.next_epoch_commission_rate,
        staking_pool=staking_pool(pb, v.pool), proxy_address=v.proxy_address,
        proof_of_possession=v.proof_of_possession)
    for field, value in v.next_epoch.items():
        setattr(msg, field, value)
    return msg


def _reporters(pb, reporters):
    return pb.ReporterSet(reporters=[ADDR(a) for a in sorted(reporters)])


def model(pb, m):
    msg = pb.Model(
        owner=ADDR(m.owner), architecture_version=m.architecture_version, manifest=wire.manifest_to_wire(m.manifest, pb),
        weights_commitment=m.weights_commitment, embedding_commitment=m.embedding_commitment,
        decryption_key_commitment=m.decryption_key_commitment, commit_epoch=m.commit_epoch,
        staking_pool=staking_pool(pb, m.pool), commission_rate=m.commission_rate,
        next_epoch_commission_rate=m.next_epoch_commission_rate)
    if m.decryption_key is not None:
        msg.decryption_key = m.decryption_key
    if m.embedding:
        msg.embedding.extend(m.embedding)
    if m.pending_update is not None:
        u = m.pending_update
        msg.pending_update.CopyFrom(pb.PendingModelUpdate(
            manifest=wire.manifest_to_wire(u["manifest"], pb), weights_commitment=u["weights_commitment"],
            embedding_commitment=u["embedding_commitment"], decryption_key_commitment=u["decryption_key_commitment"],
            commit_epoch=u["commit_epoch"]))
    return msg


def system_state(pb, s):
    params = pb.SystemParameters(**s.parameters)
    validators = pb.ValidatorSet(
        total_stake=s.total_stake(), validators=[validator(pb, v) for v in s.validators],
        pending_validators=[validator(pb, v) for v in s.pending_validators], pending_removals=s.pending_removals)
    for v in s.validators + s.pending_validators:
        validators.staking_pool_mappings[ID(v.pool.id)] = ADDR(v.address)
    for pool_id, v in s.inactive_validators.items():
        validators.inactive_validators[ID(pool_id)].CopyFrom(validator(pb, v))
    for address, epochs in s.at_risk_validators.items():
        validators.at_risk_validators[ADDR(address)] = epochs
    registry = pb.ModelRegistry(total_model_stake=s.total_model_stake())
    for name in ("active_models", "pending_models", "inactive_models"):
        for model_id, m in getattr(s, name).items():
            getattr(registry, name)[ID(model_id)].CopyFrom(model(pb, m))
            registry.staking_pool_mappings[ID(m.pool.id)] = ID(model_id)
    for model_id, reporters in s.model_reports.items():
        registry.model_report_records[ID(model_id)].CopyFrom(_reporters(pb, reporters))
    msg = pb.SystemState(
        epoch=s.epoch, epoch_start_timestamp_ms=s.epoch_start_timestamp_ms, protocol_version=s.protocol_version,
        parameters=params, validators=validators,
        emission_pool=pb.EmissionPool(balance=s.emission_balance, emission_per_epoch=s.emission_per_epoch),
        model_registry=registry,
        target_state=pb.TargetState(distance_threshold=s.distance_threshold,
                                    targets_generated_this_epoch=s.targets_generated_this_epoch,
                                    hits_this_epoch=s.hits_this_epoch, hits_ema=s.hits_ema,
                                    reward_per_target=s.reward_per_target),
        safe_mode=s.safe_mode, safe_mode_accumulated_fees=0, safe_mode_accumulated_emissions=0)
    for address, reporters in s.validator_reports.items():
        msg.validator_report_records[ADDR(address)].CopyFrom(_reporters(pb, reporters))
    for target_id, reporters in s.submission_reports.items():
        msg.submission_report_records[ID(target_id)].CopyFrom(_reporters(pb, reporters))
    return msg


def target(pb, t, epoch):
    msg = pb.Target(id=ID(t.id), embedding=t.embedding, model_ids=[ID(m) for m in t.model_ids],
                    distance_threshold=t.distance_threshold, reward_pool=t.reward_pool,
                    generation_epoch=t.generation_epoch, status=t.status_at(epoch), bond_amount=t.bond_amount)
    if t.fill_epoch is not None:
        msg.fill_epoch = t.fill_epoch
    if t.submitter is not None:
        msg.submitter = ADDR(t.submitter)
        msg.winning_model_id = ID(t.winning_model_id)
        msg.winning_model_owner = ADDR(t.winning_model_owner)
    return msg


def committee(pb, epoch, validators):
    return pb.ValidatorCommittee(epoch=epoch, members=[
        pb.ValidatorCommitteeMember(
            authority_key=v.protocol_pubkey, weight=v.voting_power,
            network_metadata=pb.ValidatorNetworkMetadata(
                consensus_address=v.primary_address, hostname=v.hostname, protocol_key=v.worker_pubkey,
                network_key=v.network_pubkey))
        for v in validators])


def executed_transaction(pb, record):
    msg = pb.ExecutedTransaction()
    msg.CopyFrom(record.message)
    if record.checkpoint is not None:
        msg.checkpoint = record.checkpoint
        msg.timestamp.CopyFrom(wire.timestamp(record.timestamp_ms, pb))
    return msg
