"""The node API's protobuf modules, generated from proto/ by protoc at start.

`load()` runs `protoc --python_out` once per process into a private
temporary directory and imports the results. The messages are then reached
as `pb.<Name>` (every message of package kelm.rpc and the google.rpc
details), e.g. `pb.GetObjectResponse`.
"""

import atexit
import importlib
import pathlib
import shutil
import subprocess
import sys
import tempfile
import types

PROTO_ROOT = pathlib.Path(__file__).resolve().parent.parent / "proto"
_pb = None


def _generate(out):
    files = sorted(str(p.relative_to(PROTO_ROOT)) for p in PROTO_ROOT.rglob("*.proto"))
    command = ["protoc", f"-I{PROTO_ROOT}"]
    if pathlib.Path("/usr/include/google/protobuf").is_dir():
        command.append("-I/usr/include")
    subprocess.run(command + [f"--python_out={out}"] + files, check=True, capture_output=True)
    return files


def load():
    """Generates and imports the modules (once); returns the namespace of messages."""
    global _pb
    if _pb is not None:
        return _pb
    out = tempfile.mkdtemp(prefix="kelm-localnet-proto-")
    atexit.register(shutil.rmtree, out, True)
    files = _generate(out)
    sys.path.insert(0, out)
    importlib.invalidate_caches()
    pb = types.SimpleNamespace()
    for name in files:
        module = importlib.import_module(name[:-len(".proto")].replace("/", ".") + "_pb2")
        for message in module.DESCRIPTOR.message_types_by_name:
            setattr(pb, message, getattr(module, message))
    from google.protobuf import any_pb2, field_mask_pb2, timestamp_pb2
    pb.Any, pb.FieldMask, pb.Timestamp = any_pb2.Any, field_mask_pb2.FieldMask, timestamp_pb2.Timestamp
    _pb = pb
    return pb
