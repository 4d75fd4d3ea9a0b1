"""Read masks: which fields of a reply the caller asked for.

A mask is a list of dotted paths over a message's fields; a path covers
everything below it. Paths into repeated and map fields apply to every
element. A request without a mask, or with an empty one, gets every field.
"""

from google.protobuf.descriptor import FieldDescriptor

from .grpc import GrpcError, bad_request


def _tree(paths):
    tree = {}
    for path in paths:
        node = tree
        for part in path.split("."):
            node = node.setdefault(part, {})
        node["*"] = True  # everything below is wanted
    return tree


def _element_type(field):
    if field.message_type and field.message_type.GetOptions().map_entry:
        value = field.message_type.fields_by_name["value"]
        return value.message_type
    return field.message_type


def check(descriptor, paths, field="read_mask"):
    """Raises INVALID_ARGUMENT for a path that names no field of `descriptor`."""
    for path in paths:
        current = descriptor
        for part in path.split("."):
            known = current.fields_by_name.get(part) if current is not None else None
            if known is None:
                raise GrpcError("INVALID_ARGUMENT", f"{field}: unknown field path {path!r}",
                                [bad_request(field, f"unknown field path {path!r}")])
            current = _element_type(known)


def _prune(message, node):
    if node.get("*"):
        return
    for field, _ in message.ListFields():
        child = node.get(field.name)
        if child is None:
            message.ClearField(field.name)
            continue
        if child.get("*") or field.type != FieldDescriptor.TYPE_MESSAGE:
            continue
        value = getattr(message, field.name)
        if field.message_type.GetOptions().map_entry:
            if field.message_type.fields_by_name["value"].type == FieldDescriptor.TYPE_MESSAGE:
                for element in value.values():
                    _prune(element, child)
        elif field.label == FieldDescriptor.LABEL_REPEATED:
            for element in value:
                _prune(element, child)
        else:
            _prune(value, child)


def apply(message, mask):
    """Leaves in `message` only the fields `mask` asks for (all when it is absent or empty)."""
    if mask is not None and mask.paths:
        _prune(message, _tree(mask.paths))
    return message
