"""The general rules that turn results into Python objects: dict_to_ns on
plain values, the failures of both stages, and the three ways a result is
built (by the completion, inside the task, synchronously) agreeing."""
import asyncio
import collections

import pytest

import _kelm_testing as t
from renderings import assert_renders_as, keyed, ns


class Text(str):
    pass


DICT_TO_NS_CASES = [
    ("an empty dict is an empty namespace", {}, ns()),
    ("str keys, in their order", {"z": 1, "a": [{"c": 2}]}, ns(z=1, a=[ns(c=2)])),
    ("keys that are not identifiers", {"0x01": 1, "a b": 2}, keyed({"0x01": 1, "a b": 2})),
    ("str subclass keys and dict subclasses", collections.OrderedDict([(Text("k"), {"v": 1})]), ns(k=ns(v=1))),
    ("int keys keep a dict whose values convert", {2: {"x": 1}, 1: []}, {2: ns(x=1), 1: []}),
    ("one key that is not a str keeps a dict", {"a": {"b": 1}, 3: 4}, {"a": ns(b=1), 3: 4}),
    ("lists of lists keep their nesting", [[{"a": 1}], [], [[{}]]], [[ns(a=1)], [], [[ns()]]]),
    ("nothing inside a tuple is converted", ({"a": 1}, [{"b": 2}]), ({"a": 1}, [{"b": 2}])),
    ("a tuple inside a dict is kept as it is", {"t": ({"a": 1},)}, ns(t=({"a": 1},))),
    ("leaves pass through", ["s", 2**64 - 1, -1, 1.5, True, None, b"\x00\xff"],
     ["s", 2**64 - 1, -1, 1.5, True, None, b"\x00\xff"]),
]


@pytest.mark.parametrize("label, value, expected", DICT_TO_NS_CASES, ids=[c[0] for c in DICT_TO_NS_CASES])
def test_dict_to_ns(label, value, expected):
    assert_renders_as(t.dict_to_ns(value), expected)


def test_dict_to_ns_builds_a_new_tree_and_keeps_leaves():
    leaf = object()
    value = {"a": [leaf], "b": (leaf,)}
    converted = t.dict_to_ns(value)
    assert value == {"a": [leaf], "b": (leaf,)}  # the input is left alone
    assert converted.a is not value["a"] and converted.a[0] is leaf
    assert converted.b is value["b"]  # tuples are kept, not copied


def test_a_dict_to_ns_failure_is_the_interpreters_own_exception():
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        t.dict_to_ns(looped)


# Texts Python cannot hold: a byte that starts no character, a surrogate
# (which marshal alone would let through) and a map key.
UNRENDERABLE = {
    "bad_utf8": "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
    "bad_utf8_surrogate": "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte",
    "bad_utf8_key": "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data",
}
RECORD_SAMPLES = [name for name in t.sample_names() if name not in UNRENDERABLE]


@pytest.mark.parametrize("name", RECORD_SAMPLES)
def test_every_path_renders_the_same_tree(name):
    # By the completion (on PyPy from the compact form), inside the task,
    # and from the compact form on either interpreter, against the C API's
    # rendering.
    async def both():
        return await t.render(name), await t.render(name, in_task=True)

    by_completion, in_task = asyncio.run(both())
    assert_renders_as(by_completion, t.render_now(name))
    assert_renders_as(in_task, t.render_now(name))
    assert_renders_as(t.render_compact(name), t.render_now(name))


@pytest.mark.parametrize("name", sorted(UNRENDERABLE))
def test_a_text_python_cannot_hold_fails_alike_on_every_path(name):
    async def awaited():
        return await t.render(name)

    for make in (lambda: t.render_now(name), lambda: t.render_compact(name), lambda: asyncio.run(awaited())):
        with pytest.raises(RuntimeError) as raised:
            make()
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == UNRENDERABLE[name]


def test_the_compact_form_keeps_the_edges_of_each_value():
    # An oracle written here, not by either path: numbers at the edges of
    # marshal's forms, floats to the bit, and which dicts become namespaces.
    scalars = t.render_compact("edge_scalars")
    assert_renders_as(scalars, [
        -1, -2**63, -2**31, -2**31 - 1, 2**31 - 1, 2**31, 0, 2**31, 2**63, 2**64 - 1, 32767, 32768, 0.0, -0.0,
        float("nan"), float("inf"), float("-inf"), 5e-324, 1e308, True, False, None, "", "ünïcöde € 𝄞",
        "a" * 300, "a" * 100 + "€", b"", b"\x00\xff\x80N"])
    containers = t.render_compact("containers")
    assert_renders_as(containers.numbered, {-1: True, 2**64 - 1: ns(), 2: []})
    assert_renders_as(containers.named, keyed({"0x01": 1, "a b": ()}))
    assert_renders_as(containers.repeated, ns(k=2))
    assert_renders_as(containers.records_in_a_tuple, ({"a": 1}, [{}]))
    assert list(vars(containers)) == ["empty_list", "empty_tuple", "empty_map", "empty_record", "numbered", "named",
                                      "repeated", "records_in_a_tuple", "a_long_tuple", "a_long_list", "id"]
    assert containers.id.startswith("second")
    assert [item.i for item in containers.a_long_list] == list(range(300))
    assert [item["i"] for item in containers.a_long_tuple] == list(range(300))
