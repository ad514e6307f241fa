"""The golden documents of the statistics exports (tests/data/stats_golden): the laid-out text as
the exports write it, the schema registry's figure put in, the schema of script.json registered
for a test, and the comparison of an exported dict with a document, key order included."""
import json
import pathlib
import re

import pytest

import vrelmox

GOLDEN = pathlib.Path(__file__).resolve().parents[1] / "data" / "stats_golden"


def compact(text):
    """The laid-out golden text as the exports write it: no whitespace outside strings."""
    out, in_string, escaped = [], False, False
    for c in text:
        if in_string:
            out.append(c)
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif not c.isspace():
            out.append(c)
    return "".join(out)


def golden(name, schema_bytes):
    """The golden document with the schema registry's estimate put in for its tokens."""
    text = compact((GOLDEN / name).read_text(encoding="utf-8"))
    return re.sub(r"\{\{schema(?:\+(\d+))?\}\}",
                  lambda m: str(schema_bytes + int(m.group(1) or 0)), text)


@pytest.fixture
def golden_schema():
    script = json.loads((GOLDEN / "script.json").read_text())
    for eid, name in script["schema"]["endpoints"]:
        vrelmox.register_endpoint(eid, name)
    ty = script["schema"]["data_type"]
    vrelmox.register_data_type(ty["id"], ty["name"], ty["static"], ty["count"], ty["kind"], 0,
                               ty["endpoints"])
    yield script
    vrelmox.remove_data_type(ty["id"])
    for eid, _ in script["schema"]["endpoints"]:
        vrelmox.remove_endpoint(eid)


# The side dict moves two things against the JSON text: "max_side_transport_templates" to just
# before "adaptive", and the two compact overhead figures to right after
# "side_transport_bytes_saved".
MOVED = ["max_side_transport_templates", "side_transport_min_compact_overhead_bytes",
         "side_transport_max_compact_overhead_bytes"]


def dict_side_order(json_keys):
    keys = [k for k in json_keys if k not in MOVED]
    at = keys.index("side_transport_bytes_saved") + 1
    keys[at:at] = MOVED[1:]
    keys.insert(keys.index("adaptive"), MOVED[0])
    return keys


def assert_same_order(exported, expected):
    """Equal values and, but for the side dicts' two moves, the same key order throughout."""
    assert exported == expected
    if isinstance(expected, dict):
        keys = list(expected)
        if "side_transport_profile" in keys:
            keys = dict_side_order(keys)
        assert list(exported) == keys
        for key in expected:
            assert_same_order(exported[key], expected[key])
    elif isinstance(expected, list):
        for got, want in zip(exported, expected):
            assert_same_order(got, want)


def script_frames(script):
    """The frames of script.json by name. The wire address book learns the sensor's name first,
    as it does from any packet the sensor packs."""
    ty = script["schema"]["data_type"]
    vrelmox.make_packet(ty["id"], "sensor-one", ty["endpoints"], 0, bytes(4)).pack()
    return {k: bytes.fromhex(v) for k, v in script["frames"].items()}
