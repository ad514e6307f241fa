"""Argument matching and conversion shared by every function, and how core errors surface."""
import pytest

import vrelmox

OUT_OF_RANGE = "out of range integral type conversion attempted"


def raised(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


@pytest.mark.parametrize("call, exc_type, message, parameter", [
    # u32
    (lambda: vrelmox.endpoint_exists(-1), OverflowError, OUT_OF_RANGE, "endpoint"),
    (lambda: vrelmox.endpoint_exists(2**32), OverflowError, OUT_OF_RANGE, "endpoint"),
    (lambda: vrelmox.data_type_exists(2**70), OverflowError, None, "ty"),
    (lambda: vrelmox.data_type_exists(1.0), TypeError, None, "ty"),
    (lambda: vrelmox.data_type_exists(None), TypeError, None, "ty"),
    # u8
    (lambda: vrelmox.register_data_type(3100, "T", True, 1, 256, 0, []),
     OverflowError, OUT_OF_RANGE, "message_data_type"),
    # u64
    (lambda: vrelmox.set_runtime_tuning_config(max_handler_retries=-1), OverflowError, None,
     "max_handler_retries"),
    (lambda: vrelmox.set_runtime_tuning_config(static_hex_length=2**64), OverflowError, None,
     "static_hex_length"),
    # bool: ints are refused
    (lambda: vrelmox.register_endpoint(121, "X", 1), TypeError,
     "'int' object is not an instance of 'bool'", "link_local_only"),
    (lambda: vrelmox.register_data_type(3100, "T", None, 1, 2, 0, []), TypeError,
     "'None' is not an instance of 'bool'", "is_static"),
    # str
    (lambda: vrelmox.endpoint_info_by_name(b"X"), TypeError,
     "'bytes' object is not an instance of 'str'", "name"),
    (lambda: vrelmox.set_runtime_device_identifier(None), TypeError,
     "'None' is not an instance of 'str'", "value"),
    # sequences of ints
    (lambda: vrelmox.make_packet(0, "s", "abc", 0, b""), TypeError, None, "endpoints"),
    (lambda: vrelmox.make_packet(0, "s", 202, 0, b""), TypeError,
     "'int' object is not an instance of 'Sequence'", "endpoints"),
    (lambda: vrelmox.make_packet(0, "s", [202, -1], 0, b""), OverflowError, OUT_OF_RANGE,
     "endpoints"),
])
def test_conversion_errors_name_the_parameter(call, exc_type, message, parameter):
    error = raised(call)
    assert type(error) is exc_type
    if message is not None:
        assert str(error) == message
    assert error.__notes__ == [f"while processing '{parameter}'"]


def test_index_objects_and_bools_convert_as_ints():
    class Index:
        def __index__(self):
            return 202

    assert vrelmox.endpoint_exists(Index()) is True
    assert vrelmox.data_type_exists(True) is True  # id 1


@pytest.mark.parametrize("call, message", [
    (lambda: vrelmox.make_packet(0, "s", [202]),
     "make_packet() missing 2 required arguments: 'timestamp_ms' and 'payload'"),
    (lambda: vrelmox.make_packet(0, "s", [202], 0, b"", 1),
     "make_packet() takes at most 5 positional arguments (6 given)"),
    (lambda: vrelmox.make_packet(0, "s", [202], 0, b"", ty=1),
     "make_packet() got multiple values for argument 'ty'"),
    (lambda: vrelmox.endpoint_info(endpoint=1, extra=2),
     "endpoint_info() got an unexpected keyword argument 'extra'"),
    (lambda: vrelmox.runtime_tuning_config(1), None),
])
def test_argument_matching_errors(call, message):
    error = raised(call)
    assert type(error) is TypeError
    assert not hasattr(error, "__notes__")
    if message is not None:
        assert str(error) == message


def test_keywords_and_none_defaults():
    p = vrelmox.make_packet(payload=b"x", timestamp_ms=7, endpoints=[202], sender="s", ty=0)
    assert (p.ty, p.timestamp_ms, p.payload) == (0, 7, b"x")
    # None stands for an absent optional argument.
    before = vrelmox.runtime_tuning_config()
    assert vrelmox.set_runtime_tuning_config(static_string_length=None) == before


@pytest.mark.parametrize("call, message", [
    (lambda: vrelmox.make_packet(4000, "s", [202], 0, b""), "InvalidType"),
    (lambda: vrelmox.make_packet(0, "s", [201, 9999], 0, b""), 'Unpack("bad endpoint")'),
    (lambda: vrelmox.make_packet(0, "s", [], 0, b""), "EmptyEndpoints"),
    (lambda: vrelmox.remove_endpoint(200), "BadArg"),
    (lambda: vrelmox.peek_header_py(b""), 'Unpack("short buffer")'),
    (lambda: vrelmox.register_schema_json_file("/nonexistent/schema.json"),
     'Io("schema json file")'),
    (lambda: vrelmox.register_schema_json_bytes(b" " * 819201),
     'PacketTooLarge("Schema JSON exceeds bounded input size")'),
])
def test_core_errors_are_runtime_errors_with_debug_text(call, message):
    error = raised(call)
    assert type(error) is RuntimeError
    assert error.args == ("Telemetry error: " + message,)
    assert error.__cause__ is None and not hasattr(error, "__notes__")

