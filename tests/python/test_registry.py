"""Module functions over the schema registry: register, look up, remove, load documents."""
import json
import re

import pytest

import vrelmox

ENDPOINT_KEYS = ["exists", "id", "name", "description", "link_local_only"]
TYPE_KEYS = ["exists", "id", "name", "description", "is_static", "element_count",
             "message_data_type", "message_class", "reliable", "priority", "e2e_encryption",
             "fixed_size", "endpoints"]


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


def test_register_endpoint_and_look_it_up(schema):
    eid = schema.endpoint(name="REG_EP", link_local_only=True, description="bench port")
    expected = {"exists": True, "id": eid, "name": "REG_EP", "description": "bench port",
                "link_local_only": True}
    assert vrelmox.endpoint_info(eid) == expected
    assert list(vrelmox.endpoint_info(eid)) == ENDPOINT_KEYS
    assert vrelmox.endpoint_info_by_name("REG_EP") == expected
    assert vrelmox.endpoint_exists(eid) is True
    # The same fields again succeed; any other field conflicts.
    assert vrelmox.register_endpoint(eid, "REG_EP", True, "bench port") == eid
    with telemetry_error("BadArg"):
        vrelmox.register_endpoint(eid, "REG_EP", True, "other")
    with telemetry_error("BadArg"):
        vrelmox.register_endpoint(eid + 500, "REG_EP")


def test_register_data_type_and_look_it_up(schema):
    eid = schema.endpoint()
    ty = schema.data_type("UInt16", 3, endpoints=[eid, 202], name="REG_TYPE", reliable=1,
                          priority=250, description="three shorts", e2e_encryption=2)
    expected = {"exists": True, "id": ty, "name": "REG_TYPE", "description": "three shorts",
                "is_static": True, "element_count": 3, "message_data_type": 3,
                "message_class": 0, "reliable": 1, "priority": 250, "e2e_encryption": 2,
                "fixed_size": 6, "endpoints": [eid, 202]}
    assert vrelmox.data_type_info(ty) == expected
    assert list(vrelmox.data_type_info(ty)) == TYPE_KEYS
    assert vrelmox.data_type_info_by_name("REG_TYPE") == expected
    assert vrelmox.data_type_exists(ty) is True


def test_dynamic_type_ignores_element_count(schema):
    ty = vrelmox.register_data_type(3500, "DYN_TYPE", False, 7, 4, 2, [])
    try:
        info = vrelmox.data_type_info(ty)
        assert (info["is_static"], info["element_count"], info["fixed_size"],
                info["message_class"], info["endpoints"]) == (False, 0, 0, 2, [])
    finally:
        vrelmox.remove_data_type(ty)


def test_fixed_size_follows_tuning_settings(schema):
    ty = schema.data_type("String", 2)
    assert vrelmox.data_type_info(ty)["fixed_size"] == 2048
    vrelmox.set_runtime_tuning_config(static_string_length=16)
    assert vrelmox.data_type_info(ty)["fixed_size"] == 32


@pytest.mark.parametrize("call, expected", [
    (lambda: vrelmox.endpoint_info(9999), {"exists": False, "id": 9999}),
    (lambda: vrelmox.endpoint_info_by_name("NO_SUCH"), {"exists": False, "name": "NO_SUCH"}),
    (lambda: vrelmox.data_type_info(4000), {"exists": False, "id": 4000}),
    (lambda: vrelmox.data_type_info_by_name("NO_SUCH"), {"exists": False, "name": "NO_SUCH"}),
    (lambda: vrelmox.endpoint_exists(9999), False),
    (lambda: vrelmox.data_type_exists(4000), False),
    (lambda: vrelmox.remove_endpoint(9999), False),
    (lambda: vrelmox.remove_endpoint_by_name("NO_SUCH"), False),
    (lambda: vrelmox.remove_data_type(19), False),
    (lambda: vrelmox.remove_data_type_by_name("NO_SUCH"), False),
])
def test_unknown_entries_never_raise(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call", [
    lambda: vrelmox.remove_endpoint(200),
    lambda: vrelmox.remove_endpoint(202),
    lambda: vrelmox.remove_endpoint_by_name("VRELMOX_ERROR"),
    lambda: vrelmox.remove_data_type(0),
    lambda: vrelmox.remove_data_type(18),
    lambda: vrelmox.remove_data_type_by_name("VRELMOX_ERROR"),
])
def test_built_ins_cannot_be_removed(call):
    with telemetry_error("BadArg"):
        call()


def test_removals(schema):
    eid = schema.endpoint()
    kept = schema.data_type("UInt8", endpoints=[202])
    listing = schema.data_type("UInt8", endpoints=[eid])
    named = schema.data_type("UInt8", endpoints=[202], name="REMOVE_ME")
    assert vrelmox.remove_data_type_by_name("REMOVE_ME") is True
    assert not vrelmox.data_type_exists(named)
    # Removing an endpoint removes the types that list it.
    assert vrelmox.remove_endpoint_by_name(vrelmox.endpoint_info(eid)["name"]) is True
    assert not vrelmox.data_type_exists(listing) and vrelmox.data_type_exists(kept)
    assert vrelmox.remove_data_type(kept) is True and vrelmox.remove_data_type(kept) is False


@pytest.mark.parametrize("args, message", [
    ((16, 5, [], 0, 0), "bad message_data_type"),  # the first check wins
    ((2, 3, [], 0, 0), "bad message_class"),
    ((2, 0, [], 3, 3), "bad reliable"),
    ((2, 0, [], 0, 3), "bad e2e_encryption"),
])
def test_register_data_type_code_checks(args, message):
    kind, klass, endpoints, reliable, e2e = args
    with pytest.raises(ValueError, match=f"^{message}$"):
        vrelmox.register_data_type(3600, "CODES", True, 1, kind, klass, endpoints,
                                   reliable=reliable, e2e_encryption=e2e)
    assert not vrelmox.data_type_exists(3600)


@pytest.mark.parametrize("call, parameter, target", [
    (lambda: vrelmox.register_endpoint(3650, "NONE_EP", None), "link_local_only", "bool"),
    (lambda: vrelmox.register_endpoint(3650, "NONE_EP", description=None), "description", "str"),
    (lambda: vrelmox.register_data_type(3650, "NONE_T", False, 0, 2, 0, [202], reliable=None),
     "reliable", None),
    (lambda: vrelmox.register_data_type(3650, "NONE_T", False, 0, 2, 0, [202], priority=None),
     "priority", None),
    (lambda: vrelmox.register_data_type(3650, "NONE_T", False, 0, 2, 0, [202],
                                        description=None), "description", "str"),
    (lambda: vrelmox.register_data_type(3650, "NONE_T", False, 0, 2, 0, [202],
                                        e2e_encryption=None), "e2e_encryption", None),
])
def test_none_is_refused_where_the_default_is_a_value(call, parameter, target):
    with pytest.raises(TypeError) as info:
        call()
    if target is not None:
        assert str(info.value) == f"'None' is not an instance of '{target}'"
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
    assert not vrelmox.endpoint_exists(3650) and not vrelmox.data_type_exists(3650)


def test_register_data_type_registry_conflicts(schema):
    ty = schema.data_type("UInt8", endpoints=[202], name="CONFLICT")
    with telemetry_error("BadArg"):  # another name for the same id
        vrelmox.register_data_type(ty, "CONFLICT2", False, 0, 2, 0, [202])
    with telemetry_error("BadArg"):  # the name of another type
        vrelmox.register_data_type(3601, "CONFLICT", False, 0, 2, 0, [202])
    with telemetry_error("BadArg"):  # an unregistered endpoint
        vrelmox.register_data_type(3601, "UNKNOWN_EP", False, 0, 2, 0, [9999])
    assert vrelmox.register_data_type(ty, "CONFLICT", False, 0, 2, 0, [202]) == ty


def document(prefix, padding=0):
    doc = json.dumps({
        "endpoints": [{"name": f"{prefix}_EP", "description": "from a document"}],
        "types": [{"name": f"{prefix}_TYPE", "class": "Data",
                   "element": {"kind": "Static", "data_type": "UInt32", "count": 2},
                   "endpoints": [f"{prefix}_EP"]}],
    }).encode()
    return doc + b" " * padding


def forget(prefix):
    vrelmox.remove_endpoint_by_name(f"{prefix}_EP")


def test_schema_json_bytes_and_file(tmp_path):
    try:
        assert vrelmox.register_schema_json_bytes(document("JSONB")) is None
        info = vrelmox.data_type_info_by_name("JSONB_TYPE")
        assert info["fixed_size"] == 8
        assert info["endpoints"] == [vrelmox.endpoint_info_by_name("JSONB_EP")["id"]]
        path = tmp_path / "schema.json"
        path.write_bytes(document("JSONF"))
        assert vrelmox.register_schema_json_file(str(path)) is None
        assert vrelmox.endpoint_info_by_name("JSONF_EP")["description"] == "from a document"
    finally:
        forget("JSONB")
        forget("JSONF")


def test_schema_json_size_limit():
    body = document("BOUND")
    try:
        vrelmox.register_schema_json_bytes(body + b" " * (819200 - len(body)))
        assert vrelmox.endpoint_info_by_name("BOUND_EP")["exists"]
    finally:
        forget("BOUND")
    with telemetry_error('PacketTooLarge("Schema JSON exceeds bounded input size")'):
        vrelmox.register_schema_json_bytes(body + b" " * (819201 - len(body)))
    assert not vrelmox.endpoint_info_by_name("BOUND_EP")["exists"]


@pytest.mark.parametrize("data, error", [
    (b"{", 'Unpack("schema json")'),
    (b'{"types": []}', 'Unpack("schema json")'),
    # The endpoint is valid, the type refers to a missing one: nothing stays.
    (b'{"endpoints": [{"name": "HALF_EP"}], "types": [{"name": "HALF_TYPE", "class": "Data",'
     b' "element": {"kind": "Dynamic", "data_type": "UInt8"}, "endpoints": ["NOPE"]}]}',
     "BadArg"),
])
def test_failed_document_changes_nothing(data, error):
    with telemetry_error(error):
        vrelmox.register_schema_json_bytes(data)
    assert not vrelmox.endpoint_info_by_name("HALF_EP")["exists"]


def test_schema_json_argument_types(tmp_path):
    with pytest.raises(TypeError, match="not an instance of 'bytes'") as info:
        vrelmox.register_schema_json_bytes(bytearray(document("BA")))
    assert not hasattr(info.value, "__notes__")
    with telemetry_error('Io("schema json file")'):
        vrelmox.register_schema_json_file(str(tmp_path / "absent.json"))
    with telemetry_error('Io("schema json file")'):
        vrelmox.register_schema_json_file(str(tmp_path))
