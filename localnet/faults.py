"""Faults that tests ask for through the control interface.

- lock conflicts: the next n ExecuteTransaction calls fail with an
  object-lock conflict naming the transaction's gas coin;
- method statuses: the next n calls of a method (its full path, or its bare
  name for any service) answer with a chosen status; n = -1 keeps failing
  until reset;
- checkpoints: paused, or each delayed by a number of seconds;
- scripted replies: the next n calls of a unary method answer with a reply given as protobuf JSON, either in place of the
  node's own reply or merged into it; scripts of one method queue up, each
  used for its count (-1: for good) before the next one.
Ending the open checkpoint streams is an action of the node, not a fault.

`calls` keeps the paths of the latest gRPC calls on every port, oldest
first, so tests can see which calls a client made and in which order.
"""

import asyncio
import collections
import dataclasses

from .grpc import GrpcError


@dataclasses.dataclass
class ScriptedReply:
    json: str
    merge: bool  # False: in place of the node's reply
    remaining: int  # -1: every call


@dataclasses.dataclass
class MethodFailure:
    code: int
    message: str
    remaining: int  # -1: every call


class Faults:
    def __init__(self):
        self.resumed = asyncio.Event()
        self.calls = collections.deque(maxlen=10000)
        self.reset()

    def reset(self):
        self.lock_conflicts = 0
        self.failures = {}  # method path or bare name -> MethodFailure
        self.checkpoint_delay = 0.0
        self.replies = {}  # method path -> [ScriptedReply]
        self.resume()

    def pause(self):
        self.resumed.clear()

    def resume(self):
        self.resumed.set()

    def take_lock_conflict(self):
        if self.lock_conflicts > 0:
            self.lock_conflicts -= 1
            return True
        return False

    def fail(self, method, code, message, count):
        self.failures[method] = MethodFailure(code, message, count)

    def before_call(self, path):
        """The gRPC routers' hook: notes the call, and raises the status chosen for this method, if any."""
        self.calls.append(path)
        for key in (path, path.rsplit("/", 1)[-1]):
            failure = self.failures.get(key)
            if failure is None:
                continue
            if failure.remaining > 0:
                failure.remaining -= 1
                if failure.remaining == 0:
                    del self.failures[key]
            raise GrpcError(failure.code, failure.message)

    def script_reply(self, path, json, merge, count):
        self.replies.setdefault(path, []).append(ScriptedReply(json, merge, count))

    def take_reply(self, path):
        """The scripted reply for this call of `path`, if any."""
        queue = self.replies.get(path)
        if not queue:
            return None
        scripted = queue[0]
        if scripted.remaining > 0:
            scripted.remaining -= 1
            if scripted.remaining == 0:
                queue.pop(0)
        return scripted
