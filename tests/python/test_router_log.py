"""Typed logging: values logged on one Router reach the handlers of others, for every element
kind, sent at once or queued, over packed and packet sides; the checks of log, log_f32 and
log_bytes."""
import array
import math
import re
import struct

import pytest

import vrelmox
from router_links import Node, link, settle

U, S, F = vrelmox.ElemKind.UNSIGNED, vrelmox.ElemKind.SIGNED, vrelmox.ElemKind.FLOAT


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


@pytest.fixture
def pair(schema):
    """A sensor and a ground node joined by a packed link; the ground handles endpoint `ep`."""
    ep = schema.endpoint()
    sensor, ground = Node("sensor"), Node("ground", endpoints=[ep])
    link(sensor, ground)
    return sensor, ground, ep


ELEMENTS = [
    # schema kind, elem_kind, elem_size, struct format, decoder, values
    ("UInt8", U, 1, "<3B", "data_as_u8", [0, 7, 255]),
    ("UInt16", U, 2, "<2H", "data_as_u16", [1, 65535]),
    ("UInt32", U, 4, "<2I", "data_as_u32", [0, 2**32 - 1]),
    ("UInt64", U, 8, "<2Q", "data_as_u64", [2**64 - 1, 3]),
    ("Int8", S, 1, "<3b", "data_as_i8", [-128, 0, 127]),
    ("Int16", S, 2, "<2h", "data_as_i16", [-32768, 32767]),
    ("Int32", S, 4, "<2i", "data_as_i32", [-2**31, 5]),
    ("Int64", S, 8, "<2q", "data_as_i64", [-2**63, 2**63 - 1]),
    ("Float32", F, 4, "<2f", "data_as_f32", [1.5, -0.0]),
    ("Float64", F, 8, "<2d", "data_as_f64", [math.pi, -math.inf]),
]


@pytest.mark.parametrize("kind, elem_kind, elem_size, fmt, decoder, values", ELEMENTS)
@pytest.mark.parametrize("queue", [False, True])
@pytest.mark.parametrize("side_kind", ["packed", "packet"])
def test_every_element_kind_crosses_a_link(schema, kind, elem_kind, elem_size, fmt, decoder,
                                           values, queue, side_kind):
    ep = schema.endpoint()
    ty = schema.data_type(kind, endpoints=[ep])
    sensor, ground = Node("sensor"), Node("ground", endpoints=[ep])
    link(sensor, ground, kind=side_kind)
    data = struct.pack(fmt, *values)

    sensor.router.log(ty, data, elem_size, elem_kind, timestamp_ms=1234, queue=queue)
    if queue:
        assert ground.received(ty) == []
    settle(sensor, ground)

    [packet] = ground.received(ty)
    assert type(packet) is vrelmox.Packet
    assert (packet.ty, packet.sender, packet.endpoints, packet.timestamp_ms, packet.payload) == (
        ty, "sensor", [ep], 1234, data)
    decoded = getattr(packet, decoder)()
    assert (list(decoded) if kind == "UInt8" else decoded) == values


def test_queued_log_waits_for_queue_processing_and_keeps_its_timestamp(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    clock = [1000]
    sensor = Node("sensor", now_ms=lambda: clock[0], timesync_enabled=False)
    ground = Node("ground", endpoints=[ep])
    link(sensor, ground)

    sensor.router.log_bytes(ty, b"\x01", queue=True)
    sensor.router.log_bytes(ty, b"\x02", timestamp_ms=0, queue=True)
    clock[0] = 5000
    assert ground.received(ty) == []
    sensor.router.process_send_queue()
    # The clock reading of the call, and an explicit 0 that is not replaced by the clock.
    assert [(p.payload, p.timestamp_ms) for p in ground.received(ty)] == [
        (b"\x01", 1000), (b"\x02", 0)]


def test_three_routers_on_a_line(schema):
    ep = schema.endpoint()
    ty = schema.data_type("Float32", endpoints=[ep])
    sensor, middle, ground = Node("sensor"), Node("middle"), Node("ground", endpoints=[ep])
    link(sensor, middle)
    link(middle, ground, kind="packet")
    # The nodes discover each other first: while the sensor's neighbour has heard of the sensor
    # but not yet of the ground station, it knows of nobody serving the type's endpoint.
    settle(sensor, middle, ground)

    sensor.router.log_f32(ty, [1.25, 2.5])
    sensor.router.log_f32(ty, [3.75], queue=True)
    settle(sensor, middle, ground)

    assert [(p.sender, p.data_as_f32()) for p in ground.received(ty)] == [
        ("sensor", [1.25, 2.5]), ("sensor", [3.75])]
    assert middle.received(ty) == []


def test_packed_handlers_receive_packed_bytes(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt16", endpoints=[ep])
    sensor = Node("sensor")
    ground = Node("ground", endpoints=[ep], packed_endpoints=[ep])
    link(sensor, ground)
    sensor.router.log(ty, struct.pack("<H", 513), 2, U)

    [packet] = ground.received(ty)
    [packed] = ground.packed
    assert type(packed) is bytes
    unpacked = vrelmox.unpack_packet_py(packed)
    assert (unpacked.ty, unpacked.sender, unpacked.data_as_u16()) == (ty, "sensor", [513])


# ---- log: data conversion and checks --------------------------------------------------------


class CountsBytes:
    calls = 0

    def __bytes__(self):
        CountsBytes.calls += 1
        return b"\x09"


@pytest.mark.parametrize("data, elem_size, elem_kind, payload", [
    ("abc", 1, U, b"abc"),
    ("é", 1, U, "é".encode()),
    (bytearray(b"\x01\x02"), 2, U, b"\x01\x02"),
    ([1, 2, 255], 1, U, b"\x01\x02\xff"),
    (CountsBytes(), 1, U, b"\x09"),
    (memoryview(b"\x05\x06"), 1, S, b"\x05\x06"),
    # Wider buffer items are read byte by byte, through memoryview.
    (array.array("f", [1.0, 2.0, -3.0, 0.5]), 4, F, struct.pack("<4f", 1.0, 2.0, -3.0, 0.5)),
    (array.array("f", [1.0, 2.0, -3.0, 0.5]), 8, U, struct.pack("<4f", 1.0, 2.0, -3.0, 0.5)),
    # NaN payloads and negative zero keep their bits.
    (struct.pack("<2I", 0x7FC00001, 0x80000000), 4, F, struct.pack("<2I", 0x7FC00001, 0x80000000)),
    (b"", 1, U, b""),
])
def test_log_data_conversions(pair, schema, data, elem_size, elem_kind, payload):
    sensor, ground, ep = pair
    ty = schema.data_type("UInt8", endpoints=[ep])
    sensor.router.log(ty, data, elem_size, elem_kind)
    assert [p.payload for p in ground.received(ty)] == [payload]


@pytest.mark.parametrize("data, exc_type, message", [
    # The Decision: an int is refused instead of becoming that many zero bytes.
    (4, TypeError, None),
    (True, TypeError, None),
    # bytes() refuses (300 > 255), memoryview() refuses a list: its error is the one raised.
    ([1, 2, 300], TypeError, None),
    (None, TypeError, None),
    ("\ud800", UnicodeEncodeError, None),
])
def test_log_data_refused(pair, schema, data, exc_type, message):
    sensor, ground, ep = pair
    ty = schema.data_type("UInt8", endpoints=[ep])
    with pytest.raises(exc_type):
        sensor.router.log(ty, data, 1, U)
    assert ground.received(ty) == []


def test_log_int_error_names_the_mistake(pair, schema):
    sensor, _, ep = pair
    ty = schema.data_type("UInt8", endpoints=[ep])
    with pytest.raises(TypeError, match="'int' object cannot be log data"):
        sensor.router.log(ty, 4, 1, U)


@pytest.mark.parametrize("data, elem_size, elem_kind, exc_type, message", [
    (b"\x00", 3, U, ValueError, "elem_size must be 1,2,4,8"),
    (b"\x00", 0, U, ValueError, "elem_size must be 1,2,4,8"),
    (b"\x00\x00", 2, F, ValueError, "unsupported elem_kind/elem_size combination"),
    (b"\x00", 1, F, ValueError, "unsupported elem_kind/elem_size combination"),
    (b"\x00\x00\x00\x00", 4, 3, ValueError, "unsupported elem_kind/elem_size combination"),
    (b"", 1, S, ValueError, "buffer length not divisible by elem_size"),
    (b"", 2, U, ValueError, "buffer length not divisible by elem_size"),
    (b"\x00\x00\x00", 2, U, ValueError, "buffer length not divisible by elem_size"),
])
def test_log_shape_errors(pair, schema, data, elem_size, elem_kind, exc_type, message):
    sensor, ground, ep = pair
    ty = schema.data_type("UInt8", endpoints=[ep])
    with pytest.raises(exc_type, match=f"^{re.escape(message)}$"):
        sensor.router.log(ty, data, elem_size, elem_kind)
    assert ground.received(ty) == []


def test_log_checks_size_and_type_before_touching_data(pair):
    sensor, _, _ = pair
    CountsBytes.calls = 0
    with pytest.raises(ValueError, match="elem_size must be 1,2,4,8"):
        sensor.router.log(4000, CountsBytes(), 3, U)
    with telemetry_error("InvalidType"):
        sensor.router.log(4000, CountsBytes(), 4, U)
    assert CountsBytes.calls == 0


@pytest.mark.parametrize("call, exc_type, parameter", [
    (lambda r, ty: r.log(-1, b"", 1, U), OverflowError, "ty"),
    (lambda r, ty: r.log(ty, b"", 1.0, U), TypeError, "elem_size"),
    (lambda r, ty: r.log(ty, b"", 1, -1), OverflowError, "elem_kind"),
    (lambda r, ty: r.log(ty, b"", 1, U, timestamp_ms=-1), OverflowError, "timestamp_ms"),
    (lambda r, ty: r.log(ty, b"", 1, U, queue=1), TypeError, "queue"),
    (lambda r, ty: r.log_f32(ty, [], queue=None), TypeError, "queue"),
    (lambda r, ty: r.log_bytes(ty, b"", timestamp_ms="now"), TypeError, "timestamp_ms"),
])
def test_scalar_argument_errors(pair, schema, call, exc_type, parameter):
    sensor, _, ep = pair
    with pytest.raises(exc_type) as info:
        call(sensor.router, schema.data_type("UInt8", endpoints=[ep]))
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


# ---- static types: payloads fitted to the fixed size -------------------------------------------


@pytest.mark.parametrize("call, payload", [
    (lambda r, ty: r.log(ty, b"\x01\x02\x03", 1, U), b"\x01\x02\x03" + bytes(5)),
    (lambda r, ty: r.log(ty, bytes(range(12)), 1, U), bytes(range(8))),
    (lambda r, ty: r.log(ty, struct.pack("<f", 1.5), 4, F), struct.pack("<2f", 1.5, 0.0)),
    (lambda r, ty: r.log_f32(ty, [1.5]), struct.pack("<2f", 1.5, 0.0)),
    (lambda r, ty: r.log_f32(ty, [1, 2, 3]), struct.pack("<2f", 1.0, 2.0)),
    (lambda r, ty: r.log_bytes(ty, b"\x07"), b"\x07" + bytes(7)),
])
def test_static_payload_is_fitted(pair, schema, call, payload):
    sensor, ground, ep = pair
    ty = schema.data_type("UInt8", count=8, endpoints=[ep])
    call(sensor.router, ty)
    assert [p.payload for p in ground.received(ty)] == [payload]


def test_static_size_not_a_multiple_of_the_element(pair, schema):
    sensor, ground, ep = pair
    ty = schema.data_type("UInt8", count=3, endpoints=[ep])
    with pytest.raises(ValueError, match="buffer length not divisible by elem_size"):
        sensor.router.log(ty, b"\x01\x02\x03\x04", 2, U)
    with telemetry_error("BadArg"):
        sensor.router.log_f32(ty, [1.0])
    assert ground.received(ty) == []


@pytest.mark.parametrize("call", [
    lambda r, ty: r.log_f32(ty, [1.0]),
    lambda r, ty: r.log_bytes(ty, b"\x01\x02\x03\x04"),
])
def test_static_size_no_packet_can_carry_is_refused_not_allocated(pair, schema, call):
    # 2**32 - 1 Float32 elements (the largest count a schema may give): 16 GiB. The payload is
    # not padded to that size; the core's size check refuses the packet.
    sensor, ground, ep = pair
    ty = schema.data_type("Float32", count=2**32 - 1, endpoints=[ep])
    with telemetry_error("SizeMismatch { expected: 17179869180, got: 4 }"):
        call(sensor.router, ty)
    assert ground.received(ty) == []


# ---- log_f32 and log_bytes -------------------------------------------------------------------


class EmptiesItsList:
    """A value whose conversion empties the list that holds it."""

    def __init__(self, value, holder):
        self.value, self.holder = value, holder

    def __float__(self):
        self.holder.clear()
        return self.value


def list_emptied_by_its_first_item():
    values = [2.0, 3.0]
    values.insert(0, EmptiesItsList(1.0, values))
    return values


class BackwardsList(list):
    def __iter__(self):
        return reversed(self)


@pytest.mark.parametrize("values, payload", [
    ([1e40, -1e40], struct.pack("<2f", math.inf, -math.inf)),
    ((0.1,), struct.pack("<f", 0.1)),
    (range(3), struct.pack("<3f", 0.0, 1.0, 2.0)),
    ([], b""),
    (list(range(40)), struct.pack("<40f", *range(40))),
    # A list is read as its iterator reads it: up to its length at each step.
    (list_emptied_by_its_first_item(), struct.pack("<f", 1.0)),
    (BackwardsList([1.0, 2.0]), struct.pack("<2f", 2.0, 1.0)),
])
def test_log_f32_values(pair, schema, values, payload):
    sensor, ground, ep = pair
    ty = schema.data_type("Float32", endpoints=[ep])
    sensor.router.log_f32(ty, values)
    assert [p.payload for p in ground.received(ty)] == [payload]


@pytest.mark.parametrize("values, exc_type, message", [
    ("1.0", TypeError, "a str is not accepted as a sequence of items"),
    (5, TypeError, "'int' object is not an instance of 'Sequence'"),
    ([1.0, "x"], TypeError, None),
])
def test_log_f32_refused(pair, schema, values, exc_type, message):
    sensor, ground, ep = pair
    ty = schema.data_type("Float32", endpoints=[ep])
    with pytest.raises(exc_type) as info:
        sensor.router.log_f32(ty, values)
    if message is not None:
        assert str(info.value) == message
    assert ground.received(ty) == []


@pytest.mark.parametrize("data", [bytearray(b"\x01"), "a", memoryview(b"\x01"), [1]])
def test_log_bytes_takes_only_bytes(pair, schema, data):
    sensor, _, ep = pair
    ty = schema.data_type("UInt8", endpoints=[ep])
    with pytest.raises(TypeError, match="is not an instance of 'bytes'"):
        sensor.router.log_bytes(ty, data)


def test_core_errors_of_logging(schema):
    sensor = Node("sensor")
    no_endpoints = schema.data_type("UInt8", endpoints=[])
    with telemetry_error("EmptyEndpoints"):
        sensor.router.log_bytes(no_endpoints, b"\x01")
    with telemetry_error("InvalidType"):
        sensor.router.log_f32(4000, [1.0])


def clock_raising():
    raise ValueError("clock broken")


class IndexClock:
    def __index__(self):
        return 42


@pytest.mark.parametrize("reading, stamp", [
    (1234, 1234),
    (2**64 - 1, 2**64 - 1),
    (True, 1),
    (IndexClock(), 42),
    # A float is read in whole milliseconds.
    (1.5, 1), (1_715_947_200_000.75, 1_715_947_200_000),
    # Whatever else cannot be read as u64 milliseconds is no reading (0 before any good one), and
    # leaves no exception behind.
    (-1, 0), (-1.5, 0), (float("nan"), 0), (float("inf"), 0), (2.0**64, 0), (None, 0),
    (2**64, 0), ("5", 0), (clock_raising, 0),
])
def test_packets_are_stamped_by_the_python_clock(schema, reading, stamp):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    now_ms = reading if callable(reading) else (lambda: reading)
    got = []
    router = vrelmox.Router(now_ms=now_ms, timesync_enabled=False)
    router.add_side_packet("out", got.append)
    router.log_bytes(ty, b"\x01")
    assert [p.timestamp_ms for p in got] == [stamp]
