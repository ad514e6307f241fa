"""Calls into a Router from its own callbacks and from other threads: they proceed or wait,
never hang. Each scenario runs on worker threads that must finish within a timeout."""
import sys
import threading

import pytest

import vrelmox
from router_links import Node, link, run_with_timeout, settle, unraisable  # noqa: F401


@pytest.fixture
def fast_switching():
    """Lets the interpreter switch threads often, so concurrent calls really interleave."""
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(saved)


def test_handler_that_logs_on_its_own_router(schema):
    request_ep, reply_ep = schema.endpoint(), schema.endpoint()
    request = schema.data_type("UInt8", endpoints=[request_ep])
    reply = schema.data_type("UInt8", endpoints=[reply_ep])
    sensor = Node("sensor", endpoints=[reply_ep])
    ground = Node("ground", handlers=[
        (request_ep, lambda p: ground.router.log_bytes(reply, p.payload * 2), None)])
    link(sensor, ground)

    def scenario():
        sensor.router.log_bytes(request, b"\x07")
        # The reply came back while the sensor's transmit was still running: it waits on the
        # sensor's receive queue.
        before = [p.payload for p in sensor.received(reply)]
        settle(sensor, ground)
        return before, [p.payload for p in sensor.received(reply)]

    [(before, after)] = run_with_timeout(scenario)
    assert (before, after) == ([], [b"\x07\x07"])


def test_transmit_callable_that_feeds_a_frame_back_into_its_router(schema):
    ep = schema.endpoint()
    # A second endpoint that the node does not serve: its own packet leaves on the radio too.
    ty = schema.data_type("UInt8", endpoints=[ep, schema.endpoint()])
    incoming = vrelmox.make_packet(ty, "peer", [ep], 0, b"\x05").pack()
    node = Node("node", endpoints=[ep])
    sides = {}

    def transmit(frame):
        node.router.receive_packed_from_side(sides["radio"], incoming)

    sides["radio"] = node.router.add_side_packed("radio", transmit)

    def scenario():
        node.router.log_bytes(ty, b"\x01")
        queued_meanwhile = [p.sender for p in node.received(ty)]
        node.router.process_all_queues()
        return queued_meanwhile, [p.sender for p in node.received(ty)]

    [(during, after)] = run_with_timeout(scenario)
    # Its own packet reached its handler at once; the frame fed back waited for the queue.
    assert during == ["node"]
    assert after == ["node", "peer"]


def test_list_changing_method_from_a_callback_is_refused(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    router = vrelmox.Router()
    seen = []

    def transmit(frame):
        try:
            router.add_side_packed("late", print)
        except RuntimeError as error:
            seen.append(str(error))

    router.add_side_packed("radio", transmit)
    run_with_timeout(lambda: router.log_bytes(ty, b"\x01"))
    assert seen == ["Already borrowed"]


def test_shared_method_while_sides_are_being_added_is_refused():
    seen, armed = [], [False]

    def clock():
        if armed[0]:
            armed[0] = False
            try:
                router.process_all_queues()
            except RuntimeError as error:
                seen.append(str(error))
        return 0

    router = vrelmox.Router(now_ms=clock)
    armed[0] = True
    run_with_timeout(lambda: router.add_side_packed("radio", print))
    assert seen == ["Already mutably borrowed"]


def test_two_threads_drive_periodic_and_log_at_once(schema, fast_switching):
    ep = schema.endpoint()
    ty = schema.data_type("UInt16", endpoints=[ep])
    sensor, ground = Node("sensor"), Node("ground", endpoints=[ep])
    link(sensor, ground)
    count = 300

    def drive():
        for _ in range(count):
            sensor.router.periodic(1)

    def log():
        for i in range(count):
            sensor.router.log_bytes(ty, i.to_bytes(2, "little"), queue=i % 2 == 0)

    run_with_timeout(drive, log, timeout=20)
    settle(sensor, ground)
    payloads = sorted(int.from_bytes(p.payload, "little") for p in ground.received(ty))
    assert payloads == list(range(count))


def test_waiting_thread_lets_the_holder_run_python(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    entered, release = threading.Event(), threading.Event()
    frames = []

    def transmit(frame):
        frames.append(frame)
        if len(frames) == 1:
            entered.set()
            # Needs the interpreter while the second thread waits for the router.
            assert release.wait(10)

    router = vrelmox.Router()
    router.add_side_packed("radio", transmit)

    def second():
        assert entered.wait(10)
        router.log_bytes(ty, b"\x02")

    def releaser():
        assert entered.wait(10)
        threading.Event().wait(0.2)  # give the second thread time to block on the router
        release.set()

    run_with_timeout(lambda: router.log_bytes(ty, b"\x01"), second, releaser)
    assert [vrelmox.unpack_packet_py(f).payload for f in frames] == [b"\x01", b"\x02"]


def test_crossed_routers_on_two_threads_do_not_deadlock(schema, unraisable):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep, schema.endpoint()])  # the second served nowhere
    a, b = Node("a", endpoints=[ep]), Node("b", endpoints=[ep])
    a_in, b_in = threading.Event(), threading.Event()
    sides = {}

    def a_tx(frame):
        a_in.set()
        assert b_in.wait(10)
        b.router.receive_packed_from_side(sides["b"], frame)

    def b_tx(frame):
        b_in.set()
        assert a_in.wait(10)
        a.router.receive_packed_from_side(sides["a"], frame)

    sides["a"] = a.router.add_side_packed("a-b", a_tx)
    sides["b"] = b.router.add_side_packed("b-a", b_tx)

    def attempt(node, payload):
        try:
            node.router.log_bytes(ty, payload)
        except RuntimeError as error:
            return str(error.__cause__)
        return None

    results = run_with_timeout(lambda: attempt(a, b"\x0a"), lambda: attempt(b, b"\x0b"))
    # Each thread held its router and wanted the other's: the second to wait was refused inside
    # its transmit callable, so its packet went back on its queue (the log succeeded), and the
    # first went on once the refused call had returned. The queued packet leaves with a later
    # pass: each arrives once.
    assert results == [None, None]
    assert len(unraisable) == 1 and str(unraisable[0]).startswith("router busy")
    settle(a, b)
    assert [p.payload for p in a.received(ty) if p.sender == "b"] == [b"\x0b"]
    assert [p.payload for p in b.received(ty) if p.sender == "a"] == [b"\x0a"]


def test_refused_crossing_calls_cost_no_accepted_packet(schema, unraisable, fast_switching):
    # Two Routers whose transmit callables call each other's receive, driven by four threads:
    # two hand packets in with receive_packet_queue for the other node, two process the queues.
    # A crossing call refused inside a transmit callable leaves the packet queued for a later
    # pass: every accepted packet arrives, once. Several rounds, each drained before the next,
    # so that crossings happen without the queues outgrowing their budget.
    ep_a, ep_b = schema.endpoint(), schema.endpoint()
    to_a = schema.data_type("UInt16", endpoints=[ep_a])
    to_b = schema.data_type("UInt16", endpoints=[ep_b])
    a, b = Node("cross-a", endpoints=[ep_a]), Node("cross-b", endpoints=[ep_b])
    link(a, b)
    rounds, count = 5, 200

    def feed(node, ty, ep, sender, first):
        for i in range(first, first + count):
            node.router.receive_packet_queue(
                vrelmox.make_packet(ty, sender, [ep], 0, i.to_bytes(2, "little")))
            node.router.process_all_queues()

    def drive(node):
        for _ in range(count):
            node.router.process_all_queues()

    for r in range(rounds):
        first = r * count
        run_with_timeout(lambda: feed(a, to_b, ep_b, "host-a", first),
                         lambda: feed(b, to_a, ep_a, "host-b", first),
                         lambda: drive(a), lambda: drive(b), timeout=60)
        settle(a, b)
    for node, ty in ((b, to_b), (a, to_a)):
        payloads = sorted(int.from_bytes(p.payload, "little") for p in node.received(ty))
        assert payloads == list(range(rounds * count)), node.name


def test_handler_logging_to_its_own_endpoint_meets_a_depth_limit(schema, unraisable):
    # The handler's log delivers to the handler again, inside its own call. Past eight levels
    # the log is refused with a clear error; no level is called again for it, nothing hangs.
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    calls = []

    def handler(packet):
        calls.append(packet.payload)
        node.router.log_bytes(ty, b"\x01")

    node = Node("deep", handlers=[(ep, handler, None)])

    def scenario():
        with pytest.raises(RuntimeError) as info:
            node.router.log_bytes(ty, b"\x00")
        return info.value

    [error] = run_with_timeout(scenario)
    assert calls == [b"\x00"] + [b"\x01"] * 7
    assert str(error) == 'Telemetry error: HandlerError("local handler failed")'
    while error.__cause__ is not None:
        error = error.__cause__
    assert str(error) == 'Telemetry error: HandlerError("local delivery nested too deep")'


@pytest.mark.parametrize("exception, calls", [(ValueError, 3), (RecursionError, 1)])
def test_recursion_error_in_a_handler_is_not_retried(schema, unraisable, exception, calls):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    seen = []

    def handler(packet):
        seen.append(packet)
        raise exception("refused")

    node = Node("retries", handlers=[(ep, handler, None)])
    # The handler's failure is counted and reported; the receive itself succeeds.
    assert node.router.receive_packet(vrelmox.make_packet(ty, "peer", [ep], 0, b"\x01")) is None
    assert len(seen) == calls
