"""Router A - Relay - Router B built from Python: discovery passes through the Relay, A's packets
reach B's handler exactly once (also over a lossy link), and the Relay never hangs: not when its
transmit callables or its clock call back into it, not when other threads drive it or its
neighbours at the same time. Each scenario that could hang runs on worker threads that must
finish within a timeout."""
import collections
import threading

import pytest

import vrelmox
from router_links import Node, link_relay, run_with_timeout, settle, unraisable  # noqa: F401


def drop(item):
    """A side transmit callable that takes everything and keeps nothing."""


@pytest.fixture
def clock():
    """A clock the test moves by hand, shared by every node of a network: clock[0] ms."""
    return [1000]


@pytest.fixture
def reading(schema):
    """A data type served by B's endpoint, and one delivered end to end with acknowledgements."""
    ground = schema.endpoint(name="GROUND")
    plain = schema.data_type("UInt8", endpoints=[ground])
    reliable = schema.data_type("UInt8", endpoints=[ground], reliable=1)
    return ground, plain, reliable


def line(clock, ground, kind="packed", relay_tx=None, relay_clock=None):
    a = Node("a", now_ms=lambda: clock[0])
    b = Node("b", endpoints=[ground], now_ms=lambda: clock[0])
    relay = vrelmox.Relay(now_ms=relay_clock or (lambda: clock[0]))
    link_relay(a, relay, kind)
    link_relay(b, relay, kind, relay_tx)
    return a, b, relay


def run(clock, a, b, relay, rounds):
    """Rounds of 100 ms: A, the Relay and B each run periodic once."""
    for _ in range(rounds):
        clock[0] += 100
        a.router.periodic(0)
        relay.periodic(0)
        b.router.periodic(0)


def losing_every_other(ty, carried):
    """A wrapper for a Relay side's transmit (see link_relay) that loses every other frame of data
    type `ty`, counting in `carried` the frames of that type handed over and those lost."""
    def lossy(deliver):
        def transmit(frame):
            if vrelmox.peek_header_py(frame)["ty"] == ty:
                carried["count"] += 1
                if carried["count"] % 2 == 1:
                    carried["dropped"] += 1
                    return
            deliver(frame)
        return transmit
    return lossy


def announcers(node_or_relay, side):
    exported = (node_or_relay.export_topology() if isinstance(node_or_relay, vrelmox.Relay)
                else node_or_relay.router.export_topology())
    [route] = [r for r in exported["routes"] if r["side_id"] == side]
    return [announcer["sender_id"] for announcer in route["announcers"]]


@pytest.mark.parametrize("kind", ["packed", "packet"])
def test_line_discovery_and_delivery(clock, reading, kind):
    ground, plain, _ = reading
    a, b, relay = line(clock, ground, kind)
    run(clock, a, b, relay, 10)

    # Each Router heard the other behind the Relay; the Relay heard each on its own side. Each
    # Router is linked to the Relay alone: the other lies behind it.
    assert announcers(a, 0) == ["RELAY", "b"]
    assert announcers(b, 0) == ["RELAY", "a"]
    assert announcers(relay, 0) == ["a"] and announcers(relay, 1) == ["b"]
    for node in (relay, a.router, b.router):
        links = [(link["source"], link["target"]) for link in node.export_topology()["links"]]
        assert links == [("RELAY", "a"), ("RELAY", "b")]
    [board] = [r for r in a.router.export_topology()["routers"] if r["sender_id"] == "b"]
    assert board["reachable_endpoint_ids"] == [ground]

    for value in range(6):
        a.router.log_bytes(plain, bytes([value]))
    run(clock, a, b, relay, 3)
    assert [p.payload for p in b.received(plain)] == [bytes([v]) for v in range(6)]
    assert {p.sender for p in b.received(plain)} == {"a"}


def test_lossy_link_delivers_exactly_once(clock, reading):
    """The Relay's link to B loses every other frame of the reliable type: A sends each again until
    B acknowledges it end to end, and B's handler sees each reading once."""
    ground, _, reliable = reading
    carried = {"count": 0, "dropped": 0}
    lossy = losing_every_other(reliable, carried)

    a, b, relay = line(clock, ground, relay_tx=lossy)
    run(clock, a, b, relay, 10)  # A learns of B, so its readings are kept until acknowledged
    for value in range(6):
        a.router.log_bytes(reliable, bytes([value]))
    run(clock, a, b, relay, 100)
    assert carried["dropped"] >= 6
    assert sorted(p.payload for p in b.received(reliable)) == [bytes([v]) for v in range(6)]


def test_hop_by_hop_through_the_relay_over_a_lossy_link(clock, schema):
    """Discovery kept off the links, so every side keeps hop-by-hop reliability: the Relay's link
    to B loses every other frame of an ordered type, the Relay acknowledges A's frames, numbers its
    own toward B and sends each lost one again, and B's handler sees each reading once, in
    order."""
    ground = schema.endpoint(name="GROUND")
    elsewhere = schema.endpoint(name="ELSEWHERE")  # served by nobody: A's readings leave A
    ordered = schema.data_type("UInt8", endpoints=[ground, elsewhere], reliable=1)
    announce = 7  # the discovery announcement's data type
    carried = {"count": 0, "dropped": 0}
    lossy = losing_every_other(ordered, carried)

    a = Node("a", now_ms=lambda: clock[0])
    b = Node("b", endpoints=[ground], now_ms=lambda: clock[0])
    relay = vrelmox.Relay(now_ms=lambda: clock[0])
    for node, tx in ((a, None), (b, lossy)):
        node_side, relay_side = link_relay(node, relay, relay_tx=tx, reliable=True)
        node.router.set_typed_route(None, announce, node_side, False)
        relay.set_typed_route(None, announce, relay_side, False)
    for value in range(8):
        a.router.log_bytes(ordered, bytes([value]))
    run(clock, a, b, relay, 60)
    assert carried["dropped"] >= 8
    assert [p.payload for p in b.received(ordered)] == [bytes([v]) for v in range(8)]
    reliable = relay.export_runtime_stats()["reliable"]
    assert reliable["reliable_return_route_count"] == 8  # one per reading A sent


def test_transmit_callable_that_calls_back_into_its_relay(clock, reading):
    """Before each frame to B the Relay's callable calls its own Relay: the transmit processing
    returns None at once, the receive processing and the polls run, a list-changing method is
    refused, and every frame still goes on once."""
    ground, plain, reliable = reading
    seen = {"calls": 0, "depth": 0, "deepest": 0, "refused": set()}
    relays = []

    def reentrant(deliver):
        def transmit(frame):
            relay = relays[0]
            seen["calls"] += 1
            seen["depth"] += 1
            seen["deepest"] = max(seen["deepest"], seen["depth"])
            try:
                assert relay.process_all_queues() is None
                assert relay.process_tx_queue_with_timeout(5) is None
                assert relay.periodic(0) is None
                assert relay.process_rx_queue() is None
                relay.poll_discovery()
                relay.export_topology()
                try:
                    relay.add_side_packed("late", drop)
                except RuntimeError as error:
                    seen["refused"].add(str(error))
                deliver(frame)
            finally:
                seen["depth"] -= 1
        return transmit

    def scenario():
        a, b, relay = line(clock, ground, relay_tx=reentrant)
        relays.append(relay)
        run(clock, a, b, relay, 10)
        for value in range(6):
            a.router.log_bytes(plain, bytes([value]))
            a.router.log_bytes(reliable, bytes([value]))
        run(clock, a, b, relay, 20)
        return b

    [b] = run_with_timeout(scenario)
    assert seen["calls"] > 0 and seen["deepest"] == 1
    assert seen["refused"] == {"Already borrowed"}
    assert [p.payload for p in b.received(plain)] == [bytes([v]) for v in range(6)]
    assert sorted(p.payload for p in b.received(reliable)) == [bytes([v]) for v in range(6)]


def test_clock_that_calls_back_into_its_relay(clock, reading):
    """The Relay's clock reads the Relay's topology every time it is asked: every reading comes
    before the Relay's state is locked, so the network runs as with a plain clock."""
    ground, plain, _ = reading
    relays, inside, readings = [], [False], [0]

    def curious_clock():
        readings[0] += 1
        if relays and not inside[0]:
            inside[0] = True
            try:
                relays[0].export_topology()
                relays[0].set_sender_id("RELAY")
            finally:
                inside[0] = False
        return clock[0]

    def scenario():
        a, b, relay = line(clock, ground, relay_clock=curious_clock)
        relays.append(relay)
        run(clock, a, b, relay, 10)
        for value in range(3):
            a.router.log_bytes(plain, bytes([value]))
        run(clock, a, b, relay, 3)
        return b, relay

    [(b, relay)] = run_with_timeout(scenario)
    assert readings[0] > 0
    assert [p.payload for p in b.received(plain)] == [bytes([v]) for v in range(3)]
    assert "b" in announcers(relay, 1)


def test_threads_drive_the_relay_and_its_neighbours(reading):
    """Four threads at once: one logs on A, one hands the Relay what reaches it, one runs the
    Relay's periodic, one hands A and B what the Relay sends and runs B. The links only post what
    a side sends to a mailbox, so no callback calls into another node: the threads meet on each
    node's lock alone. Nothing hangs, and B receives each reading once."""
    ground, plain, _ = reading
    a, b = Node("a"), Node("b", endpoints=[ground])
    relay = vrelmox.Relay()
    mail = {name: collections.deque() for name in ("a>r", "b>r", "r>a", "r>b")}
    a_side = a.router.add_side_packed("to_relay", mail["a>r"].append)
    b_side = b.router.add_side_packed("to_relay", mail["b>r"].append)
    relay_a = relay.add_side_packed("to_a", mail["r>a"].append)
    relay_b = relay.add_side_packed("to_b", mail["r>b"].append)
    routes = [(mail["a>r"], lambda f: relay.rx_packed_from_side(relay_a, f)),
              (mail["b>r"], lambda f: relay.rx_packed_from_side(relay_b, f)),
              (mail["r>a"], lambda f: a.router.receive_packed_from_side(a_side, f)),
              (mail["r>b"], lambda f: b.router.receive_packed_from_side(b_side, f))]

    def deliver(*chosen):
        for box, receive in (routes[i] for i in chosen):
            while box:
                receive(box.popleft())

    def pump():
        a.router.process_all_queues()
        deliver(0, 1)
        relay.process_all_queues()
        deliver(2, 3)
        b.router.process_all_queues()

    for _ in range(10):  # the nodes discover each other first
        pump()
    count = 200

    def log():
        for value in range(count):
            a.router.log_bytes(plain, bytes([value]), queue=value % 2 == 0)
            if value % 2 == 0:
                a.router.process_tx_queue_with_timeout(1)

    def feed_relay():
        for _ in range(count):
            deliver(0, 1)

    def drive_relay():
        for _ in range(count):
            relay.periodic(1)

    def drive_ends():
        for _ in range(count):
            deliver(2, 3)
            b.router.periodic(1)

    run_with_timeout(log, feed_relay, drive_relay, drive_ends, timeout=30)
    for _ in range(10):
        pump()
    assert sorted(p.payload[0] for p in b.received(plain)) == list(range(count))


def test_second_thread_waits_while_a_transmit_callable_runs(reading):
    """A thread that calls the Relay while another thread is inside one of its transmit callables
    waits (giving up the interpreter lock) and goes on when the callable returns."""
    ground, plain, _ = reading
    entered, release = threading.Event(), threading.Event()
    frames = []

    def transmit(frame):
        header = vrelmox.peek_header_py(frame)
        if header["ty"] != plain:
            return
        frames.append(header["ty"])
        if len(frames) == 1:
            entered.set()
            assert release.wait(10)

    relay = vrelmox.Relay()
    relay.add_side_packed("in", drop)
    relay.add_side_packed("out", transmit)
    data = vrelmox.make_packet(plain, "host", [ground], 5, b"\x01").pack()

    def first():
        relay.rx_packed_from_side(0, data)
        relay.process_all_queues()

    def second():
        assert entered.wait(10)
        relay.rx_packed_from_side(0, vrelmox.make_packet(plain, "host", [ground], 5, b"\x02").pack())
        relay.process_all_queues()

    def releaser():
        assert entered.wait(10)
        threading.Event().wait(0.2)  # give the second thread time to block on the Relay
        release.set()

    run_with_timeout(first, second, releaser)
    assert frames == [plain, plain]


def test_crossed_relay_and_router_on_two_threads_do_not_deadlock(reading, unraisable):
    """Thread 1 holds the Relay (inside its transmit) and wants the Router; thread 2 holds the
    Router (inside its transmit) and wants the Relay: the second wait is refused, the first goes
    on once the refused call has returned, and the refused transmit's packet stays queued."""
    ground, plain, _ = reading
    node = Node("node", endpoints=[ground])
    relay = vrelmox.Relay()
    relay_in, node_in = threading.Event(), threading.Event()
    sides = {}

    def relay_tx(frame):
        if vrelmox.peek_header_py(frame)["ty"] != plain:
            return
        relay_in.set()
        assert node_in.wait(10)
        node.router.receive_packed_from_side(sides["node"], frame)

    def node_tx(frame):
        if vrelmox.peek_header_py(frame)["ty"] != plain:
            return
        node_in.set()
        assert relay_in.wait(10)
        relay.rx_packed_from_side(sides["relay"], frame)

    sides["relay"] = relay.add_side_packed("to_node", relay_tx)
    relay.add_side_packed("feed", drop)
    sides["node"] = node.router.add_side_packed("to_relay", node_tx)
    # The Relay forwards from "feed" to the node; the node's own reading goes to the Relay.
    relay.rx_packed_from_side(1, vrelmox.make_packet(plain, "host", [ground], 5, b"\x0a").pack())
    other_ep = vrelmox.DataEndpoint.VRELMOX_ERROR  # an endpoint the node does not serve

    def drive_relay():
        try:
            relay.process_all_queues()
        except RuntimeError as error:
            return str(error.__cause__)
        return None

    def drive_node():
        try:
            node.router.transmit_message(
                vrelmox.make_packet(plain, "node", [ground, other_ep], 5, b"\x0b"))
        except RuntimeError as error:
            return str(error.__cause__)
        return None

    results = run_with_timeout(drive_relay, drive_node)
    # The second wait was refused inside a transmit callable: that packet went back on its
    # node's queue, neither call failed, and the packet leaves with a later pass, once.
    assert results == [None, None]
    assert len(unraisable) == 1 and str(unraisable[0]).endswith(
        "busy: its holder waits for a node this thread holds")
    settle(relay, node)
    # The node's own reading reached its handler, and the Relay's once.
    assert sorted(p.payload for p in node.received(plain)) == [b"\x0a", b"\x0b"]
