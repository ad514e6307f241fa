"""Transmit and receive methods: host-built packets and packed bytes sent at once or queued,
received with and without a source side, processed at once or queued; their errors; what a
raising Python callable turns into."""
import re
import subprocess
import sys
import textwrap
import unittest.mock

import pytest

import vrelmox
from router_links import Node, link, settle, unraisable  # noqa: F401

OUT_OF_RANGE = "out of range integral type conversion attempted"


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


@pytest.fixture
def net(schema):
    """sensor -> ground over a packed link; ground handles endpoint `ep` of type `ty`."""
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    sensor, ground = Node("sensor"), Node("ground", endpoints=[ep])
    sensor_side, ground_side = link(sensor, ground)

    class Net:
        pass

    n = Net()
    n.sensor, n.ground, n.ep, n.ty, n.ground_side = sensor, ground, ep, ty, ground_side
    n.packet = lambda payload=b"\x01", sender="host": vrelmox.make_packet(
        ty, sender, [ep], 4321, payload)
    return n


def summary(packets):
    return [(p.sender, p.timestamp_ms, p.payload) for p in packets]


@pytest.mark.parametrize("method, form", [
    ("transmit_message", "packet"),
    ("transmit_message_queue", "packet"),
    ("transmit_packed_message", "bytes"),
    ("transmit_packed_message_queue", "bytes"),
])
def test_transmit_methods_hand_over_the_packet_unchanged(net, method, form):
    packet = net.packet()
    getattr(net.sensor.router, method)(packet if form == "packet" else packet.pack())
    if method.endswith("_queue"):
        assert net.ground.received(net.ty) == []
        net.sensor.router.process_send_queue()
    # No new sender, timestamp or id: the ground node sees the host's packet.
    assert summary(net.ground.received(net.ty)) == [("host", 4321, b"\x01")]


def test_transmitted_packet_object_is_unchanged(net):
    packet = net.packet(b"\x05")
    before = (packet.ty, packet.sender, packet.endpoints, packet.timestamp_ms, packet.payload)
    net.sensor.router.transmit_message(packet)
    net.sensor.router.transmit_message_queue(packet)
    assert (packet.ty, packet.sender, packet.endpoints, packet.timestamp_ms,
            packet.payload) == before


@pytest.mark.parametrize("method, form, queued", [
    ("receive_packet", "packet", False),
    ("receive_packed", "bytes", False),
    ("receive_packet_queue", "packet", True),
    ("receive_packed_queue", "bytes", True),
    ("receive_packet_from_side", "packet", False),
    ("receive_packed_from_side", "bytes", False),
    ("receive_packet_queue_from_side", "packet", True),
    ("receive_packed_queue_from_side", "bytes", True),
])
def test_receive_methods(net, method, form, queued):
    packet = net.packet(b"\x09")
    item = packet if form == "packet" else packet.pack()
    args = (net.ground_side, item) if method.endswith("_from_side") else (item,)
    getattr(net.ground.router, method)(*args)
    if queued:
        assert net.ground.received(net.ty) == []
        net.ground.router.process_received_queue()
    assert summary(net.ground.received(net.ty)) == [("host", 4321, b"\x09")]


def test_a_received_packet_is_forwarded_to_the_other_sides(net, schema):
    # Received from no side on the middle node: it goes out on every side.
    middle = Node("middle")
    _, to_ground = link(middle, net.ground)
    middle.router.receive_packet(net.packet(b"\x02"))
    settle(middle, net.ground)
    assert summary(net.ground.received(net.ty)) == [("host", 4321, b"\x02")]


@pytest.mark.parametrize("call, note", [
    (lambda r, p: r.transmit_message(p), None),
    (lambda r, p: r.transmit_message_queue(p), None),
    (lambda r, p: r.receive_packet(p), None),
    (lambda r, p: r.receive_packet_queue(p), None),
    (lambda r, p: r.receive_packet_from_side(0, p), None),
    (lambda r, p: r.receive_packet_queue_from_side(0, p), None),
    (lambda r, p: r.set_network_variable(p), "while processing 'pkt'"),
    (lambda r, p: vrelmox.Relay().rx_packet_from_side(0, p), None),
])
def test_a_look_alike_of_a_packet_is_refused(net, call, note):
    # A mock shaped after Packet claims to be one through __class__; it holds no packet.
    look_alike = unittest.mock.Mock(vrelmox.Packet)
    assert isinstance(look_alike, vrelmox.Packet)
    with pytest.raises(TypeError) as info:
        call(net.sensor.router, look_alike)
    assert str(info.value) == "'Mock' object is not an instance of 'Packet'"
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


@pytest.mark.parametrize("method, argument, message", [
    ("transmit_message", b"\x00", "'bytes' object is not an instance of 'Packet'"),
    ("transmit_message_queue", None, "'None' is not an instance of 'Packet'"),
    ("receive_packet", "packet-as-str", "'str' object is not an instance of 'Packet'"),
    ("transmit_packed_message", "packet", "'Packet' object is not an instance of 'bytes'"),
    ("receive_packed", bytearray(b"\x00"), "'bytearray' object is not an instance of 'bytes'"),
    ("receive_packed_queue", memoryview(b"\x00"),
     "'memoryview' object is not an instance of 'bytes'"),
])
def test_argument_type_errors(net, method, argument, message):
    if argument == "packet":
        argument = net.packet()
    with pytest.raises(TypeError) as info:
        getattr(net.sensor.router, method)(argument)
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("side_id", [-1, 2**32])
def test_side_id_is_converted_before_the_data_is_looked_at(net, side_id):
    with pytest.raises(OverflowError, match=OUT_OF_RANGE) as info:
        net.ground.router.receive_packed_from_side(side_id, "not bytes either")
    assert info.value.__notes__ == ["while processing 'side_id'"]


@pytest.mark.parametrize("method", [
    "receive_packed_from_side", "receive_packed_queue_from_side",
    "receive_packet_from_side", "receive_packet_queue_from_side",
])
def test_side_checks_of_the_from_side_methods(net, method):
    router = net.ground.router
    packet = net.packet()
    item = packet.pack() if "packed" in method else packet

    router.set_side_ingress_enabled(net.ground_side, False)
    with telemetry_error('HandlerError("router: ingress disabled for side id")'):
        getattr(router, method)(net.ground_side, item)
    router.remove_side(net.ground_side)
    with telemetry_error('HandlerError("router: invalid side id")'):
        getattr(router, method)(net.ground_side, item)
    with telemetry_error('HandlerError("router: invalid side id")'):
        getattr(router, method)(99, item)
    router.process_all_queues()
    assert net.ground.received(net.ty) == []


def test_bytes_that_are_no_packet(net):
    with pytest.raises(RuntimeError, match="^Telemetry error: "):
        net.ground.router.receive_packed(b"")
    with pytest.raises(RuntimeError, match="^Telemetry error: "):
        net.ground.router.receive_packed_queue(b"\x01\x02\x03")
    with pytest.raises(RuntimeError, match="^Telemetry error: "):
        net.sensor.router.transmit_packed_message(b"")
    net.ground.router.process_all_queues()
    assert net.ground.received(net.ty) == []


def test_queued_receive_validates_the_packet(net, schema):
    # A static String type whose size follows the tuning setting: shrinking the setting makes
    # the existing packet invalid.
    ty = schema.data_type("String", count=1, endpoints=[net.ep])
    packet = vrelmox.make_packet(ty, "host", [net.ep], 0, b"abc")
    vrelmox.set_runtime_tuning_config(static_string_length=8)
    with pytest.raises(RuntimeError, match="^Telemetry error: SizeMismatch"):
        net.ground.router.receive_packet_queue(packet)
    net.ground.router.process_received_queue()
    assert net.ground.received(ty) == []


# ---- Python callables that raise or misbehave ----------------------------------------------


@pytest.mark.parametrize("result", [False, None, -1, "error"])
def test_transmit_callable_result_is_ignored(schema, result):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    frames = []
    router = vrelmox.Router(hostname="sensor")
    router.add_side_packed("out", lambda frame: frames.append(frame) or result)
    router.log_bytes(ty, b"\x01")
    assert len(frames) == 1


@pytest.mark.parametrize("tx", [
    pytest.param("raise", id="raises"),
    pytest.param(42, id="not-callable"),
])
def test_failing_transmit_callable(schema, unraisable, tx):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    calls = []

    def raising(frame):
        calls.append(frame)
        raise ValueError("link down")

    router = vrelmox.Router(hostname="sensor")
    router.add_side_packed("out", raising if tx == "raise" else tx)
    with pytest.raises(RuntimeError, match="^Telemetry error: ") as info:
        router.log_bytes(ty, b"\x01")
    # The callable's own exception is kept as the cause, not left pending on the thread.
    cause = info.value.__cause__
    assert isinstance(cause, ValueError if tx == "raise" else TypeError)
    # Retried up to max_handler_retries times; the retries' exceptions are reported, not lost.
    retries = vrelmox.runtime_tuning_config()["max_handler_retries"]
    if tx == "raise":
        assert len(calls) == retries
    assert [type(e) for e in unraisable] == [type(cause)] * (retries - 1)


# A fresh interpreter whose handler fails on every packet of 1,000; it prints how many failures
# its own sys.unraisablehook got (when it installs one), the attempts per packet and the seconds
# the packets took.
FAILING_HANDLER = """
    import sys, time
    import vrelmox
    vrelmox.register_endpoint(150, "GROUND")
    vrelmox.register_data_type(301, "TEMPERATURE", True, 1, 1, 0, [150])
    hooked = []
    if OWN_HOOK:
        sys.unraisablehook = lambda report: hooked.append(type(report.exc_value))

    def failing(packet):
        raise ValueError("refused")

    ground = vrelmox.Router(hostname="ground", handlers=[(150, failing, None)])
    sensor = vrelmox.Router(hostname="sensor")
    sensor.add_side_packed("radio", ground.receive_packed)
    start = time.monotonic()
    for _ in range(1000):
        sensor.log_f32(301, [21.5])
    print(len(hooked), vrelmox.runtime_tuning_config()["max_handler_retries"],
          time.monotonic() - start)
"""


def run_failing_handler(own_hook):
    code = textwrap.dedent(FAILING_HANDLER).replace("OWN_HOOK", str(own_hook))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    hooked, attempts, seconds = run.stdout.split()
    return int(hooked), int(attempts) * 1000, float(seconds), run.stderr


def test_a_handler_that_keeps_failing_leaves_a_bounded_trace_with_the_default_hook():
    hooked, failures, seconds, stderr = run_failing_handler(own_hook=False)
    assert hooked == 0
    tracebacks = stderr.count("Traceback (most recent call last):")
    held_back = [int(n) for n in re.findall(
        r"^vrelmox: (\d+) more identical failures suppressed: Exception ignored in: "
        r"<function failing at 0x[0-9a-f]+>: ValueError$", stderr, re.MULTILINE)]
    # At most one traceback a second; every other failure is counted (at the latest at exit).
    assert 1 <= tracebacks <= 1 + int(seconds)
    assert tracebacks + sum(held_back) == failures
    assert len(stderr.splitlines()) <= 10 * (1 + int(seconds))


def test_a_hosts_own_unraisable_hook_gets_every_failure():
    hooked, failures, _, stderr = run_failing_handler(own_hook=True)
    assert hooked == failures
    assert "Traceback" not in stderr and "failures suppressed" not in stderr


# A fresh interpreter whose 20 handlers, one per endpoint, each fail on every packet of their
# endpoint's type, and one more whose repr shows how often it was called; the sensor logs
# PACKETS packets of each type. It prints the attempts per packet and the seconds it took.
MANY_FAILING_HANDLERS = """
    import sys, time
    import vrelmox

    class Counted:
        def __init__(self):
            self.calls = 0
        def __call__(self, packet):
            self.calls += 1
            raise ValueError("refused")
        def __repr__(self):
            return f"<handler called {self.calls} times>"

    def failing(packet):
        raise ValueError("refused")

    handlers, types = [], []
    for i in range(21):
        vrelmox.register_endpoint(150 + i, f"GROUND_{i}")
        types.append(vrelmox.register_data_type(301 + i, f"TEMPERATURE_{i}", True, 1, 1, 0,
                                                [150 + i]))
        handlers.append((150 + i, Counted() if i == 20 else failing, None))
    ground = vrelmox.Router(hostname="ground", handlers=handlers)
    sensor = vrelmox.Router(hostname="sensor")
    sensor.add_side_packed("radio", ground.receive_packed)
    start = time.monotonic()
    for _ in range(PACKETS):
        for ty in types:
            sensor.log_f32(ty, [21.5])
    print(vrelmox.runtime_tuning_config()["max_handler_retries"], time.monotonic() - start)
"""


def test_however_many_handlers_fail_the_trace_stays_within_its_bound():
    # 21 handlers failing on every packet (one of them with a repr that changes at each call):
    # standard error takes at most 8 writes at once and 2 a second, each a traceback, a line of
    # the library's or a count, plus the counts still held back at exit (one per failure
    # followed, at most 4, and the summary). Every failure is written or counted.
    packets = 50
    code = textwrap.dedent(MANY_FAILING_HANDLERS).replace("PACKETS", str(packets))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    attempts, seconds = run.stdout.split()
    failures = 21 * packets * int(attempts)  # each attempt's exception reaches the hook
    handler_lines = 21 * packets  # one "Handler for endpoint ... failed" per packet and handler
    lines = run.stderr.splitlines()
    tracebacks = run.stderr.count("Traceback (most recent call last):")
    library = [line for line in lines if line.startswith("Handler for endpoint ")]
    counted = [int(n) for n in re.findall(
        r"^vrelmox: (\d+) more (?:identical lines|identical failures|lines and failure reports) "
        r"suppressed", run.stderr, re.MULTILINE)]
    assert tracebacks + len(library) + sum(counted) == failures + handler_lines
    writes = tracebacks + len(library) + len(counted)
    assert 1 <= tracebacks and writes <= 8 + 2 * (1 + float(seconds)) + 5, run.stderr[-2000:]


# A fresh interpreter whose 16 handlers fail on every packet of their endpoint's type with
# MESSAGE, each callable showing REPR as its repr; the sensor logs 5 packets of each type. It
# prints the attempts per packet and the seconds it took.
HUGE_FAILURES = """
    import time
    import vrelmox

    class Failing:
        def __call__(self, packet):
            raise ValueError(MESSAGE)
        def __repr__(self):
            return REPR

    handlers, types = [], []
    for i in range(16):
        vrelmox.register_endpoint(150 + i, f"GROUND_{i}")
        types.append(vrelmox.register_data_type(301 + i, f"TEMPERATURE_{i}", True, 1, 1, 0,
                                                [150 + i]))
        handlers.append((150 + i, Failing(), None))
    ground = vrelmox.Router(hostname="ground", handlers=handlers)
    sensor = vrelmox.Router(hostname="sensor")
    sensor.add_side_packed("radio", ground.receive_packed)
    start = time.monotonic()
    for _ in range(5):
        for ty in types:
            sensor.log_f32(ty, [21.5])
    print(vrelmox.runtime_tuning_config()["max_handler_retries"], time.monotonic() - start)
"""


@pytest.mark.parametrize("callable_repr, message", [
    ("'<handler>' + '\\n' * 200", "'refused'"),      # a repr ending in 200 newlines
    ("'<' + 'r' * 100_000 + '>'", "'refused'"),      # a 100 kB repr
    ("'<handler>'", "'m' * 100_000"),                # a 100 kB exception text
], ids=["repr of 200 newlines", "repr of 100 kB", "exception text of 100 kB"])
def test_a_failure_of_any_size_takes_one_write_within_its_bound(callable_repr, message):
    # Standard error takes at most 8 writes at once and 2 a second (plus the counts held back at
    # exit), and each write at most 10 lines and 1,024 bytes: whatever the failing callables'
    # texts, the whole trace stays within that, a cut report ends with its mark, and every
    # failure is written or counted.
    code = textwrap.dedent(HUGE_FAILURES).replace("REPR", callable_repr).replace(
        "MESSAGE", message)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    attempts, seconds = run.stdout.split()
    writes = 8 + 2 * (1 + float(seconds)) + 5
    stderr = run.stderr
    assert len(stderr.splitlines()) <= 10 * writes, stderr[-2000:]
    assert len(stderr.encode()) <= 1024 * writes, stderr[-2000:]
    assert re.search(r"^vrelmox: \(cut here: \d+ more bytes not written\)$", stderr, re.M)
    reports = re.findall(r"^Exception ignored in: ", stderr, re.M)
    library = re.findall(r"^Handler for endpoint ", stderr, re.M)
    counted = [int(n) for n in re.findall(
        r"^vrelmox: (\d+) more (?:identical lines|identical failures|lines and failure reports) "
        r"suppressed", stderr, re.M)]
    failures = 16 * 5 * int(attempts)
    assert len(reports) + len(library) + sum(counted) == failures + 16 * 5


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("side", ["packed", "packet"])
def test_interrupt_in_a_transmit_callable_ends_the_retries(schema, unraisable, interrupt, side):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    vrelmox.set_runtime_tuning_config(max_handler_retries=1000)
    calls = []

    def interrupted(item):
        calls.append(item)
        raise interrupt()

    router = vrelmox.Router(hostname="sensor")
    getattr(router, f"add_side_{side}")("out", interrupted)
    # Raised as it is, not wrapped in the RuntimeError of the failed send, after one call.
    with pytest.raises(interrupt):
        router.log_bytes(ty, b"\x01")
    assert len(calls) == 1
    assert unraisable == []


def test_interrupt_takes_the_place_of_an_earlier_failure(schema, unraisable):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    vrelmox.set_runtime_tuning_config(max_handler_retries=5)
    raised = [ValueError("link down"), KeyboardInterrupt(), ValueError("still down")]
    calls = []

    def failing(frame):
        calls.append(frame)
        raise raised[min(len(calls), len(raised)) - 1]

    router = vrelmox.Router(hostname="sensor")
    router.add_side_packed("out", failing)
    with pytest.raises(KeyboardInterrupt):
        router.log_bytes(ty, b"\x01")
    assert len(calls) == 2
    assert [type(e) for e in unraisable] == [ValueError]
    # The next call retries again as configured.
    with pytest.raises(RuntimeError, match="^Telemetry error: ") as info:
        router.log_bytes(ty, b"\x02")
    assert len(calls) == 2 + 5
    assert isinstance(info.value.__cause__, ValueError)


def test_interrupt_in_a_handler_is_raised_though_the_receive_succeeds(net):
    vrelmox.set_runtime_tuning_config(max_handler_retries=1000)
    calls = []

    def handler(packet):
        calls.append(packet)
        raise KeyboardInterrupt

    node = Node("ground", handlers=[(net.ep, handler, None)])
    # A failing handler never fails the receive; the interrupt still reaches the caller.
    with pytest.raises(KeyboardInterrupt):
        node.router.receive_packet(net.packet())
    assert len(calls) == 1


def test_interrupt_in_the_clock_is_raised(schema, unraisable):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    interrupts = []

    def now_ms():
        if interrupts:
            raise interrupts.pop()
        return 77

    interrupts.append(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        vrelmox.Router(now_ms=now_ms, timesync_enabled=False)

    got = []
    router = vrelmox.Router(now_ms=now_ms, timesync_enabled=False)
    router.add_side_packet("out", got.append)
    interrupts.append(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        router.log_bytes(ty, b"\x01")
    # The reading that raised (the discovery poll's, which runs first) counts as 0, as any other
    # failure of the clock does, so nothing was due; the packet's stamp is a later reading.
    assert [p.timestamp_ms for p in got] == [77]
    router.log_bytes(ty, b"\x02")
    assert [p.timestamp_ms for p in got] == [77, 77]
    assert unraisable == []


# A fresh interpreter (standard error's bound untouched by other tests) whose Router sends a
# packet of a type id the wire cannot carry.
UNCARRIED_TYPE = """
    import vrelmox
    ep = vrelmox.register_endpoint(150, "LOCAL_ONLY_ENDPOINT")
    ty = vrelmox.register_data_type(5000, "LOCAL_ONLY_TYPE", False, 0, 2, 0, [ep])
    frames = []
    router = vrelmox.Router(hostname="sensor")
    router.add_side_packed("out", frames.append)
    try:
        router.log_bytes(ty, b"\\x01")
    except RuntimeError as error:
        print(error)
    print(len(frames))
    try:
        vrelmox.make_packet(ty, "s", [ep], 0, b"\\x01").pack()
    except RuntimeError as error:
        print(error)
"""


def test_type_the_wire_cannot_carry_is_not_sent():
    # An explicit data type id above 4095 is registrable, but no reader accepts it: packing
    # fails with the readers' error, and the send fails with it instead of putting unreadable
    # bytes on the link. No transmit callable ran: the report names the packing's failure.
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(UNCARRIED_TYPE)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["Telemetry error: InvalidType", "0",
                                       "Telemetry error: InvalidType"]
    assert run.stderr == "Packet not sent on device sensor: InvalidType\n"


def test_packet_side_gets_packet_objects(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    got = []
    router = vrelmox.Router(hostname="sensor")
    router.add_side_packet("out", got.append)
    router.log_bytes(ty, b"\x03", timestamp_ms=77)
    [packet] = got
    assert type(packet) is vrelmox.Packet
    assert (packet.ty, packet.sender, packet.endpoints, packet.timestamp_ms, packet.payload) == (
        ty, "sensor", [ep], 77, b"\x03")
