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


def test_a_rendering_failure_is_a_runtime_error_with_the_interpreters_text():
    with pytest.raises(RuntimeError) as raised:
        t.render_now("bad_utf8")
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"

    async def awaited():
        return await t.render("bad_utf8")

    with pytest.raises(RuntimeError, match="can't decode byte 0xff"):
        asyncio.run(awaited())


RECORD_SAMPLES = [name for name in t.sample_names() if name != "bad_utf8"]


@pytest.mark.parametrize("name", RECORD_SAMPLES)
def test_every_path_renders_the_same_tree(name):
    async def both():
        return await t.render(name), await t.render(name, in_task=True)

    by_completion, in_task = asyncio.run(both())
    assert_renders_as(by_completion, t.render_now(name))
    assert_renders_as(in_task, t.render_now(name))
