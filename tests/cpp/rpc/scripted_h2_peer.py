"""A scripted HTTP/2 gRPC peer on 127.0.0.1 for the transport tests: it winds
connections down, closes them, delays its SETTINGS, drops new connections
before its SETTINGS, holds and releases streams, lowers its stream limit
(to 0 too, in a new connection's first SETTINGS too), answers requests
before they are whole and reads slowly, when told to or, in churn mode, at
random moments drawn from a seed. It tells what it did to every request, so a test can hold each call's
outcome against the peer's account.

    scripted_h2_peer.py '{"settings_delay": 0.5, "max_streams": 2, ...}'

Settings (JSON, all optional):
  settings_delay   seconds a new connection waits before the peer's SETTINGS
                   (and anything else it sends) go out; [low, high] for a
                   random delay per connection
  max_streams      the MAX_CONCURRENT_STREAMS it announces (default 100)
  window           "narrow" (default: 65,535 bytes a stream and for the
                   connection, opened as requests are read) or "wide"
                   (2^31-1 for both from the start, as servers tuned for
                   throughput open them: a client may send a request of
                   many MiB without waiting for a WINDOW_UPDATE)
  read_rate        bytes a second it reads of each connection's socket at
                   most (default: as fast as they come)
  answer_pings     false: it never acknowledges the client's PINGs, as if
                   each acknowledgement took for ever to arrive; a number:
                   it acknowledges each that many seconds after reading it
                   (default true: at once)
  ping_policy      {"min_interval": S, "strikes": K}: it polices the
                   client's PINGs as gRPC's servers do (S 300 and K 2 at
                   their defaults): a PING that comes less than S seconds
                   after the connection's previous one, while the peer has
                   written no DATA or HEADERS on it since, is a strike;
                   writing DATA or HEADERS clears the strikes and the
                   previous PING's time (the next PING is free); the strike
                   past K ends the connection: GOAWAY ENHANCE_YOUR_CALM with
                   its last stream the newest and the debug data
                   "too_many_pings", then the socket closes
  quiet_for        seconds a "Quiet" or "QuietStream" request is held
                   silent (default 1)
  seed             for churn mode
  churn            null, or {"tick": [low, high], "lower": [low, high],
                   "raise": [low, high]}: at random moments (each tick) it
                   winds a connection down (GOAWAY NO_ERROR with its last
                   stream the newest or a middle one, or GOAWAY with an
                   error code, then closes it), closes one, lowers or raises
                   a connection's limit (to a number in "lower" or "raise",
                   or to 0 for a moment), or releases held streams; it
                   drops a new connection before its SETTINGS (closed or
                   reset) with the chance "drop" while another one is up,
                   announces a limit of 0 in a new connection's first
                   SETTINGS for a moment with the chance "zero_first", and
                   reads a new connection at a rate drawn from "slow" ([low,
                   high] bytes a second) with the chance "slow_chance"; and
                   it decides each "Random" request's fate at random (an
                   early answer among them, with the chance "early")
  deadline         seconds after which it gives up and exits (default 120)

What a request gets, once it has arrived whole, follows its path's last
part: "Answer" the message "c{n}" (the connection's number) at once; "Hold"
nothing until released; "Stream" the headers, then the messages "c{n}"
three times, then OK; "Quiet" nothing for quiet_for seconds, then the
message "c{n}" and OK; "QuietStream" the headers and the message "c{n}"
at once, then nothing for quiet_for seconds, then "c{n}" twice more and
OK; "Random" (churn mode) any of these, held for a while or refused with
REFUSED_STREAM. "Early" gets the message "c{n}" and OK as
soon as its headers arrive, and the peer never opens its stream's window
for the rest of it (nor resets it: RFC 9113 8.1 allows both). The
request's "x-call" header names it in the log.

Commands, one a line on standard input (a connection is "c{n}" or "all"):
  goaway CONN CODE newest|middle|zero   GOAWAY naming that last stream
  close CONN                            closes the socket
  limit CONN N                          SETTINGS MAX_CONCURRENT_STREAMS N
  release CONN                          answers what it holds
  drop close|reset [SECONDS]            closes the next new connection before
                                        its SETTINGS (a FIN, or a reset),
                                        SECONDS after it came (default: at once)
  first-limit N                         the next new connection announces a
                                        limit of N in its first SETTINGS
  bytes CALL                            prints "bytes CALL N": the request
                                        bytes of CALL read so far
  ahead CALL                            prints "ahead CALL N": the request
                                        bytes its connection had read before
                                        CALL's headers arrived
  ping CONN                             sends a PING
  freeze                                churn takes no more actions, every
                                        limit goes back to max_streams, what
                                        is held stays held, and new requests
                                        are answered at once
  stop                                  releases everything held and holds
                                        nothing more: "Hold" and "Random"
                                        requests are answered at once, and
                                        churn takes no more actions
  quit                                  (or end of input) exits once every
                                        connection has ended

Lines it prints (a call is its "x-call" value):
  port N                     listening
  open c{n}                  a connection came; "live L" counts the ones
                             neither wound down nor closed by the peer
  seen CALL c{n} s{id}       a request's headers arrived
  whole CALL c{n}            the rest of it arrived (its END_STREAM)
  answered CALL c{n}         its whole reply went out
  refused CALL c{n}          it was never processed: reset REFUSED_STREAM,
                             or beyond a GOAWAY's last stream
  killed CALL c{n}           it was processed, and its connection closed or
                             was wound down with an error before the reply
  reset CALL c{n}            the client reset it
  abandoned CALL c{n} CODE   the client reset it, with that code, after the
                             peer had answered it whole (an early answer)
  late CALL c{n}             a request came after the peer closed its
                             connection: never processed
  dropped c{n}               a new connection closed before its SETTINGS
  ping c{n} GAP              the client sent a PING, GAP seconds after its
                             previous PING on the connection ("+0.203"),
                             or "-" for its first
  strike c{n} K              (ping_policy) that PING was a strike, the Kth
  calm c{n}                  (ping_policy) the peer ended the connection
                             with GOAWAY ENHANCE_YOUR_CALM "too_many_pings"
  pong c{n} N                the client acknowledged the peer's PING; the
                             peer read N request bytes of the connection
                             between sending it and the acknowledgement
  acked c{n}                 the client acknowledged the peer's SETTINGS
  churned c{n}               (churn mode) the client closed a connection
                             that let calls out, within 9 s of its last
                             call: a connection made for too few calls
  closed c{n}                a connection ended
  command LINE               a command was taken
  done most M open K         at exit: the most live connections at once,
                             and the connections still open
"""
import json
import os
import random
import select
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
from hyperframe.frame import GoAwayFrame, SettingsFrame

GRPC_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
REFUSED_STREAM = 7
ENHANCE_YOUR_CALM = 11
MAX_CONCURRENT_STREAMS = 3
WIDE_WINDOW = 2**31 - 1
NARROW_WINDOW = 65535
# A connection the client closes sooner after its last call was made for
# too few calls (the client keeps an idle one for 10 s).
CHURN_IDLE = 9.0


def grpc_message(payload):
    return b"\x00" + len(payload).to_bytes(4, "big") + payload


def say(*words):
    print(*words, flush=True)


def request_headers(event):
    """A request's header fields as a dict of texts."""
    def text(value):
        return value.decode() if isinstance(value, bytes) else value
    return {text(name): text(value) for name, value in event.headers}


class Request:
    def __init__(self, call, action, stream_id):
        self.call = call
        self.action = action
        self.stream_id = stream_id
        self.whole = False  # its END_STREAM arrived
        self.released = False  # released before it was whole
        self.done = False  # answered, refused, killed or reset
        self.release_at = None  # churn: when a held request is answered
        self.early = False  # answered before it was whole; its window stays shut
        self.received = 0  # its DATA bytes read so far
        self.ahead = 0  # its connection's request bytes read before its headers


class Connection:
    def __init__(self, sock, number, delay, max_streams, wide):
        self.sock = sock
        self.number = number
        self.name = "c%d" % number
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.wide = wide
        if wide:
            self.h2.local_settings = h2.settings.Settings(client=False, initial_values={
                h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
                h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: self.h2.DEFAULT_MAX_HEADER_LIST_SIZE,
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: WIDE_WINDOW,
            })
        self.requests = {}  # by stream id
        self.newest = 0  # the newest stream seen
        self.last_stream = None  # set once the peer sent GOAWAY
        self.closing_at = None  # an error GOAWAY: closed shortly after
        self.settings_at = time.monotonic() + delay
        self.settings_sent = False
        self.drop = None  # "close" or "reset": dropped instead of sending SETTINGS
        self.drop_only_while_another_is_up = False
        self.closed_at = None
        self.early = b""
        self.max_streams = max_streams  # the limit announced last
        self.restore_at = None  # a limit of 0 for a moment: when it goes back
        self.restore_to = max_streams
        self.busy_until = time.monotonic()  # when it last had a request open
        self.read_rate = None  # bytes a second it is read at most; None: no limit
        self.allowance = 0.0  # bytes it may read now, under read_rate
        self.received = 0  # request bytes (DATA) read on it
        self.pings = {}  # the PINGs it sent and awaits: `received` when each went out, by its data
        self.answer_pings = True
        self.delayed_acks = []  # (when, frames): PING acknowledgements held back, in time order
        self.last_ping_at = None  # when the client's previous PING came
        self.policed_since = None  # ping_policy: the previous PING since DATA or HEADERS went out
        self.strikes = 0  # ping_policy: since DATA or HEADERS went out

    def send_settings(self):
        self.h2.initiate_connection()
        if self.wide:
            self.h2.increment_flow_control_window(WIDE_WINDOW - NARROW_WINDOW)
        self.settings_sent = True
        self.sock.sendall(with_limit(self.h2.data_to_send(), self.max_streams) + self.early)
        self.early = b""

    def flush(self):
        outgoing = self.h2.data_to_send()
        if writes_data_or_headers(outgoing):
            self.policed_since = None
            self.strikes = 0
        if self.answer_pings is not True:
            outgoing, acks = split_ping_acks(outgoing)
            if acks and self.answer_pings is not False:
                self.delayed_acks.append((time.monotonic() + self.answer_pings, acks))
        if not self.settings_sent:
            self.early += outgoing
        elif outgoing:
            self.sock.sendall(outgoing)

    def live(self):
        return self.last_stream is None

    def up(self):
        return self.settings_sent and self.live()

    def open_requests(self):
        return [r for r in self.requests.values() if not r.done]

    def idle_for(self, now):
        """How long no request has been open on it; 0 while one is."""
        if self.open_requests():
            return 0.0
        return now - self.busy_until


def split_ping_acks(frames):
    """`frames` (whole HTTP/2 frames) less the PING acknowledgements, and
    those acknowledgements."""
    kept = bytearray()
    acks = bytearray()
    for kind, flags, start, end in frames_of(frames):
        is_ack = kind == 6 and flags & 1
        (acks if is_ack else kept).extend(frames[start:end])
    return bytes(kept), bytes(acks)


def frames_of(frames):
    """The (type, flags, start, end) of each whole HTTP/2 frame in `frames`."""
    at = 0
    while at < len(frames):
        end = at + 9 + int.from_bytes(frames[at:at + 3], "big")
        yield frames[at + 3], frames[at + 4], at, end
        at = end


def writes_data_or_headers(frames):
    return any(kind in (0, 1) for kind, _, _, _ in frames_of(frames))  # DATA, HEADERS


def with_limit(initial, n):
    """h2's first SETTINGS frame (at the head of `initial`) announcing a
    MAX_CONCURRENT_STREAMS of n, so that a client that has the peer's
    SETTINGS has its limit too; h2 itself keeps enforcing its own."""
    length = int.from_bytes(initial[:3], "big")
    assert initial[3] == 4, "h2's output starts with its SETTINGS"
    payload = bytearray(initial[9:9 + length])
    for at in range(0, length, 6):
        if int.from_bytes(payload[at:at + 2], "big") == MAX_CONCURRENT_STREAMS:
            payload[at + 2:at + 6] = n.to_bytes(4, "big")
            return initial[:9] + bytes(payload) + initial[9 + length:]
    payload += MAX_CONCURRENT_STREAMS.to_bytes(2, "big") + n.to_bytes(4, "big")
    return (len(payload)).to_bytes(3, "big") + initial[3:9] + bytes(payload) + initial[9 + length:]


def raw_limit(n):
    # Sent past h2, which keeps enforcing its own (higher) limit.
    frame = SettingsFrame(0)
    frame.settings = {MAX_CONCURRENT_STREAMS: n}
    return frame.serialize()


class Peer:
    def __init__(self, settings):
        self.delay = settings.get("settings_delay", 0)
        self.max_streams = settings.get("max_streams", 100)
        self.wide = settings.get("window", "narrow") == "wide"
        self.read_rate = settings.get("read_rate")
        self.answer_pings = settings.get("answer_pings", True)
        self.ping_policy = settings.get("ping_policy")
        self.quiet_for = settings.get("quiet_for", 1.0)
        self.rng = random.Random(settings.get("seed", 0))
        self.churn = settings.get("churn")
        self.drop_chance = (self.churn or {}).get("drop", 0)
        self.drop_next = None  # "close" or "reset": how the next new connection is dropped
        self.drop_delay_next = 0.0  # and how long after it came
        self.first_limit_next = None  # the limit the next new connection announces first
        self.frozen = False
        self.deadline = time.monotonic() + settings.get("deadline", 120)
        self.connections = []
        self.closing = []  # closed by the peer, read until the client leaves
        self.taken = 0
        self.pings_sent = 0
        self.most_live = 0
        self.quitting = False
        self.holding = True  # until "stop"
        self.next_tick = time.monotonic()

    def finished(self, conn, request, word):
        """The peer is done with `request`: it says so, as `word`."""
        request.done = True
        conn.busy_until = time.monotonic()
        say(word, request.call, conn.name)

    # --- connections -----------------------------------------------------

    def accept(self, listener):
        # A connection the client has closed by now is counted out first,
        # though its end has not been read yet.
        for conn in list(self.connections):
            try:
                ended = conn.sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
            except BlockingIOError:
                ended = False
            except OSError:
                ended = True
            if ended:
                self.close(conn, by_client=True)
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.taken += 1
        delay = self.delay
        if isinstance(delay, list):
            delay = self.rng.uniform(delay[0], delay[1])
        if self.drop_next:
            delay = max(delay, self.drop_delay_next)
        conn = Connection(sock, self.taken, delay, self.max_streams, self.wide)
        conn.read_rate = self.read_rate
        conn.answer_pings = self.answer_pings
        if self.first_limit_next is not None:
            conn.max_streams = self.first_limit_next
            self.first_limit_next = None
        elif self.churn is not None and self.rng.random() < self.churn.get("zero_first", 0):
            conn.max_streams = 0
            conn.restore_at = conn.settings_at + self.rng.uniform(0.05, 0.4)
        if self.churn is not None and self.rng.random() < self.churn.get("slow_chance", 0):
            conn.read_rate = self.rng.uniform(*self.churn["slow"])
        if self.drop_next:
            conn.drop = self.drop_next
        elif self.drop_chance > 0 and self.rng.random() < self.drop_chance:
            conn.drop = self.rng.choice(["close", "reset"])
            conn.drop_only_while_another_is_up = True
        self.drop_next = None
        self.drop_delay_next = 0.0
        self.connections.append(conn)
        live = sum(1 for c in self.connections if c.live())
        self.most_live = max(self.most_live, live)
        say("open", conn.name, "live", live)
        if delay <= 0:
            self.come_up(conn)

    def come_up(self, conn):
        """Sends the connection's SETTINGS, or drops it instead: closed, or
        reset, before its SETTINGS. Churn drops one only while another one
        is up, so that a client always has somewhere to go."""
        others_up = any(c.up() for c in self.connections if c is not conn)
        if conn.drop and not (conn.drop_only_while_another_is_up and (self.frozen or not others_up)):
            self.connections.remove(conn)
            say("dropped", conn.name)
            if conn.drop == "reset":
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.sock.close()
                return
            # A FIN, read until the client leaves (closing a socket with
            # bytes unread would reset it instead).
            conn.sock.shutdown(socket.SHUT_WR)
            conn.closed_at = time.monotonic()
            self.closing.append(conn)
            return
        conn.send_settings()
    def close(self, conn, by_client=False):
        """Ends the connection: what it holds is lost. The socket is shut for
        writing (a FIN after whatever was sent) and read until the client
        leaves, so nothing already sent to the client is lost to a reset.
        `by_client`: the client closed it first; under churn, one that let
        calls out and closed soon after its last call was churned."""
        if conn not in self.connections:
            return
        now = time.monotonic()
        if (by_client and self.churn is not None and conn.up() and conn.max_streams > 0
                and conn.idle_for(now) < CHURN_IDLE):
            say("churned", conn.name)
        for request in conn.open_requests():
            processed = conn.last_stream is None or request.stream_id <= conn.last_stream
            self.finished(conn, request, "killed" if processed else "refused")
        self.connections.remove(conn)
        say("closed", conn.name)
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            conn.sock.close()
            return
        conn.closed_at = time.monotonic()
        self.closing.append(conn)

    def drain(self, conn):
        """Reads a closed connection until the client leaves; the requests
        that still come are "late": the peer never processes them."""
        try:
            data = conn.sock.recv(65536)
        except OSError:
            data = b""
        if data:
            try:
                events = conn.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                events = []
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    say("late", request_headers(event).get("x-call", "-"), conn.name)
        if not data or time.monotonic() - conn.closed_at > 5:
            self.closing.remove(conn)
            conn.sock.close()

    def goaway(self, conn, code, which, debug=b""):
        if conn.last_stream is not None or not conn.settings_sent:
            return
        held = sorted(r.stream_id for r in conn.open_requests())
        if which == "newest":
            last = conn.newest
        elif which == "middle" and held:
            last = held[(len(held) - 1) // 2]  # the older half is taken
        else:
            last = 0
        conn.flush()
        frame = GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = code
        frame.additional_data = debug
        conn.sock.sendall(frame.serialize())
        conn.last_stream = last
        for request in conn.open_requests():
            if request.stream_id > last:
                self.finished(conn, request, "refused")
        if code != 0:
            conn.closing_at = time.monotonic() + 0.01

    def limit(self, conn, n):
        conn.max_streams = n
        conn.restore_at = None
        if not conn.settings_sent:
            return
        conn.flush()
        conn.sock.sendall(raw_limit(n))

    def zero_for_a_while(self, conn, now):
        """A limit of 0 (no new stream at all), then back to what it was."""
        restore_to = conn.max_streams
        self.limit(conn, 0)
        conn.restore_to = restore_to
        conn.restore_at = now + self.rng.uniform(0.05, 0.4)

    def release(self, conn):
        for request in conn.open_requests():
            if request.action not in ("Hold", "Random"):
                continue
            if request.whole:
                self.answer(conn, request)
            else:
                request.released = True  # answered once whole

    # --- requests --------------------------------------------------------

    def answer(self, conn, request, messages=1):
        if request.done:
            return
        text = conn.name.encode()
        try:
            conn.h2.send_headers(request.stream_id, GRPC_HEADERS)
            for _ in range(messages):
                conn.h2.send_data(request.stream_id, grpc_message(text))
            conn.h2.send_headers(request.stream_id, [("grpc-status", "0")], end_stream=True)
        except h2.exceptions.ProtocolError:  # the client reset it meanwhile
            return
        conn.flush()
        self.finished(conn, request, "answered")

    def begin_stream(self, conn, request):
        """A "QuietStream": its headers and a first message, at once."""
        try:
            conn.h2.send_headers(request.stream_id, GRPC_HEADERS)
            conn.h2.send_data(request.stream_id, grpc_message(conn.name.encode()))
        except h2.exceptions.ProtocolError:  # the client reset it meanwhile
            return
        conn.flush()

    def end_stream(self, conn, request):
        """A "QuietStream": two more messages, then OK."""
        if request.done:
            return
        try:
            for _ in range(2):
                conn.h2.send_data(request.stream_id, grpc_message(conn.name.encode()))
            conn.h2.send_headers(request.stream_id, [("grpc-status", "0")], end_stream=True)
        except h2.exceptions.ProtocolError:  # the client reset it meanwhile
            return
        conn.flush()
        self.finished(conn, request, "answered")

    def on_ping(self, conn):
        """The client's PING: told with its gap, and policed (ping_policy)."""
        now = time.monotonic()
        gap = "-" if conn.last_ping_at is None else "+%.3f" % (now - conn.last_ping_at)
        conn.last_ping_at = now
        say("ping", conn.name, gap)
        if self.ping_policy is None:
            return
        previous, conn.policed_since = conn.policed_since, now
        if previous is None or now - previous >= self.ping_policy["min_interval"]:
            return
        conn.strikes += 1
        say("strike", conn.name, conn.strikes)
        if conn.strikes > self.ping_policy["strikes"]:
            say("calm", conn.name)
            self.goaway(conn, ENHANCE_YOUR_CALM, "newest", b"too_many_pings")

    def refuse(self, conn, request):
        try:
            conn.h2.reset_stream(request.stream_id, error_code=REFUSED_STREAM)
        except h2.exceptions.ProtocolError:  # the client reset it meanwhile
            return
        conn.flush()
        self.finished(conn, request, "refused")

    def on_request(self, conn, event):
        headers = request_headers(event)
        call = headers.get("x-call", "-")
        action = headers.get(":path", "").rsplit("/", 1)[-1]
        request = Request(call, action, event.stream_id)
        request.ahead = conn.received
        conn.requests[event.stream_id] = request
        conn.newest = max(conn.newest, event.stream_id)
        say("seen", call, conn.name, "s%d" % event.stream_id)
        if conn.last_stream is not None and event.stream_id > conn.last_stream:
            self.finished(conn, request, "refused")
            return
        early = action == "Early"
        if action == "Random" and self.churn is not None:
            early = self.rng.random() < self.churn.get("early", 0)
        if early and not event.stream_ended:
            request.early = True
            self.answer(conn, request)

    def on_request_end(self, conn, stream_id):
        """The request arrived whole: the peer acts on it."""
        request = conn.requests.get(stream_id)
        if request is None or request.done:
            return
        request.whole = True
        say("whole", request.call, conn.name)
        action = request.action
        if action == "Random" and self.churn is not None:
            roll = self.rng.random()
            if roll < 0.1:
                self.refuse(conn, request)
            elif roll < 0.45:
                request.release_at = time.monotonic() + self.rng.uniform(0.01, 0.3)
            else:
                self.answer(conn, request, messages=self.rng.randint(1, 3))
        elif action == "Hold" and self.holding and not request.released:
            pass
        elif action in ("Quiet", "QuietStream") and self.holding:
            if action == "QuietStream":
                self.begin_stream(conn, request)
            request.release_at = time.monotonic() + self.quiet_for
        elif action == "Stream":
            self.answer(conn, request, messages=3)
        else:
            self.answer(conn, request)

    def receive(self, conn):
        most = 65536 if conn.read_rate is None else max(1, min(65536, int(conn.allowance)))
        try:
            data = conn.sock.recv(most)
        except OSError:
            data = b""
        if not data:
            self.close(conn, by_client=True)
            return
        conn.allowance -= len(data)
        try:
            events = conn.h2.receive_data(data)
        except h2.exceptions.ProtocolError:
            self.close(conn)
            return
        for event in events:
            if isinstance(event, h2.events.RequestReceived):
                self.on_request(conn, event)
            elif isinstance(event, h2.events.StreamEnded):
                self.on_request_end(conn, event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                request = conn.requests.get(event.stream_id)
                if request is not None and not request.done:
                    self.finished(conn, request, "reset")
                elif request is not None and request.early:
                    say("abandoned", request.call, conn.name, event.error_code)
            elif isinstance(event, h2.events.DataReceived):
                request = conn.requests.get(event.stream_id)
                conn.received += len(event.data)
                if request is not None:
                    request.received += len(event.data)
                if request is not None and request.early:
                    # The stream's window stays shut; the connection's opens.
                    conn.h2.increment_flow_control_window(event.flow_controlled_length)
                else:
                    conn.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.PingReceived):
                self.on_ping(conn)
            elif isinstance(event, h2.events.PingAckReceived):
                sent_at = conn.pings.pop(event.ping_data, None)
                if sent_at is not None:
                    say("pong", conn.name, conn.received - sent_at)
            elif isinstance(event, h2.events.SettingsAcknowledged):
                say("acked", conn.name)
        try:
            conn.flush()
        except OSError:
            self.close(conn)

    # --- commands and churn -------------------------------------------------

    def targets(self, name):
        return [c for c in self.connections if name in ("all", c.name)]

    def command(self, line):
        words = line.split()
        if not words:
            return
        verb, args = words[0], words[1:]
        say("command", line.strip())
        if verb == "quit":
            self.quitting = True
            for conn in self.connections:
                conn.read_rate = None  # so it sees the client leave
        elif verb == "first-limit":
            self.first_limit_next = int(args[0])
        elif verb == "bytes":
            received = [r.received for c in self.connections for r in c.requests.values() if r.call == args[0]]
            say("bytes", args[0], sum(received))
        elif verb == "ahead":
            ahead = [r.ahead for c in self.connections for r in c.requests.values() if r.call == args[0]]
            say("ahead", args[0], max(ahead, default=0))
        elif verb == "ping":
            for conn in self.targets(args[0]):
                self.pings_sent += 1
                data = self.pings_sent.to_bytes(8, "big")
                conn.pings[data] = conn.received
                conn.h2.ping(data)
                conn.flush()
        elif verb == "stop":
            self.churn = None
            self.holding = False
            for conn in list(self.connections):
                self.release(conn)
        elif verb == "freeze":
            self.churn = None
            self.frozen = True
            for conn in list(self.connections):
                conn.read_rate = None
                if conn.max_streams != self.max_streams:
                    try:
                        self.limit(conn, self.max_streams)
                    except OSError:  # the client left meanwhile
                        self.close(conn)
        elif verb == "drop":
            self.drop_next = args[0]
            self.drop_delay_next = float(args[1]) if len(args) > 1 else 0.0
        elif verb == "goaway":
            for conn in self.targets(args[0]):
                self.goaway(conn, int(args[1]), args[2])
        elif verb == "close":
            for conn in self.targets(args[0]):
                self.close(conn)
        elif verb == "limit":
            for conn in self.targets(args[0]):
                self.limit(conn, int(args[1]))
        elif verb == "release":
            for conn in self.targets(args[0]):
                self.release(conn)

    def tick(self, now):
        """Churn: one action on a random connection that has come up."""
        if self.churn is None or now < self.next_tick:
            return
        low, high = self.churn.get("tick", [0.02, 0.1])
        self.next_tick = now + self.rng.uniform(low, high)
        up = [c for c in self.connections if c.settings_sent and c.live()]
        if not up:
            return
        conn = self.rng.choice(up)
        roll = self.rng.random()
        if roll < 0.2:
            self.goaway(conn, 0, self.rng.choice(["newest", "middle"]))
        elif roll < 0.3:
            self.goaway(conn, self.rng.choice([2, 11]), "middle")  # INTERNAL_ERROR, ENHANCE_YOUR_CALM
        elif roll < 0.4:
            self.close(conn)
        elif roll < 0.55:
            self.limit(conn, self.rng.randint(*self.churn.get("lower", [1, 3])))
        elif roll < 0.6:
            # An idle one when there is one: the client must not take it
            # for a connection that lets a call out.
            idle = [c for c in up if not c.open_requests()]
            self.zero_for_a_while(self.rng.choice(idle) if idle else conn, now)
        elif roll < 0.7:
            self.limit(conn, self.rng.randint(*self.churn.get("raise", [4, 100])))
        else:
            self.release(conn)

    def timers(self, now):
        for conn in list(self.connections):
            if not conn.settings_sent and now >= conn.settings_at:
                try:
                    self.come_up(conn)
                except (OSError, h2.exceptions.ProtocolError):  # the client left meanwhile
                    self.close(conn)
                if conn not in self.connections:
                    continue
            if conn.closing_at is not None and now >= conn.closing_at:
                self.close(conn)
                continue
            if conn.restore_at is not None and now >= conn.restore_at:
                try:
                    self.limit(conn, conn.restore_to)
                except OSError:
                    self.close(conn)
                    continue
            try:
                while conn.delayed_acks and now >= conn.delayed_acks[0][0]:
                    conn.sock.sendall(conn.delayed_acks.pop(0)[1])
            except OSError:
                self.close(conn)
                continue
            for request in conn.open_requests():
                if request.release_at is None:
                    continue
                due = now >= request.release_at and not self.frozen
                if due or not self.holding:
                    try:
                        if request.action == "QuietStream":
                            self.end_stream(conn, request)
                        elif request.action == "Quiet":
                            self.answer(conn, request)
                        else:
                            self.answer(conn, request, messages=self.rng.randint(1, 3))
                    except OSError:
                        self.close(conn)
                        break

    def run(self, listener):
        stdin_open = True
        typed = b""  # what came on standard input, not a whole line yet
        last_refill = time.monotonic()
        while time.monotonic() < self.deadline:
            if self.quitting and not self.connections and not self.closing:
                break
            now = time.monotonic()
            for conn in self.connections:
                if conn.read_rate is not None:
                    # A tick's worth saved up at most: no burst after a pause.
                    conn.allowance = min(conn.allowance + conn.read_rate * (now - last_refill),
                                         conn.read_rate * 0.005 + 16384)
            last_refill = now
            readers = [c for c in self.connections if c.read_rate is None or c.allowance >= 1]
            watched = [c.sock for c in readers + self.closing] + [listener] + ([0] if stdin_open else [])
            readable, _, _ = select.select(watched, [], [], 0.005)
            # Clients first: a connection the client closed is counted out
            # before one it opened next is counted in.
            for conn in [c for c in self.connections if c.sock in readable]:
                self.receive(conn)
            for conn in [c for c in self.closing if c.sock in readable]:
                self.drain(conn)
            if listener in readable:
                self.accept(listener)
            if 0 in readable:
                chunk = os.read(0, 4096)
                if not chunk:
                    stdin_open = False
                    self.quitting = True
                typed += chunk
                while b"\n" in typed:
                    line, typed = typed.split(b"\n", 1)
                    self.command(line.decode())
            now = time.monotonic()
            self.tick(now)
            self.timers(now)
        say("done most", self.most_live, "open", len(self.connections))


def main():
    settings = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    say("port", listener.getsockname()[1])
    Peer(settings).run(listener)


if __name__ == "__main__":
    main()
