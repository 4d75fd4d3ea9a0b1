"""The full node: the node API's gRPC methods, the checkpoint stream, the
proxy downloads and the control interface, all on the node's port.

GET "/model/{id}" and "/data/{id}" fetch the file a model's or a
submission's manifest names (http on the loopback interface only), check it
against the manifest's checksum and size, and return it. GET or POST on
"/_control/..." reaches the fault injection of `localnet.faults`, the
genesis accounts, the log of gRPC calls and the latest user transactions as
the node decoded them (see `CONTROL` below).
"""

import asyncio
import json
import sys
import traceback
import urllib.error
import urllib.parse
import urllib.request

from google.protobuf import json_format

from . import crypto, masks, records, views, wire
from .bcs import Variant
from .grpc import CODES, GrpcError, Router, invalid_argument, protobuf_codec
from .http2 import StreamClosed

SERVER_VERSION = "kelm-localnet/0.1.9"
CHAIN_NAME = "localnet"
DEFAULT_PAGE, MAX_PAGE = 50, 1000
TARGET_STATUSES = ("open", "filled", "claimable", "claimed", "expired")
FETCH_TIMEOUT = 10.0


def _page_size(request):
    size = request.page_size if request.HasField("page_size") else 0
    return min(size or DEFAULT_PAGE, MAX_PAGE)


def _page_token(listing, filter_key, last_id):
    return bytes([listing]) + crypto.blake2b256(filter_key)[:8] + last_id


def _page_start(request, listing, filter_key):
    """The id after which a page starts (None for the first page)."""
    if not request.HasField("page_token"):
        return None
    token = request.page_token
    if len(token) != 41 or token[0] != listing or token[1:9] != crypto.blake2b256(filter_key)[:8]:
        raise invalid_argument("page_token", "not a token of this listing")
    return token[9:]


def _page(items, request, listing, filter_key, key):
    """One page of `items` (sorted by `key`), and the token of the next page or None."""
    start = _page_start(request, listing, filter_key)
    if start is not None:
        items = [item for item in items if key(item) > start]
    size = _page_size(request)
    page = items[:size]
    more = len(items) > size
    return page, _page_token(listing, filter_key, key(page[-1])) if more else None


def _required(request, field, path=None):
    if not request.HasField(field):
        raise invalid_argument(path or field, "missing")
    return getattr(request, field)


def _parse(text, field):
    try:
        return crypto.parse_address(text)
    except ValueError as e:
        raise invalid_argument(field, str(e)) from None


def _mask(request, descriptor, field="read_mask"):
    mask = request.read_mask if request.HasField(field) else None
    if mask is not None:
        masks.check(descriptor, mask.paths)
    return mask


class Node:
    def __init__(self, chain, faults, checkpoint_interval=0.05):
        self.chain = chain
        self.pb = chain.pb
        self.faults = faults
        self.interval = checkpoint_interval
        self.streams = set()  # queues of the open checkpoint streams
        self.wakeup = asyncio.Event()
        chain.wake = self.wakeup.set
        chain.listeners.append(self._publish)
        self.router = Router(faults.before_call)
        self.responses = {}  # path of each unary method -> its response class
        pb = self.pb
        for service, method, request, handler in [
            ("LedgerService", "GetServiceInfo", pb.GetServiceInfoRequest, self.get_service_info),
            ("LedgerService", "GetEpoch", pb.GetEpochRequest, self.get_epoch),
            ("LedgerService", "GetObject", pb.GetObjectRequest, self.get_object),
            ("LedgerService", "GetCheckpoint", pb.GetCheckpointRequest, self.get_checkpoint),
            ("LedgerService", "GetTransaction", pb.GetTransactionRequest, self.get_transaction),
            ("StateService", "GetBalance", pb.GetBalanceRequest, self.get_balance),
            ("StateService", "ListOwnedObjects", pb.ListOwnedObjectsRequest, self.list_owned_objects),
            ("StateService", "ListTargets", pb.ListTargetsRequest, self.list_targets),
            ("TransactionExecutionService", "ExecuteTransaction", pb.ExecuteTransactionRequest, self.execute),
            ("TransactionExecutionService", "SimulateTransaction", pb.SimulateTransactionRequest, self.simulate),
        ]:
            path = f"/kelm.rpc.{service}/{method}"
            response = self.responses[path] = getattr(pb, f"{method}Response")
            self.router.unary(path, *protobuf_codec(request), self._scriptable(path, response, handler))
        self.router.stream("/kelm.rpc.SubscriptionService/SubscribeCheckpoints",
                           *protobuf_codec(pb.SubscribeCheckpointsRequest), self.subscribe_checkpoints)

    def _scriptable(self, path, response_class, handler):
        """`handler`, unless a reply was scripted for this call (see `localnet.faults`)."""
        async def handle(request):
            scripted = self.faults.take_reply(path)
            if scripted is None:
                return await handler(request)
            reply = await handler(request) if scripted.merge else response_class()
            json_format.Parse(scripted.json, reply)  # merges into what is there
            return reply
        return handle

    # --- ledger reads -------------------------------------------------------------

    async def get_service_info(self, request):
        latest = self.chain.checkpoints[-1]
        return self.pb.GetServiceInfoResponse(
            chain_id=crypto.b58encode(self.chain.checkpoints[0].digest), chain=CHAIN_NAME,
            epoch=self.chain.state.epoch, checkpoint_height=latest.sequence_number,
            timestamp=latest.summary.timestamp, lowest_available_checkpoint=0,
            lowest_available_checkpoint_objects=0, server=SERVER_VERSION)

    async def get_epoch(self, request):
        mask = _mask(request, self.pb.Epoch.DESCRIPTOR)
        epoch = request.epoch if request.HasField("epoch") else None
        message = self.chain.epoch_message(epoch)
        if message is None:
            raise GrpcError("NOT_FOUND", f"epoch {epoch} not found")
        return self.pb.GetEpochResponse(epoch=masks.apply(message, mask))

    async def get_object(self, request):
        mask = _mask(request, self.pb.Object.DESCRIPTOR)
        object_id = _parse(_required(request, "object_id"), "object_id")
        if request.HasField("version"):
            obj = self.chain.store.at_version(object_id, request.version)
            if obj is None:
                raise GrpcError("NOT_FOUND", f"object {crypto.id_text(object_id)} has no version {request.version}")
        else:
            obj = self.chain.store.current(object_id)
            if obj is None:
                raise GrpcError("NOT_FOUND", f"object {crypto.id_text(object_id)} not found")
        return self.pb.GetObjectResponse(object=masks.apply(wire.object_to_wire(obj, self.pb), mask))

    async def get_checkpoint(self, request):
        mask = _mask(request, self.pb.Checkpoint.DESCRIPTOR)
        which = request.WhichOneof("checkpoint_id")
        checkpoints = self.chain.checkpoints
        if which is None:
            checkpoint = checkpoints[-1]
        elif which == "sequence_number":
            if request.sequence_number >= len(checkpoints):
                raise GrpcError("NOT_FOUND", f"checkpoint {request.sequence_number} not found")
            checkpoint = checkpoints[request.sequence_number]
        else:
            found = [c for c in checkpoints if crypto.b58encode(c.digest) == request.digest]
            if not found:
                raise GrpcError("NOT_FOUND", f"checkpoint {request.digest} not found")
            checkpoint = found[0]
        return self.pb.GetCheckpointResponse(checkpoint=masks.apply(self.chain.checkpoint_message(checkpoint), mask))

    async def get_transaction(self, request):
        mask = _mask(request, self.pb.ExecutedTransaction.DESCRIPTOR)
        text = _required(request, "digest")
        try:
            digest = crypto.parse_digest(text)
        except ValueError as e:
            raise invalid_argument("digest", str(e)) from None
        record = self.chain.transactions.get(digest)
        if record is None:
            raise GrpcError("NOT_FOUND", f"transaction {text} not found")
        return self.pb.GetTransactionResponse(transaction=masks.apply(views.executed_transaction(self.pb, record), mask))

    async def get_balance(self, request):
        owner = _parse(_required(request, "owner"), "owner")
        return self.pb.GetBalanceResponse(balance=self.chain.balance(owner))

    async def list_owned_objects(self, request):
        mask = _mask(request, self.pb.Object.DESCRIPTOR)
        owner = _parse(_required(request, "owner"), "owner")
        object_type = request.object_type if request.HasField("object_type") else None
        if object_type is not None and object_type not in records.OBJECT_TYPES:
            raise invalid_argument("object_type", f"unknown object type {object_type!r}")
        objects = self.chain.store.owned_by(owner, object_type)
        page, token = _page(objects, request, 1, owner + (object_type or "").encode(), lambda o: o.id)
        reply = self.pb.ListOwnedObjectsResponse(objects=[masks.apply(wire.object_to_wire(o, self.pb), mask)
                                                          for o in page])
        if token is not None:
            reply.next_page_token = token
        return reply

    async def list_targets(self, request):
        mask = _mask(request, self.pb.Target.DESCRIPTOR)
        state = self.chain.state
        status = request.status if request.HasField("status") else None
        if status is not None and status not in TARGET_STATUSES:
            raise invalid_argument("status", f"unknown target status {status!r}; one of {', '.join(TARGET_STATUSES)}")
        epoch = request.epoch if request.HasField("epoch") else None
        targets = [t for _, t in sorted(state.targets.items())
                   if status in (None, t.status_at(state.epoch)) and epoch in (None, t.generation_epoch)]
        key = f"{status}/{epoch}".encode()
        page, token = _page(targets, request, 2, key, lambda t: t.id)
        reply = self.pb.ListTargetsResponse(targets=[masks.apply(views.target(self.pb, t, state.epoch), mask)
                                                     for t in page])
        if token is not None:
            reply.next_page_token = token
        return reply

    # --- execution -------------------------------------------------------------------

    def _injected_conflict(self, data):
        if self.faults.take_lock_conflict():
            raise self.chain.lock_conflict(data)

    async def execute(self, request):
        mask = _mask(request, self.pb.ExecutedTransaction.DESCRIPTOR)
        tx = _required(request, "transaction")
        executed = self.chain.execute(tx, list(request.signatures), before_run=self._injected_conflict)
        return self.pb.ExecuteTransactionResponse(transaction=masks.apply(executed, mask))

    async def simulate(self, request):
        mask = _mask(request, self.pb.SimulateTransactionResponse.DESCRIPTOR)
        tx = _required(request, "transaction")
        reply = self.pb.SimulateTransactionResponse(transaction=self.chain.execute(tx, [], simulate=True))
        return masks.apply(reply, mask)

    # --- checkpoints ----------------------------------------------------------------------

    def _publish(self, checkpoint):
        for queue in self.streams:
            queue.put_nowait(checkpoint)

    async def subscribe_checkpoints(self, request, closed):
        mask = _mask(request, self.pb.Checkpoint.DESCRIPTOR)
        queue = asyncio.Queue()
        self.streams.add(queue)
        try:
            while True:
                getter = asyncio.ensure_future(queue.get())
                closer = asyncio.ensure_future(closed.wait())
                await asyncio.wait({getter, closer}, return_when=asyncio.FIRST_COMPLETED)
                closer.cancel()
                if not getter.done():
                    getter.cancel()
                    return
                item = getter.result()
                if isinstance(item, GrpcError):
                    raise item
                if item is None:
                    return
                message = masks.apply(self.chain.checkpoint_message(item), mask)
                yield self.pb.SubscribeCheckpointsResponse(cursor=item.sequence_number, checkpoint=message)
        finally:
            self.streams.discard(queue)

    def end_streams(self, error=None):
        """Ends every open checkpoint stream: cleanly, or with the status `error`."""
        for queue in list(self.streams):
            queue.put_nowait(error)
        return len(self.streams)

    async def run_checkpoints(self):
        """Certifies executed transactions shortly after they ran, unless told to wait."""
        while True:
            await self.wakeup.wait()
            self.wakeup.clear()
            await asyncio.sleep(self.interval + self.faults.checkpoint_delay)
            await self.faults.resumed.wait()
            if self.chain.pending:
                self.chain.make_checkpoint()

    # --- HTTP: proxy downloads and control ---------------------------------------------

    async def http(self, request, responder):
        if request.headers.get("content-type", "").startswith("application/grpc"):
            await self.router.handle(request, responder)
            return
        try:
            await self._http(request, responder)
        except StreamClosed:
            pass
        except Exception as e:  # a fault of this server: answer it, keep serving
            traceback.print_exception(e, file=sys.stderr)
            await _respond(responder, 500, f"localnet: {type(e).__name__}: {e}\n")

    async def _http(self, request, responder):
        url = urllib.parse.urlsplit(request.path)
        parts = url.path.strip("/").split("/")
        params = dict(urllib.parse.parse_qsl(url.query))
        if request.method in ("GET", "POST") and parts[0] == "_control" and len(parts) == 2 and parts[1] in CONTROL:
            try:
                body = CONTROL[parts[1]](self, params)
            except (KeyError, ValueError) as e:
                await _respond(responder, 400, f"bad control request: {e}\n")
                return
            await _respond(responder, 200, json.dumps(body, sort_keys=True) + "\n", "application/json")
        elif request.method == "GET" and len(parts) == 2 and parts[0] in ("model", "data"):
            status, body = await self.download(parts[0], urllib.parse.unquote(parts[1]))
            await _respond(responder, status, body, "application/octet-stream" if status == 200 else "text/plain")
        else:
            await _respond(responder, 404, f"no such resource: {request.method} {url.path}\n")

    async def download(self, what, id_text):
        try:
            object_id = crypto.parse_address(id_text)
        except ValueError:
            return 400, f"invalid {what} id {id_text!r}\n"
        state = self.chain.state
        if what == "model":
            _, model = state.model(object_id)
            if model is None:
                return 404, f"model {crypto.id_text(object_id)} not found\n"
            manifest = model.manifest
        else:
            target = state.targets.get(object_id)
            if target is None or target.data_manifest is None:
                return 404, f"no submission data for target {crypto.id_text(object_id)}\n"
            manifest = target.data_manifest
        url, checksum, size = manifest
        host = urllib.parse.urlsplit(url).hostname
        if urllib.parse.urlsplit(url).scheme != "http" or host not in ("127.0.0.1", "localhost", "::1"):
            return 502, f"the proxy only fetches http URLs on the loopback interface, not {url}\n"
        try:
            body = await asyncio.to_thread(_fetch, url)
        except (OSError, urllib.error.URLError, ValueError) as e:
            return 502, f"fetching {url} failed: {e}\n"
        if len(body) != size or crypto.blake2b256(body) != checksum:
            return 502, f"the content at {url} does not match its manifest\n"
        return 200, body


def _fetch(url):
    with urllib.request.urlopen(url, timeout=FETCH_TIMEOUT) as reply:
        return reply.read()


async def _respond(responder, status, body, content_type="text/plain"):
    data = body.encode() if isinstance(body, str) else body
    try:
        await responder.send_headers([(":status", str(status)), ("content-type", content_type),
                                      ("content-length", str(len(data)))])
        await responder.send_data(data, end_stream=True)
    except StreamClosed:
        pass


def _code(text):
    return int(text) if text.isdigit() else CODES[text.upper()]


def _control_lock_conflicts(node, params):
    node.faults.lock_conflicts = int(params.get("count", "1"))
    return {"lock_conflicts": node.faults.lock_conflicts}


def _control_checkpoints(node, params):
    if "delay" in params:
        node.faults.checkpoint_delay = float(params["delay"])
    if params.get("pause") == "1":
        node.faults.pause()
    elif params.get("pause") == "0":
        node.faults.resume()
    return {"delay": node.faults.checkpoint_delay, "paused": not node.faults.resumed.is_set()}


def _control_end_subscriptions(node, params):
    error = GrpcError(_code(params["code"]), params.get("message", "")) if "code" in params else None
    return {"ended": node.end_streams(error)}


def _control_fail(node, params):
    count = int(params.get("count", "1"))
    node.faults.fail(params["method"], _code(params.get("code", "UNAVAILABLE")), params.get("message", ""), count)
    return {"method": params["method"], "count": count}


def _control_reply(node, params):
    method = params["method"]
    count = int(params.get("count", "1"))
    path = method if method in node.responses else next(
        (p for p in node.responses if p.rsplit("/", 1)[-1] == method), None)
    if path is None:
        raise ValueError(f"no unary method {method!r}")
    try:  # a script that does not parse is refused now, not at the call
        json_format.Parse(params["json"], node.responses[path]())
    except json_format.ParseError as e:
        raise ValueError(str(e)) from None
    node.faults.script_reply(path, params["json"], params.get("merge") == "1", count)
    return {"method": method, "count": count}


def _control_reset(node, params):
    node.faults.reset()
    return {"reset": True}


def _control_accounts(node, params):
    return {name: {"secret": a.secret.hex(), "address": a.address.hex()} for name, a in node.chain.accounts.items()}


def _control_calls(node, params):
    calls = list(node.faults.calls)
    if params.get("clear") == "1":
        node.faults.calls.clear()
    return {"calls": calls}


def _json_value(value):
    """A decoded canonical value as JSON: bytes as hex, tensors as values and shape, variants as
    {"name": value} (a unit variant as its name), tuples as lists."""
    if isinstance(value, Variant):
        return value.name if value.value is None else {value.name: _json_value(value.value)}
    if isinstance(value, (bytes, bytearray)):
        return value.hex()
    if isinstance(value, records.Tensor):
        return {"values": list(value.values), "shape": list(value.shape)}
    if isinstance(value, dict):
        return {k: _json_value(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_value(v) for v in value]
    return value


def _control_transactions(node, params):
    """The latest executed user transactions, oldest first, as the node decoded them."""
    count = int(params.get("count", "1"))
    found = []
    for record in reversed(list(node.chain.transactions.values())):
        if len(found) == count:
            break
        tx = record.message.transaction
        if not tx.HasField("kind") or wire.kind_name(tx.kind) in records.SYSTEM_KINDS:
            continue
        data = next(d for d in wire.transaction_data_candidates(tx) if crypto.transaction_digest(d) == record.digest)
        kind = data.value["kind"]
        effects = record.message.effects
        created = [{"id": crypto.id_text(bytes.fromhex(change.object_id)), "type": change.object_type}
                   for change in effects.changed_objects if change.id_operation == 2]
        found.append({"digest": crypto.b58encode(record.digest), "sender": data.value["sender"].hex(),
                      "gas_payment": _json_value(data.value["gas_payment"]), "kind": kind.name,
                      "fields": _json_value(kind.value), "created": created,
                      "status": "success" if effects.status.success else effects.status.error.description})
    return {"transactions": found[::-1]}


def _control_status(node, params):
    chain = node.chain
    return {"epoch": chain.state.epoch, "checkpoint": chain.checkpoints[-1].sequence_number,
            "pending": len(chain.pending), "streams": len(node.streams)}


# GET or POST "/_control/<name>?<parameters>"; every answer is JSON.
CONTROL = {
    "lock-conflicts": _control_lock_conflicts,  # count: the next n executions conflict
    "checkpoints": _control_checkpoints,  # delay: seconds before each checkpoint; pause: 1 or 0
    "end-subscriptions": _control_end_subscriptions,  # code, message: end streams with a status
    "fail": _control_fail,  # method, code, message, count (-1: until reset)
    "reply": _control_reply,  # method (path or name), json, merge: 1 into the node's reply, count (-1: until reset)
    "reset": _control_reset,  # clears every fault
    "accounts": _control_accounts,  # the genesis accounts' secrets and addresses
    "status": _control_status,  # epoch, latest checkpoint, pending transactions, open streams
    "calls": _control_calls,  # the latest gRPC method paths on every port, oldest first; clear: 1 empties
    "transactions": _control_transactions,  # count: the latest n user transactions, decoded, with created ids
}
