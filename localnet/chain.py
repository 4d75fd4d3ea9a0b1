"""The whole network in one process: the ledger, executing transactions,
checkpoints and epochs.

`Chain` is synchronous; the node's services call it from the event loop.
Executed transactions wait in `pending` until the next checkpoint takes
them; `wake` is called whenever one is waiting, and every new checkpoint is
handed to each of `listeners`.
"""

import dataclasses
import time

from . import bls, crypto, epochs, execution, genesis, kinds, ledger, protos, views, wire
from .bcs import Variant
from .grpc import GrpcError, error_info, invalid_argument, retry_info

ZERO_ADDRESS = bytes(32)


@dataclasses.dataclass
class Checkpoint:
    sequence_number: int
    epoch: int
    digest: bytes
    summary: object  # kelm.rpc.CheckpointSummary
    signature: object  # kelm.rpc.ValidatorAggregatedSignature
    transactions: list  # digests


@dataclasses.dataclass
class ClosedEpoch:
    epoch: int
    first_checkpoint: int
    last_checkpoint: int
    start_ms: int
    end_ms: int
    system_state: object  # kelm.rpc.SystemState at the end of the epoch
    committee: object  # kelm.rpc.ValidatorCommittee
    protocol_version: int


class Chain:
    def __init__(self, seed="localnet", node_port=9000, clock=time.time):
        self.pb = protos.load()
        self.clock = clock
        self.seed = seed
        self.store = ledger.ObjectStore()
        now = self.now_ms()
        self.state, objects, self.accounts = genesis.build(seed, node_port, now)
        self.transactions = {}  # digest -> ledger.ExecutedRecord
        self.checkpoints = []
        self.pending = []
        self.closed_epochs = []
        self.epoch_first_checkpoint = 0
        self.epoch_fees = [0, 0, 0, 0]
        self.total_transactions = 0
        self.last_timestamp_ms = now
        self.listeners = []
        self.wake = lambda: None
        self.genesis_digest = self._run_system(
            {"GenesisTransaction": {"objects": objects}}, lambda x: self._create_genesis(x, objects))
        self.make_checkpoint()

    def now_ms(self):
        return int(self.clock() * 1000)

    # --- system transactions ----------------------------------------------------------

    def _create_genesis(self, x, objects):
        for obj in objects:
            contents = obj["data"]["contents"]
            x.create(obj["data"]["object_type"].name, contents[32:], obj["owner"], contents[:32])

    def _system_kind_to_wire(self, kind):
        pb = self.pb
        if kind.name == "GenesisTransaction":
            stored = [ledger.StoredObject(o["data"]["object_type"].name, o["data"]["version"], o["data"]["contents"],
                                          o["owner"], o["previous_transaction"]) for o in kind.value["objects"]]
            return pb.TransactionKind(genesis_transaction=pb.GenesisTransaction(
                objects=[wire.object_to_wire(o, pb) for o in stored]))
        v = kind.value
        return pb.TransactionKind(change_epoch=pb.ChangeEpoch(
            epoch=v["epoch"], epoch_start_timestamp=wire.timestamp(v["epoch_start_timestamp_ms"], pb),
            protocol_version=v["protocol_version"], fees=v["fees"], epoch_randomness=v["epoch_randomness"]))

    def _run_system(self, kind, apply):
        (name, fields), = kind.items()
        data = Variant("V1", {"kind": Variant(name, fields), "sender": ZERO_ADDRESS, "gas_payment": []})
        digest = crypto.transaction_digest(data)
        x = execution.Execution(self, data, digest)
        apply(x)
        changes, version = execution.outcome(x)
        execution.commit(self, x, changes)
        tx = self.pb.Transaction(digest=crypto.b58encode(digest), kind=self._system_kind_to_wire(data.value["kind"]),
                                 sender=crypto.address_text(ZERO_ADDRESS))
        self._record(digest, tx, [], x, None, changes, version)
        return digest

    # --- user transactions -----------------------------------------------------------------

    def _decode(self, tx):
        try:
            candidates = wire.transaction_data_candidates(tx)
        except wire.WireError as e:
            raise invalid_argument(e.field, e.description) from None
        if not tx.HasField("digest"):
            raise invalid_argument("transaction.digest", "missing")
        try:
            claimed = crypto.parse_digest(tx.digest)
        except ValueError as e:
            raise invalid_argument("transaction.digest", str(e)) from None
        for data in candidates:
            if crypto.transaction_digest(data) == claimed:
                return data, claimed
        computed = crypto.b58encode(crypto.transaction_digest(candidates[0]))
        raise invalid_argument("transaction.digest", f"{tx.digest} is not the digest of this transaction ({computed})")

    def _check_signatures(self, data, signatures):
        if len(signatures) != 1:
            raise invalid_argument("signatures", f"one user signature is needed, got {len(signatures)}")
        try:
            signature = wire.user_signature_from_wire(signatures[0], "signatures[0]")
        except wire.WireError as e:
            raise invalid_argument(e.field, e.description) from None
        try:
            signer = crypto.verify_user_signature(signature, crypto.signing_digest(data))
        except ValueError as e:
            raise invalid_argument("signatures[0]", str(e)) from None
        if signer != data.value["sender"]:
            raise invalid_argument("signatures[0]", f"signed by {signer.hex()}, not by the sender "
                                                    f"{data.value['sender'].hex()}")

    def lock_conflict(self, data):
        """The ABORTED status of a transaction whose gas coin another transaction holds."""
        obj = self.store.current(data.value["gas_payment"][0][0])
        return GrpcError("ABORTED", execution.lock_conflict_text(self, obj),
                         [error_info("OBJECT_LOCK_CONFLICT", {"object_id": crypto.id_text(obj.id)}), retry_info(0)])

    def execute(self, tx, signatures, simulate=False, before_run=None):
        """Checks and runs a kelm.rpc.Transaction; returns its kelm.rpc.ExecutedTransaction.

        A simulation checks no signature and changes nothing. Executing a
        transaction again returns the first execution's record.
        """
        data, digest = self._decode(tx)
        if not simulate:
            if digest in self.transactions:
                return views.executed_transaction(self.pb, self.transactions[digest])
            self._check_signatures(data, signatures)
        problem = execution.check_gas(self, data)
        if problem is not None:
            code, text = problem
            if code == "ABORTED":
                raise self.lock_conflict(data)
            raise GrpcError(code, text, [error_info("INVALID_GAS_PAYMENT")])
        if before_run is not None:
            before_run(data)
        x, failure = kinds.run(self, data, digest)
        changes, version = execution.outcome(x)
        if simulate:
            return self._executed_message(digest, tx, [], x, failure, changes, version)
        execution.commit(self, x, changes)
        return views.executed_transaction(self.pb, self._record(digest, tx, signatures, x, failure, changes, version))

    def _executed_message(self, digest, tx, signatures, x, failure, changes, version):
        pb = self.pb
        message = pb.ExecutedTransaction(
            digest=crypto.b58encode(digest), transaction=tx, signatures=signatures,
            effects=views.effects(pb, x, failure, changes, version),
            balance_changes=views.balance_changes(pb, changes))
        objects = [obj for _, before, after in changes for obj in (before, after) if obj is not None]
        message.objects.CopyFrom(pb.ObjectSet(objects=[wire.object_to_wire(o, pb) for o in objects]))
        return message

    def _record(self, digest, tx, signatures, x, failure, changes, version):
        record = ledger.ExecutedRecord(digest, self._executed_message(digest, tx, signatures, x, failure, changes,
                                                                      version))
        self.transactions[digest] = record
        self.pending.append(digest)
        self.wake()
        return record

    # --- checkpoints and epochs ------------------------------------------------------------

    def make_checkpoint(self, end_of_epoch=None, epoch=None):
        """Certifies every pending transaction in a new checkpoint."""
        pb = self.pb
        epoch = self.state.epoch if epoch is None else epoch
        sequence = len(self.checkpoints)
        digests, self.pending = self.pending, []
        timestamp_ms = self.last_timestamp_ms = max(self.now_ms(), self.last_timestamp_ms)
        contents = []
        for digest in digests:
            record = self.transactions[digest]
            record.checkpoint, record.timestamp_ms = sequence, timestamp_ms
            fee = record.message.effects.fee
            for i, part in enumerate((fee.base_fee, fee.operation_fee, fee.value_fee, fee.total_fee)):
                self.epoch_fees[i] += part
            contents += [digest, crypto.blake2b256(b"TransactionEffects::",
                                                   record.message.effects.SerializeToString(deterministic=True))]
        self.total_transactions += len(digests)
        summary = pb.CheckpointSummary(
            epoch=epoch, sequence_number=sequence, total_network_transactions=self.total_transactions,
            content_digest=crypto.b58encode(crypto.blake2b256(b"CheckpointContents::", *contents)),
            epoch_rolling_transaction_fees=pb.TransactionFee(
                base_fee=self.epoch_fees[0], operation_fee=self.epoch_fees[1], value_fee=self.epoch_fees[2],
                total_fee=self.epoch_fees[3]),
            timestamp=wire.timestamp(timestamp_ms, pb))
        if self.checkpoints:
            summary.previous_digest = crypto.b58encode(self.checkpoints[-1].digest)
        if end_of_epoch is not None:
            summary.end_of_epoch_data.CopyFrom(end_of_epoch)
        digest = crypto.blake2b256(b"CheckpointSummary::", summary.SerializeToString(deterministic=True))
        summary.digest = crypto.b58encode(digest)
        # Not a real aggregate signature: a valid G1 point that stands for one.
        signature = pb.ValidatorAggregatedSignature(
            epoch=epoch, signature=bls.g1_point(int.from_bytes(digest, "big")),
            bitmap=list(range(len(self.state.validators))))
        checkpoint = Checkpoint(sequence, epoch, digest, summary, signature, digests)
        self.checkpoints.append(checkpoint)
        for listener in list(self.listeners):
            listener(checkpoint)
        return checkpoint

    def checkpoint_message(self, checkpoint):
        pb = self.pb
        message = pb.Checkpoint(sequence_number=checkpoint.sequence_number,
                                digest=crypto.b58encode(checkpoint.digest), summary=checkpoint.summary,
                                signature=checkpoint.signature)
        message.contents.version = 1
        message.contents.digest = checkpoint.summary.content_digest
        for digest in checkpoint.transactions:
            executed = views.executed_transaction(pb, self.transactions[digest])
            message.transactions.append(executed)
            message.contents.transactions.add(transaction=executed.digest)
        return message

    def advance_epoch(self):
        """Closes the epoch with an end-of-epoch checkpoint; returns the new epoch."""
        old = self.state.epoch
        snapshot = views.system_state(self.pb, self.state)
        committee = views.committee(self.pb, old, self.state.validators)
        start_ms = self.state.epoch_start_timestamp_ms
        now = max(self.now_ms(), self.last_timestamp_ms)
        kind = {"ChangeEpoch": {"epoch": old + 1, "epoch_start_timestamp_ms": now,
                                "protocol_version": self.state.protocol_version, "fees": self.epoch_fees[3],
                                "epoch_randomness": crypto.blake2b256(self.seed.encode(), old.to_bytes(8, "little"))}}
        self._run_system(kind, lambda x: epochs.change_epoch(x, now))
        end = self.pb.EndOfEpochData(
            next_epoch_validator_committee=views.committee(self.pb, old + 1, self.state.validators),
            next_epoch_protocol_version=self.state.protocol_version)
        last = self.make_checkpoint(end_of_epoch=end, epoch=old)
        self.closed_epochs.append(ClosedEpoch(old, self.epoch_first_checkpoint, last.sequence_number, start_ms, now,
                                              snapshot, committee, self.state.protocol_version))
        self.epoch_first_checkpoint = last.sequence_number + 1
        self.epoch_fees = [0, 0, 0, 0]
        return self.state.epoch

    def epoch_message(self, epoch=None):
        """The kelm.rpc.Epoch of a closed epoch or of the current one; None for one not reached yet."""
        pb = self.pb
        state = self.state
        if epoch is None or epoch == state.epoch:
            message = pb.Epoch(epoch=state.epoch, committee=views.committee(pb, state.epoch, state.validators),
                               system_state=views.system_state(pb, state),
                               first_checkpoint=self.epoch_first_checkpoint,
                               start=wire.timestamp(state.epoch_start_timestamp_ms, pb))
            version = state.protocol_version
        elif epoch < state.epoch:
            closed = self.closed_epochs[epoch]
            message = pb.Epoch(epoch=epoch, committee=closed.committee, system_state=closed.system_state,
                               first_checkpoint=closed.first_checkpoint, last_checkpoint=closed.last_checkpoint,
                               start=wire.timestamp(closed.start_ms, pb), end=wire.timestamp(closed.end_ms, pb))
            version = closed.protocol_version
        else:
            return None
        config = message.protocol_config
        config.protocol_version = version
        config.feature_flags["model_registry"] = True
        config.feature_flags["data_submissions"] = True
        config.attributes["model_architecture_version"] = str(state.parameters["model_architecture_version"])
        config.attributes["max_submission_data_size"] = str(state.parameters["max_submission_data_size"])
        config.attributes["epoch_duration_ms"] = str(state.parameters["epoch_duration_ms"])
        return message

    # --- reads ---------------------------------------------------------------------------

    def balance(self, address):
        return sum(obj.coin_balance() or 0 for obj in self.store.owned_by(address, "Coin"))
