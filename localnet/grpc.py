"""The gRPC side of a port: framing, statuses and a table of methods.

A method is registered with its path, a body decoder, a body encoder and a
handler. Unary handlers return one reply; streaming handlers are async
generators of replies. A handler fails by raising `GrpcError`, which goes
out as the status in the trailers, with google.rpc.Status details in
"grpc-status-details-bin" when it carries any. Detail entries use type URLs
of the form "/google.rpc.BadRequest", the form clients of this network
recognise.
"""

import base64
import struct
import sys
import traceback
import urllib.parse

from . import protos
from .http2 import StreamClosed

CODES = {
    "OK": 0, "CANCELLED": 1, "UNKNOWN": 2, "INVALID_ARGUMENT": 3, "DEADLINE_EXCEEDED": 4, "NOT_FOUND": 5,
    "ALREADY_EXISTS": 6, "PERMISSION_DENIED": 7, "RESOURCE_EXHAUSTED": 8, "FAILED_PRECONDITION": 9, "ABORTED": 10,
    "OUT_OF_RANGE": 11, "UNIMPLEMENTED": 12, "INTERNAL": 13, "UNAVAILABLE": 14, "DATA_LOSS": 15,
    "UNAUTHENTICATED": 16,
}


class GrpcError(Exception):
    def __init__(self, code, message, details=()):
        super().__init__(message)
        self.code = CODES[code] if isinstance(code, str) else code
        self.message = message
        self.details = list(details)


def _pack(message):
    pb = protos.load()
    return pb.Any(type_url="/" + message.DESCRIPTOR.full_name, value=message.SerializeToString())


def bad_request(field, description, reason="FIELD_INVALID"):
    pb = protos.load()
    violation = pb.BadRequest.FieldViolation(field=field, description=description, reason=reason)
    return _pack(pb.BadRequest(field_violations=[violation]))


def error_info(reason, metadata=None):
    pb = protos.load()
    return _pack(pb.ErrorInfo(reason=reason, domain="localnet.kelm", metadata=metadata or {}))


def retry_info(seconds):
    pb = protos.load()
    info = pb.RetryInfo()
    info.retry_delay.FromMilliseconds(int(seconds * 1000))
    return _pack(info)


def invalid_argument(field, description):
    return GrpcError("INVALID_ARGUMENT", f"{field}: {description}", [bad_request(field, description)])


def status_trailers(error):
    trailers = [("grpc-status", str(error.code))]
    if error.message:
        trailers.append(("grpc-message", urllib.parse.quote(error.message, safe=" !\"#$&'()*+,/:;<=>?@[\\]^`{|}~")))
    if error.details:
        pb = protos.load()
        status = pb.Status(code=error.code, message=error.message, details=error.details)
        trailers.append(("grpc-status-details-bin", base64.b64encode(status.SerializeToString()).decode().rstrip("=")))
    return trailers


def frame(message_bytes):
    return struct.pack(">BI", 0, len(message_bytes)) + message_bytes


def _unframe(body):
    """The messages of a request body; raises GrpcError on bad framing."""
    messages, pos = [], 0
    while pos < len(body):
        if len(body) - pos < 5:
            raise GrpcError("INTERNAL", "truncated gRPC frame")
        compressed, length = struct.unpack(">BI", body[pos:pos + 5])
        if compressed:
            raise GrpcError("UNIMPLEMENTED", "compressed requests are not supported")
        if len(body) - pos - 5 < length:
            raise GrpcError("INTERNAL", "truncated gRPC message")
        messages.append(body[pos + 5:pos + 5 + length])
        pos += 5 + length
    return messages


class Method:
    def __init__(self, path, decode, encode, handler, streaming):
        self.path = path
        self.decode = decode
        self.encode = encode
        self.handler = handler
        self.streaming = streaming


class Router:
    """The gRPC methods of one port. `before_call(path)` may raise a GrpcError (fault injection)."""

    def __init__(self, before_call=None):
        self.methods = {}
        self.before_call = before_call

    def unary(self, path, decode, encode, handler):
        self.methods[path] = Method(path, decode, encode, handler, False)

    def stream(self, path, decode, encode, handler):
        self.methods[path] = Method(path, decode, encode, handler, True)

    async def handle(self, request, responder):
        headers = [(":status", "200"), ("content-type", "application/grpc")]
        try:
            method, message = self._method_and_message(request)
            if not method.streaming:
                reply = method.encode(await method.handler(message))
        except GrpcError as e:
            await responder.send_headers(headers + status_trailers(e), end_stream=True)
            return
        except Exception as e:
            await responder.send_headers(headers + status_trailers(_internal(e)), end_stream=True)
            return
        await responder.send_headers(headers)
        if not method.streaming:
            await responder.send_data(frame(reply))
            await responder.send_headers([("grpc-status", "0")], end_stream=True)
            return
        trailers = [("grpc-status", "0")]
        try:
            async for reply in method.handler(message, responder.closed):
                await responder.send_data(frame(method.encode(reply)))
        except GrpcError as e:
            trailers = status_trailers(e)
        except StreamClosed:
            raise
        except Exception as e:
            trailers = status_trailers(_internal(e))
        await responder.send_headers(trailers, end_stream=True)

    def _method_and_message(self, request):
        if request.method != "POST":
            raise GrpcError("UNIMPLEMENTED", f"gRPC needs POST, not {request.method}")
        method = self.methods.get(request.path)
        if method is None:
            raise GrpcError("UNIMPLEMENTED", f"unknown method {request.path}")
        messages = _unframe(request.body)
        if len(messages) != 1:
            raise GrpcError("INTERNAL", f"expected one request message, got {len(messages)}")
        try:
            message = method.decode(messages[0])
        except Exception as e:  # the decoders' own errors
            raise GrpcError("INTERNAL", f"failed to decode request: {e}") from None
        if self.before_call:
            self.before_call(request.path)
        return method, message


def _internal(error):
    """A fault of this server as a status; the server goes on serving."""
    traceback.print_exception(error, file=sys.stderr)
    return GrpcError("INTERNAL", f"localnet: {type(error).__name__}: {error}")


def protobuf_codec(request_class):
    """(decode, encode) for protobuf bodies."""
    return request_class.FromString, lambda message: message.SerializeToString()


def bcs_codec(request_schema, response_schema):
    """(decode, encode) for canonical-encoded bodies."""
    from . import bcs
    return (lambda data: bcs.from_bytes(request_schema, data),
            lambda value: bcs.to_bytes(response_schema, value))
