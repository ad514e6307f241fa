"""The Packet class and the module functions that make, pack, peek and unpack packets."""
import re
import struct
import zlib

import pytest

import vrelmox


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


def make(ty, payload, endpoints=None, sender="node-a", timestamp_ms=1234):
    if endpoints is None:
        endpoints = vrelmox.data_type_info(ty)["endpoints"]
    return vrelmox.make_packet(ty, sender, endpoints, timestamp_ms, payload)


def test_fields(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    p = vrelmox.make_packet(ty, "node-a", [ep, 202], 2**64 - 1, bytearray(b"\x01\x02"))
    assert (p.ty, p.sender, p.endpoints, p.timestamp_ms, p.payload, p.data_size) == (
        ty, "node-a", [ep, 202], 2**64 - 1, b"\x01\x02", 2)
    # Every read builds a new object; changing it changes nothing in the packet.
    p.endpoints.append(7)
    assert p.endpoints == [ep, 202] and p.endpoints is not p.endpoints
    with pytest.raises(AttributeError):
        p.ty = 5
    assert repr(p).startswith("<builtins.Packet object at 0x")
    assert str(p).startswith("{" + p.header_string()) and str(p).endswith("}")


@pytest.mark.parametrize("kind, fmt, values, method", [
    ("UInt16", "<3H", [1, 2, 65535], "data_as_u16"),
    ("UInt32", "<2I", [0, 2**32 - 1], "data_as_u32"),
    ("UInt64", "<2Q", [2**64 - 1, 5], "data_as_u64"),
    ("Int8", "<2b", [-128, 127], "data_as_i8"),
    ("Int16", "<2h", [-32768, 32767], "data_as_i16"),
    ("Int32", "<2i", [-2**31, 2**31 - 1], "data_as_i32"),
    ("Int64", "<2q", [-2**63, 2**63 - 1], "data_as_i64"),
    # float32 values come back as the exact double of the stored float.
    ("Float32", "<2f", [1.1, -0.5], "data_as_f32"),
    ("Float64", "<2d", [1.1, float("inf")], "data_as_f64"),
])
def test_typed_access_decodes_little_endian(schema, kind, fmt, values, method):
    payload = struct.pack(fmt, *values)
    p = make(schema.data_type(kind), payload)
    assert getattr(p, method)() == list(struct.unpack(fmt, payload))


def test_typed_access_of_bytes_bools_and_text(schema):
    assert make(schema.data_type("UInt8"), b"\x00\xff").data_as_u8() == b"\x00\xff"
    assert make(schema.data_type("Bool"), b"\x00\x01\x02").data_as_bool() == [False, True, True]
    assert make(schema.data_type("String"), b"abc\0\0").data_as_string() == "abc"
    assert make(schema.data_type("Float32"), struct.pack("<f", 1.1)).data_as_f32() == [
        1.100000023841858]


@pytest.mark.parametrize("kind, count, payload, method, error", [
    ("UInt8", None, b"\x01", "data_as_u16", "TypeMismatch { expected: 2, got: 1 }"),
    ("Float32", None, b"\0\0\0\0", "data_as_i32", "TypeMismatch { expected: 4, got: 4 }"),
    ("String", 1, b"\xff", "data_as_string", "InvalidUtf8"),
    ("String", 1, b"abc", "data_as_u8", "TypeMismatch { expected: 1, got: 1024 }"),
])
def test_typed_access_errors(schema, kind, count, payload, method, error):
    p = make(schema.data_type(kind, count), payload)
    with telemetry_error(error):
        getattr(p, method)()


@pytest.mark.parametrize("payload, stored", [
    (b"\x01", b"\x01\0\0\0\0\0"),
    (list(range(1, 9)), bytes(range(1, 7))),
    (b"", bytes(6)),
])
def test_make_packet_fits_static_payloads(schema, payload, stored):
    p = make(schema.data_type("UInt16", 3), payload)
    assert p.payload == stored and p.data_size == 6


def test_static_size_follows_tuning_settings(schema):
    ty = schema.data_type("String", 2)
    vrelmox.set_runtime_tuning_config(static_string_length=16)
    assert make(ty, b"hi").payload == b"hi" + bytes(30)


@pytest.mark.parametrize("payload, expected", [
    (b"", b""), ([], b""), (bytearray(), b""), ([1, 2, 255], b"\x01\x02\xff"),
    ((1, 2), b"\x01\x02"), (range(3), b"\0\x01\x02"), (memoryview(b"ab"), b"ab"),
])
def test_payload_objects(schema, payload, expected):
    assert make(schema.data_type("Binary"), payload).payload == expected


@pytest.mark.parametrize("payload, exc_type, message", [
    ([1, 2, 300], OverflowError, "out of range integral type conversion attempted"),
    ([-1], OverflowError, "out of range integral type conversion attempted"),
    ([1.0], TypeError, None),
    ("abc", TypeError, None),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    (None, TypeError, "'None' is not an instance of 'Sequence'"),
    ((b for b in b"ab"), TypeError, "'generator' object is not an instance of 'Sequence'"),
    ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
])
def test_payload_conversion_errors(schema, payload, exc_type, message):
    with pytest.raises(exc_type) as info:
        make(schema.data_type("Binary"), payload)
    assert type(info.value) is exc_type and not hasattr(info.value, "__notes__")
    if message is not None:
        assert str(info.value) == message


def test_make_packet_checks_in_order(schema):
    ty = schema.data_type("UInt32")
    # The type comes before the payload, the endpoints before the payload.
    with telemetry_error("InvalidType"):
        vrelmox.make_packet(4000, "s", [202], 0, "not bytes")
    with telemetry_error('Unpack("bad endpoint")'):
        vrelmox.make_packet(ty, "s", [201, 9999], 0, "not bytes")
    with telemetry_error("EmptyEndpoints"):
        vrelmox.make_packet(ty, "s", [], 0, b"")
    with telemetry_error("SizeMismatch { expected: 4, got: 6 }"):
        make(ty, bytes(6))
    with telemetry_error("InvalidUtf8"):
        make(schema.data_type("String"), b"\xff\0")
    assert make(ty, bytes(8)).data_as_u32() == [0, 0]


def test_pack_unpack_round_trip(schema):
    p = vrelmox.make_packet(schema.data_type("UInt16"), "node-a", [202], 99, b"\x01\x00\x02\x00")
    data = p.pack()
    assert p.wire_size() == len(data)
    assert data[-4:] == struct.pack("<I", zlib.crc32(data[:-4]))
    q = vrelmox.unpack_packet_py(data)
    assert (q.ty, q.sender, q.endpoints, q.timestamp_ms, q.payload) == (
        p.ty, p.sender, p.endpoints, p.timestamp_ms, p.payload)
    assert vrelmox.peek_header_py(data) == {
        "ty": p.ty, "sender": "node-a", "endpoints": [202], "timestamp_ms": 99}
    assert list(vrelmox.peek_header_py(data)) == ["ty", "sender", "endpoints", "timestamp_ms"]


def test_compressed_payload_round_trip(schema):
    p = make(schema.data_type("UInt8"), bytes(4000))
    assert len(p.pack()) < 4000
    assert vrelmox.unpack_packet_py(p.pack()).payload == bytes(4000)


def test_payload_bound_of_the_wire(schema):
    # What pack() writes, the readers take: 16 MiB of payload packs and reads back; one byte more
    # is refused as too large instead of giving bytes no reader accepts.
    ty = schema.data_type("UInt8")
    bound = 16 * 1024 * 1024
    data = make(ty, bytes(bound)).pack()
    assert vrelmox.unpack_packet_py(data).payload == bytes(bound)
    with telemetry_error('PacketTooLarge("packet payload too large")'):
        make(ty, bytes(bound + 1)).pack()


@pytest.mark.parametrize("damage, error", [
    (lambda d: d[:5] + bytes([d[5] ^ 1]) + d[6:], 'Unpack("crc32 mismatch")'),
    (lambda d: d[:-1] + bytes([d[-1] ^ 0x80]), 'Unpack("crc32 mismatch")'),
    (lambda d: d[:3], 'Unpack("short buffer")'),
    (lambda d: b"", 'Unpack("short buffer")'),
    (lambda d: struct.pack("<I", zlib.crc32(b"")), 'Unpack("short prelude")'),
])
@pytest.mark.parametrize("reader", [vrelmox.unpack_packet_py, vrelmox.peek_header_py])
def test_damaged_bytes(damage, error, reader):
    data = vrelmox.make_packet(0, "node-a", [202], 1, b"payload").pack()
    with telemetry_error(error):
        reader(damage(data))


@pytest.mark.parametrize("reader", [vrelmox.unpack_packet_py, vrelmox.peek_header_py])
@pytest.mark.parametrize("data", [bytearray(b"abcd"), memoryview(b"abcd"), "abcd", None])
def test_readers_take_bytes_only(reader, data):
    with pytest.raises(TypeError, match="is not an instance of 'bytes'") as info:
        reader(data)
    assert not hasattr(info.value, "__notes__")


def test_unknown_source_address_reads_as_addr(run_python):
    out = run_python("""
        import vrelmox
        print(vrelmox.make_packet(0, "sender-only-in-that-process", [202], 1, b"x").pack().hex())
    """)
    header = vrelmox.peek_header_py(bytes.fromhex(out.strip()))
    assert header["sender"].startswith("@addr:")
    assert int(header["sender"][len("@addr:"):]) > 0


def test_packet_addressed_to_every_endpoint_cannot_be_packed(run_python):
    # The wire cannot count 256 endpoints; pack() reports it like any core error. Registering
    # endpoint 255 moves the registry's counter past what the wire carries for good, so this
    # runs in an interpreter of its own.
    out = run_python("""
        import vrelmox
        for i in range(256):
            if not vrelmox.endpoint_exists(i):
                vrelmox.register_endpoint(i, f"ALL_EP_{i}")
        p = vrelmox.make_packet(0, "s", list(range(256)), 0, b"")
        assert p.wire_size() > 0
        try:
            p.pack()
        except RuntimeError as error:
            print(error)
    """)
    assert out == 'Telemetry error: Pack("too many endpoints")\n'
