"""Network-variable methods of a Router: a value set on one Router and read on another (a request
and its answer), update callables once per change, the staleness bound, permissions, and the
argument checks."""
import re

import pytest

import vrelmox
from router_links import Node, settle

MANAGED_VARIABLE_REQUEST, P2P_MESSAGE, DISCOVERY = 13, 18, 201
UNREGISTERED = 4500


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


class Clock:
    def __init__(self, now=10_000):
        self.now = now

    def __call__(self):
        return self.now


def fields(packet):
    return packet.ty, packet.sender, packet.timestamp_ms, packet.payload


@pytest.fixture
def variable(schema):
    """A registered data type of one UInt32, and its endpoint."""
    ep = schema.endpoint()
    return schema.data_type("UInt32", 1, endpoints=[ep]), ep


def value(variable, number, sender="peer", timestamp=500):
    ty, ep = variable
    return vrelmox.make_packet(ty, sender, [ep], timestamp, number.to_bytes(4, "little"))


class Taped:
    """A Router on a fake clock whose one side keeps the frames it is handed."""

    def __init__(self, name="self"):
        self.clock = Clock()
        self.router = vrelmox.Router(hostname=name, now_ms=self.clock, timesync_enabled=False)
        self.frames = []
        self.side = self.router.add_side_packed("radio", self.frames.append)

    def requests(self):
        """The types asked for by the requests sent since the last look."""
        packets = [vrelmox.unpack_packet_py(frame) for frame in self.frames]
        self.frames.clear()
        return [int.from_bytes(p.payload, "little") for p in packets
                if p.ty == MANAGED_VARIABLE_REQUEST]


def test_a_value_set_on_one_router_is_requested_and_answered_on_another(variable):
    ty = variable[0]
    clock = Clock()
    a = Node("a", now_ms=clock, timesync_enabled=False)
    b = Node("b", now_ms=clock, timesync_enabled=False)
    # A link that notes the variable's packets and the requests, by direction.
    carried = {"a->b": [], "b->a": []}
    sides = {}

    def carrier(direction, target, target_side):
        def tx(frame):
            packet_type = vrelmox.unpack_packet_py(frame).ty
            if packet_type in (ty, MANAGED_VARIABLE_REQUEST):
                carried[direction].append(packet_type)
            target.router.receive_packed_from_side(sides[target_side], frame)
        return tx

    sides["a"] = a.router.add_side_packed("to_b", carrier("a->b", b, "b"))
    sides["b"] = b.router.add_side_packed("to_a", carrier("b->a", a, "a"))
    settle(a, b)
    updates = []
    b.router.on_network_variable_update(ty, updates.append)

    first = value(variable, 1, sender="a")
    a.router.set_network_variable(first)
    settle(a, b)
    assert carried == {"a->b": [], "b->a": []}  # nobody asked for it yet

    # B has nothing: it asks, A answers from its cache, B's update callable runs once.
    assert b.router.get_network_variable(ty, None) is None
    settle(a, b)
    assert carried == {"a->b": [ty], "b->a": [MANAGED_VARIABLE_REQUEST]}
    assert fields(b.router.get_network_variable(ty, None)) == fields(first)
    assert [fields(p) for p in updates] == [fields(first)]

    # Stale, it is asked for again and answered with the same value: no second update.
    clock.now += 2000
    assert fields(b.router.get_network_variable(ty, 1000)) == fields(first)
    settle(a, b)
    assert carried["b->a"] == [MANAGED_VARIABLE_REQUEST] * 2
    assert len(updates) == 1

    # A new value on A reaches B (asked for once more if it did not travel by itself): one more
    # update.
    second = value(variable, 2, sender="a", timestamp=600)
    a.router.set_network_variable(second)
    settle(a, b)
    clock.now += 2000
    b.router.get_network_variable(ty, 1000)
    settle(a, b)
    assert fields(b.router.cached_network_variable(ty)) == fields(second)
    assert [fields(p) for p in updates] == [fields(first), fields(second)]


def test_the_staleness_bound(variable):
    ty = variable[0]
    node = Taped()
    r = node.router
    # Nothing cached: one request per read, until an answer arrives.
    assert r.get_network_variable(ty, None) is None
    assert r.get_network_variable(ty, 1000) is None
    assert node.requests() == [ty, ty]
    answer = value(variable, 1)
    r.receive_packet_from_side(node.side, answer)
    # Aged exactly the bound: fresh. One millisecond more: asked for, the old value returned.
    node.clock.now += 1000
    assert fields(r.get_network_variable(ty, 1000)) == fields(answer)
    assert node.requests() == []
    node.clock.now += 1
    assert fields(r.get_network_variable(ty, 1000)) == fields(answer)
    assert node.requests() == [ty]
    # Without a bound a cached value is never too old; with 0 it is as soon as it has aged.
    node.clock.now += 10**6
    r.get_network_variable(ty, None)
    assert node.requests() == []
    r.get_network_variable(ty, 0)
    assert node.requests() == [ty]
    # A clock set back moves no age back: the node holds the step as a possible bad reading, then
    # follows it once a later call's reading ran on a second from it, its own time running on as
    # the readings do. The value has aged by that second: too old for a bound of 0, not for 10**9.
    node.clock.now = 0
    r.get_network_variable(ty, 10**9)
    node.clock.now += 1000
    r.get_network_variable(ty, 10**9)
    assert node.requests() == []
    r.get_network_variable(ty, 0)
    assert node.requests() == [ty]
    # Each read is a new Packet object.
    assert r.get_network_variable(ty, None) is not r.get_network_variable(ty, None)
    assert r.cached_network_variable(ty) is not r.cached_network_variable(ty)


def test_update_callables_run_once_per_change(variable):
    ty = variable[0]
    node = Taped()
    r = node.router
    updates = []
    r.on_network_variable_update(ty, updates.append)
    r.on_network_variable_update(ty, lambda packet: updates.append("second"))
    first = value(variable, 1)
    r.receive_packet_from_side(node.side, first)
    r.receive_packet_from_side(node.side, first)
    assert [fields(updates[0]), updates[1]] == [fields(first), "second"]
    assert len(updates) == 2
    # An older value is dropped, from the same sender or another; a later one replaces it.
    updates.clear()
    r.receive_packet_from_side(node.side, value(variable, 2, timestamp=400))
    r.receive_packet_from_side(node.side, value(variable, 3, sender="other", timestamp=400))
    assert updates == []
    assert fields(r.cached_network_variable(ty)) == fields(first)
    other = value(variable, 3, sender="other", timestamp=501)
    r.receive_packet_from_side(node.side, other)
    assert len(updates) == 2
    # Publishing caches the value without calling this node's own callables.
    updates.clear()
    own = value(variable, 4, sender="self", timestamp=600)
    r.set_network_variable(own)
    assert updates == []
    assert fields(r.cached_network_variable(ty)) == fields(own)


def test_a_raising_update_callable_fails_the_receive(variable):
    ty = variable[0]
    node = Taped()
    r = node.router

    def refuse(packet):
        raise ValueError("refused")

    r.on_network_variable_update(ty, refuse)
    fresh = value(variable, 5)
    with telemetry_error('Io("network variable update callback")') as raised:
        r.receive_packet_from_side(node.side, fresh)
    assert isinstance(raised.value.__cause__, ValueError)
    assert fields(r.cached_network_variable(ty)) == fields(fresh)  # the cache holds it anyway


def test_a_callable_that_is_not_callable_fails_when_a_value_arrives(variable):
    ty = variable[0]
    node = Taped()
    node.router.on_network_variable_update(ty, 42)
    with telemetry_error('Io("network variable update callback")') as raised:
        node.router.receive_packet_from_side(node.side, value(variable, 1))
    assert isinstance(raised.value.__cause__, TypeError)


def test_registering_from_a_callable_during_processing_is_refused(variable):
    ty = variable[0]
    node = Taped()
    r = node.router

    def register_more(packet):
        r.on_network_variable_update(ty, print)

    r.on_network_variable_update(ty, register_more)
    r.receive_packet_queue_from_side(node.side, value(variable, 1))
    with telemetry_error('Io("network variable update callback")') as raised:
        r.process_all_queues()
    assert str(raised.value.__cause__) == "Already borrowed"


def test_permissions(schema, variable):
    ty = variable[0]
    node = Taped()
    r = node.router
    assert r.cached_network_variable(ty) is None  # never enabled: no value, no error
    # Write-only: both reads are refused, and the refused get still enables the type.
    r.enable_network_variable(ty, False, True)
    with telemetry_error("PermissionDenied"):
        r.cached_network_variable(ty)
    with telemetry_error("PermissionDenied"):
        r.get_network_variable(ty, None)
    assert node.requests() == []
    first = value(variable, 1, sender="self")
    r.set_network_variable(first)
    # Read-only: publishing is refused and leaves the cache as it was.
    r.enable_network_variable(ty, True, False)
    with telemetry_error("PermissionDenied"):
        r.set_network_variable(value(variable, 2, sender="self", timestamp=600))
    assert fields(r.cached_network_variable(ty)) == fields(first)
    # Watching a type that was never enabled makes it readable and writable.
    other = schema.data_type("UInt32", 1, endpoints=[variable[1]])
    r.on_network_variable_update(other, print)
    r.set_network_variable(vrelmox.make_packet(other, "self", [variable[1]], 1, bytes(4)))
    assert r.cached_network_variable(other) is not None


@pytest.mark.parametrize("call, error", [
    (lambda r, ty: r.enable_network_variable(18, True, True), "InvalidType"),
    (lambda r, ty: r.on_network_variable_update(1, print), "InvalidType"),
    (lambda r, ty: r.get_network_variable(2, None), "InvalidType"),
    (lambda r, ty: r.cached_network_variable(5), "InvalidType"),
    (lambda r, ty: r.set_network_variable(
        vrelmox.make_packet(P2P_MESSAGE, "self", [DISCOVERY], 1, b"")), "InvalidType"),
])
def test_built_in_types_are_refused(variable, call, error):
    with telemetry_error(error):
        call(Taped().router, variable[0])


@pytest.mark.parametrize("call, exception, message", [
    (lambda r, ty: r.enable_network_variable(UNREGISTERED, True, True), ValueError,
     "bad data type"),
    (lambda r, ty: r.on_network_variable_update(UNREGISTERED, print), ValueError,
     "bad data type"),
    (lambda r, ty: r.get_network_variable(UNREGISTERED, None), ValueError, "bad data type"),
    (lambda r, ty: r.cached_network_variable(UNREGISTERED), ValueError, "bad data type"),
    (lambda r, ty: r.enable_network_variable(ty, 1, True), TypeError, None),
    (lambda r, ty: r.set_network_variable(b"not a packet"), TypeError, None),
    (lambda r, ty: r.get_network_variable(ty, -1), OverflowError, None),
    (lambda r, ty: r.get_network_variable(ty, 2**64), OverflowError, None),
    (lambda r, ty: r.cached_network_variable(-1), OverflowError, None),
    (lambda r, ty: r.get_network_variable(ty), TypeError, None),
])
def test_argument_checks(variable, call, exception, message):
    with pytest.raises(exception) as raised:
        call(Taped().router, variable[0])
    if message is not None:
        assert str(raised.value) == message


def test_type_zero_may_be_a_network_variable():
    r = Taped().router
    r.enable_network_variable(0, True, True)
    r.on_network_variable_update(0, print)
    assert r.cached_network_variable(0) is None


def test_text_signatures():
    signatures = {
        "enable_network_variable": "($self, ty, can_read, can_write)",
        "on_network_variable_update": "($self, ty, callback)",
        "set_network_variable": "($self, pkt)",
        "get_network_variable": "($self, ty, stale_after_ms)",
        "cached_network_variable": "($self, ty)",
    }
    for name, signature in signatures.items():
        assert getattr(vrelmox.Router, name).__text_signature__ == signature, name
