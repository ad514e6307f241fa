"""What importing vrelmox creates: classes, functions, enumerations, constants and __all__."""
import enum
import inspect
import json

import pytest

import vrelmox

FUNCTIONS = [
    "unpack_packet_py", "peek_header_py", "make_packet", "runtime_device_identifier",
    "set_runtime_device_identifier", "runtime_tuning_config", "set_runtime_tuning_config",
    "endpoint_exists", "data_type_exists", "register_endpoint", "register_data_type",
    "register_schema_json_bytes", "register_schema_json_file", "endpoint_info", "data_type_info",
    "endpoint_info_by_name", "data_type_info_by_name", "remove_endpoint",
    "remove_endpoint_by_name", "remove_data_type", "remove_data_type_by_name",
]
BUILTIN_ENDPOINTS = {"VRELMOX_TIME_SYNC": 200, "VRELMOX_DISCOVERY": 201, "VRELMOX_ERROR": 202}

# Prints what a fresh import shows, as JSON, for the subprocess tests.
REPORT = """
    import json, vrelmox
    print(json.dumps({
        "types": {m.name: m.value for m in vrelmox.DataType},
        "endpoints": {m.name: m.value for m in vrelmox.DataEndpoint},
        "all": vrelmox.__all__,
        "constants": {n: getattr(vrelmox, n) for n in vrelmox.__all__
                      if type(getattr(vrelmox, n)) is int},
    }))
"""


def fresh_import(run_python, **env):
    env.setdefault("VRELMOX_STATIC_SCHEMA_PATH", "")
    env.setdefault("VRELMOX_STATIC_IPC_SCHEMA_PATH", "")
    return json.loads(run_python(REPORT, **env))


def test_all_lists_every_name_in_order_of_addition(run_python):
    shown = fresh_import(run_python)
    types = list(shown["types"])
    endpoints = list(shown["endpoints"])
    assert shown["all"] == (["Router", "Packet", "Relay"] + FUNCTIONS + types + ["DataType"]
                            + endpoints + ["DataEndpoint", "ElemKind", "RouteSelectionMode"])
    assert list(shown["types"].values()) == list(range(19))
    assert shown["endpoints"] == BUILTIN_ENDPOINTS
    # Type 0 and endpoint 202 share a name: listed twice, the endpoint's value remains.
    assert shown["all"].count("VRELMOX_ERROR") == 2
    assert shown["constants"]["VRELMOX_ERROR"] == 202


def test_enumerations():
    assert issubclass(vrelmox.DataType, enum.IntEnum)
    assert vrelmox.DataType.VRELMOX_ERROR == 0
    assert vrelmox.DataEndpoint.VRELMOX_ERROR == 202
    assert vrelmox.VRELMOX_ERROR == 202 and type(vrelmox.VRELMOX_ERROR) is int
    assert [(m.name, m.value) for m in vrelmox.ElemKind] == [
        ("UNSIGNED", 0), ("SIGNED", 1), ("FLOAT", 2)]
    assert list(vrelmox.RouteSelectionMode) == []
    assert not hasattr(vrelmox, "UNSIGNED")
    for e in (vrelmox.DataType, vrelmox.DataEndpoint, vrelmox.ElemKind,
              vrelmox.RouteSelectionMode):
        assert e.__module__ == "vrelmox"


def test_classes():
    for name in ("Router", "Packet", "Relay"):
        cls = getattr(vrelmox, name)
        assert cls.__module__ == "builtins" and cls.__qualname__ == name
    assert vrelmox.Packet.__text_signature__ is None
    assert vrelmox.Packet.__doc__.startswith("Python-visible wrapper around `Packet`.")
    relay_doc_line = ("Relay(now_ms=None, max_queue_budget=None, max_recent_rx_ids=None, "
                      "starting_queue_size=None, queue_grow_step=None)")
    assert vrelmox.Relay.__text_signature__ == relay_doc_line[len("Relay"):]
    assert vrelmox.Relay.__doc__.startswith("Python-visible relay wrapper.")
    assert str(inspect.signature(vrelmox.Router)).startswith("(now_ms=None, handlers=None,")
    with pytest.raises(TypeError, match=r"^cannot create 'builtins.Packet' instances$"):
        vrelmox.Packet()


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_has_a_signature(name):
    function = getattr(vrelmox, name)
    assert function.__name__ == name and function.__module__ == "vrelmox"
    parameters = inspect.signature(function).parameters
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in parameters.values())


def test_packet_methods_have_signatures():
    for name, member in vars(vrelmox.Packet).items():
        if callable(member) and not name.startswith("__"):
            assert str(inspect.signature(member)) == "(self, /)", name


def test_enumerations_do_not_follow_later_registrations(schema):
    ty = schema.data_type("UInt8")
    assert vrelmox.data_type_exists(ty)
    assert ty not in {m.value for m in vrelmox.DataType}


def test_environment_schema_becomes_members_and_constants(run_python, tmp_path):
    doc = tmp_path / "schema.json"
    doc.write_text(json.dumps({
        "endpoints": [{"name": "ENV_RADIO"}],
        "types": [{"name": "ENV_GPS", "class": "Data",
                   "element": {"kind": "Static", "data_type": "Float32", "count": 2},
                   "endpoints": ["ENV_RADIO"]}],
    }))
    shown = fresh_import(run_python, VRELMOX_STATIC_SCHEMA_PATH=str(doc))
    assert shown["constants"]["ENV_GPS"] == shown["types"]["ENV_GPS"] >= 19
    assert shown["constants"]["ENV_RADIO"] == shown["endpoints"]["ENV_RADIO"]
    assert shown["all"].index("ENV_GPS") < shown["all"].index("DataType")


def test_missing_environment_schema_is_ignored(run_python, tmp_path):
    shown = fresh_import(run_python, VRELMOX_STATIC_SCHEMA_PATH=str(tmp_path / "absent.json"))
    assert len(shown["types"]) == 19


def test_odd_schema_names_do_not_break_the_import(run_python, tmp_path):
    names = ["GOOD_NAME", "mro", "_private", "__init__", "_missing_", "make_packet", "__all__",
             "DataEndpoint", "not an identifier"]
    doc = tmp_path / "odd.json"
    doc.write_text(json.dumps({
        "endpoints": [{"name": "ODD_EP"}],
        "types": [{"name": n, "class": "Data",
                   "element": {"kind": "Dynamic", "data_type": "UInt8"},
                   "endpoints": ["ODD_EP"]} for n in names],
    }))
    out = run_python("""
        import json, vrelmox
        print(json.dumps({
            "members": [m.name for m in vrelmox.DataType][19:],
            "all": vrelmox.__all__,
            "make_packet": callable(vrelmox.make_packet),
            "enum_ok": vrelmox.DataType(0).name,
            "endpoint_enum": vrelmox.DataEndpoint.__name__,
        }))
    """, VRELMOX_STATIC_SCHEMA_PATH=str(doc))
    shown = json.loads(out)
    # enum refuses "mro"; dunder and _sunder_ names would change the class, not add a member.
    assert shown["members"] == ["GOOD_NAME", "_private", "make_packet", "DataEndpoint",
                                "not an identifier"]
    # Constants: identifiers only, nothing private, nothing of the module's own.
    constants = shown["all"][24:shown["all"].index("DataType")]
    assert constants[19:] == ["GOOD_NAME", "mro"]
    assert shown["make_packet"] and shown["enum_ok"] == "VRELMOX_ERROR"
    assert shown["endpoint_enum"] == "DataEndpoint"
