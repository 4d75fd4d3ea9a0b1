"""An asyncio HTTP/2 server (with a small HTTP/1.1 fallback) on one port.

Each request is handed to `app(request, responder)` as its own task once its
body is complete. The responder sends headers, data (waiting for the peer's
flow-control window as needed) and trailers. Connections speaking HTTP/2
with prior knowledge are detected by their preface; anything else is read as
one HTTP/1.1 request and answered with "Connection: close", which lets plain
tools such as curl reach the GET endpoints.
"""

import asyncio
import contextlib
import dataclasses

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DEFAULT_WINDOW = 65535


@dataclasses.dataclass
class Request:
    method: str
    path: str
    headers: dict
    body: bytes = b""


class StreamClosed(Exception):
    """The peer reset the stream or the connection went away."""


class _H2Responder:
    def __init__(self, conn, stream_id):
        self._conn = conn
        self._id = stream_id
        self.closed = asyncio.Event()

    async def send_headers(self, headers, end_stream=False):
        self._conn.check_open(self._id, self)
        try:
            self._conn.h2.send_headers(self._id, headers, end_stream=end_stream)
        except h2.exceptions.ProtocolError:
            raise StreamClosed() from None
        await self._conn.flush()

    async def send_data(self, data, end_stream=False):
        try:
            await self._send_data(data, end_stream)
        except h2.exceptions.ProtocolError:
            raise StreamClosed() from None

    async def _send_data(self, data, end_stream):
        view = memoryview(data)
        while True:
            self._conn.check_open(self._id, self)
            window = min(self._conn.h2.local_flow_control_window(self._id), self._conn.h2.max_outbound_frame_size)
            if len(view) and window <= 0:
                await self._conn.wait_window(self)
                continue
            chunk, view = view[:window], view[window:]
            last = end_stream and not len(view)
            self._conn.h2.send_data(self._id, bytes(chunk), end_stream=last)
            await self._conn.flush()
            if not len(view):
                return


class _Http2Connection:
    def __init__(self, reader, writer, app, window):
        self.reader = reader
        self.writer = writer
        self.app = app
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.window = window
        if window is not None:
            self.h2.local_settings = h2.settings.Settings(client=False, initial_values={
                h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
                h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: self.h2.DEFAULT_MAX_HEADER_LIST_SIZE,
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
            })
        self.requests = {}  # stream id -> (Request, responder)
        self.tasks = set()
        self.window_changed = asyncio.Event()
        self.lost = False

    def check_open(self, stream_id, responder):
        if self.lost or responder.closed.is_set():
            raise StreamClosed()

    async def wait_window(self, responder):
        self.window_changed.clear()
        waiter = asyncio.ensure_future(self.window_changed.wait())
        closer = asyncio.ensure_future(responder.closed.wait())
        try:
            await asyncio.wait({waiter, closer}, return_when=asyncio.FIRST_COMPLETED)
        finally:
            waiter.cancel()
            closer.cancel()

    async def flush(self):
        data = self.h2.data_to_send()
        if data and not self.lost:
            self.writer.write(data)
            try:
                await self.writer.drain()
            except ConnectionError:
                self._lose()

    def _lose(self):
        self.lost = True
        self.window_changed.set()
        for _, responder in self.requests.values():
            responder.closed.set()

    async def run(self, first):
        self.h2.initiate_connection()
        if self.window is not None and self.window > DEFAULT_WINDOW:
            self.h2.increment_flow_control_window(self.window - DEFAULT_WINDOW)
        await self.flush()
        data = first
        try:
            while data and not self.lost:
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError:
                    await self.flush()
                    break
                for event in events:
                    self._on_event(event)
                await self.flush()
                data = await self.reader.read(65536)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self._lose()
            for task in list(self.tasks):
                task.cancel()
            with contextlib.suppress(Exception):
                self.writer.close()

    def _on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = dict(event.headers)
            request = Request(headers.get(":method", ""), headers.get(":path", ""), headers)
            self.requests[event.stream_id] = (request, _H2Responder(self, event.stream_id))
        elif isinstance(event, h2.events.DataReceived):
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if event.stream_id in self.requests:
                request = self.requests[event.stream_id][0]
                request.body += event.data
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.requests:
                self._dispatch(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            entry = self.requests.pop(event.stream_id, None)
            if entry:
                entry[1].closed.set()
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.window_changed.set()
        elif isinstance(event, h2.events.ConnectionTerminated):
            self._lose()

    def _dispatch(self, stream_id):
        request, responder = self.requests[stream_id]

        async def handle():
            try:
                await self.app(request, responder)
            except StreamClosed:
                pass
            finally:
                self.requests.pop(stream_id, None)
                responder.closed.set()

        task = asyncio.ensure_future(handle())
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)


class _Http1Responder:
    """Collects one response and writes it as HTTP/1.1 once the body is complete."""

    def __init__(self, writer):
        self.writer = writer
        self.closed = asyncio.Event()
        self.status = 200
        self.headers = []
        self.body = bytearray()

    async def send_headers(self, headers, end_stream=False):
        for name, value in headers:
            if name == ":status":
                self.status = int(value)
            elif name != "content-length":
                self.headers.append((name, value))
        if end_stream:
            await self._finish()

    async def send_data(self, data, end_stream=False):
        self.body += data
        if end_stream:
            await self._finish()

    async def _finish(self):
        lines = [f"HTTP/1.1 {self.status} {'OK' if self.status < 400 else 'Error'}"]
        lines += [f"{name}: {value}" for name, value in self.headers]
        lines += [f"content-length: {len(self.body)}", "connection: close", "", ""]
        self.writer.write("\r\n".join(lines).encode() + bytes(self.body))
        await self.writer.drain()
        self.closed.set()


async def _serve_http1(reader, writer, app, first):
    buffer = bytearray(first)
    while b"\r\n\r\n" not in buffer:
        chunk = await reader.read(65536)
        if not chunk or len(buffer) > 65536:
            return
        buffer += chunk
    head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    while len(rest) < length:
        chunk = await reader.read(65536)
        if not chunk:
            return
        rest += chunk
    responder = _Http1Responder(writer)
    await app(Request(parts[0], parts[1], headers, rest[:length]), responder)
    if not responder.closed.is_set():
        await responder._finish()


async def serve(app, host, port, window=None):
    """Starts listening; returns the asyncio server (its port may have been chosen by the system).

    `window`: the flow-control window each HTTP/2 connection opens for every
    stream and for the whole connection from the start (by default h2's
    65,535 bytes, opened as requests are read)."""

    async def on_connection(reader, writer):
        try:
            first = await reader.read(len(PREFACE))
            while first and PREFACE.startswith(first) and len(first) < len(PREFACE):
                more = await reader.read(len(PREFACE) - len(first))
                if not more:
                    break
                first += more
            if first.startswith(PREFACE):
                await _Http2Connection(reader, writer, app, window).run(first)
            elif first:
                await _serve_http1(reader, writer, app, first)
        except (ConnectionError, asyncio.CancelledError, StreamClosed):
            pass
        finally:
            with contextlib.suppress(Exception):
                writer.close()

    return await asyncio.start_server(on_connection, host, port)
