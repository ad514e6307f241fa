"""Router route methods: route overrides, typed routes, weights, priorities and source selection
modes, observed through the traffic of a hub with one side to each of two leaves; their argument
conversions, checks and error texts.

The hub knows no topology (nothing is discovered here), so a user packet would leave only where
exactly one side may carry it; packets of the discovery family go to every side the routes allow,
narrowed by the source's selection mode, and show the routes at work."""
import re

import pytest

import vrelmox
from router_links import Node

# VRELMOX_DISCOVERY_LINK_CAPABILITIES and VRELMOX_DISCOVERY_LEAVE: the first ends at the node
# that receives it, the second travels on.
LINK_CAPABILITIES = 16
LEAVE = 15
DISCOVERY_ENDPOINT = 201


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


class Star:
    """A hub with side 0 to leaf a and side 1 to leaf b (each side keeps the numbers of the
    discovery packets it carries); with `sender`, a side 2 on which packets come in."""

    def __init__(self, schema, sender=False):
        self.ty = LINK_CAPABILITIES
        self.hub = Node("hub")
        self.a, self.b = [], []
        assert self.add_leaf(self.a) == 0
        assert self.add_leaf(self.b) == 1
        if sender:
            assert self.hub.router.add_side_packed("from-s", lambda frame: None) == 2

    def add_leaf(self, seen):
        def carry(frame):
            packet = vrelmox.unpack_packet_py(bytes(frame))
            if packet.ty in (LINK_CAPABILITIES, LEAVE):
                seen.append(int.from_bytes(packet.payload, "little"))
        return self.hub.router.add_side_packed("leaf", carry)

    def send(self, count, forwarded=False):
        """Numbers 0..count-1: the hub's own, or with `forwarded` leaves that came in on side 2."""
        for n in range(count):
            payload = n.to_bytes(2, "little")
            if forwarded:
                packet = vrelmox.make_packet(LEAVE, "s", [DISCOVERY_ENDPOINT], n, payload)
                self.hub.router.receive_packed_from_side(2, packet.pack())
            else:
                self.hub.router.log_bytes(self.ty, payload)

    def numbers(self, leaf):
        return list(leaf)


ALL = [0, 1, 2, 3, 4, 5]

SHARES = [
    ("no mode", [], ALL, ALL),
    ("fanout", [("set_source_route_mode", 0)], ALL, ALL),
    ("weighted 2/1", [("set_source_route_mode", 1), ("set_route_weight", 0, 2)],
     [0, 1, 3, 4], [2, 5]),
    ("weighted in turn", [("set_source_route_mode", 1)], [0, 2, 4], [1, 3, 5]),
    ("weighted, weight 0 never chosen", [("set_source_route_mode", 1), ("set_route_weight", 0, 0)],
     [], ALL),
    ("weighted, weight cleared", [("set_source_route_mode", 1), ("set_route_weight", 0, 0),
                                  ("clear_route_weight", 0)], [0, 2, 4], [1, 3, 5]),
    ("failover", [("set_source_route_mode", 2)], ALL, []),
    ("failover by priority", [("set_source_route_mode", 2), ("set_route_priority", 0, 4294967295)],
     [], ALL),
    ("failover, priority cleared", [("set_source_route_mode", 2), ("set_route_priority", 0, 9),
                                    ("clear_route_priority", 0)], ALL, []),
    ("mode cleared", [("set_source_route_mode", 2), ("clear_source_route_mode",)], ALL, ALL),
    ("route set to false", [("set_route", 0, False)], [], ALL),
    ("route cleared", [("set_route", 0, False), ("clear_route", 0)], ALL, ALL),
    ("typed route", [("set_typed_route", "TY", 1, True)], [], ALL),
    ("typed route cleared", [("set_typed_route", "TY", 1, True), ("clear_typed_route", "TY", 1)],
     ALL, ALL),
]


def apply(router, source, ty, calls):
    for name, *args in calls:
        assert getattr(router, name)(source, *[ty if a == "TY" else a for a in args]) is None


@pytest.mark.parametrize("what, calls, to_a, to_b", SHARES, ids=[s[0] for s in SHARES])
def test_own_packets_follow_the_routes_of_no_source(schema, what, calls, to_a, to_b):
    star = Star(schema)
    apply(star.hub.router, None, star.ty, calls)
    star.send(6)
    assert (star.numbers(star.a), star.numbers(star.b)) == (to_a, to_b)


@pytest.mark.parametrize("what, calls, to_a, to_b", SHARES, ids=[s[0] for s in SHARES])
def test_forwarded_packets_follow_their_arrival_sides_routes(schema, what, calls, to_a, to_b):
    star = Star(schema, sender=True)
    apply(star.hub.router, 2, LEAVE, calls)
    star.hub.router.set_route(None, 1, False)  # the hub's own packets' routes do not apply
    star.send(6, forwarded=True)
    assert (star.numbers(star.a), star.numbers(star.b)) == (to_a, to_b)


def test_removed_side_takes_its_routes_along(schema):
    star = Star(schema)
    router = star.hub.router
    router.set_route(None, 1, False)
    router.set_source_route_mode(None, 2)
    router.set_route_priority(None, 1, 0)
    router.set_route_priority(None, 0, 1)
    star.send(1)
    assert (star.numbers(star.a), star.numbers(star.b)) == ([0], [])
    router.remove_side(1)
    with telemetry_error("BadArg"):
        router.set_route(None, 1, True)
    c = []
    assert star.add_leaf(c) == 1
    # Side 1 again, with no route override or priority: failover now prefers it (priority 0).
    star.send(2)
    assert c == [0, 1]
    assert star.numbers(star.a) == [0]


def test_accepted_edge_arguments(schema):
    star = Star(schema)
    router = star.hub.router
    ok = [
        lambda: router.set_route(0, 0, True),  # source equal to destination
        lambda: router.clear_route(None, 0),  # never set
        lambda: router.clear_route_weight(None, 0),
        lambda: router.clear_route_priority(None, 0),
        lambda: router.clear_typed_route(None, star.ty, 0),
        lambda: router.clear_source_route_mode(1),
        lambda: router.set_route_weight(None, 0, 0),
        lambda: router.set_route_priority(None, 0, 4294967295),
        lambda: router.set_typed_route(None, 0, 0, True),  # built-in type 0
        lambda: router.set_route(src_side_id=None, dst_side_id=1, enabled=True),
        lambda: router.set_typed_route(None, dst_side_id=1, ty=star.ty, enabled=False),
        lambda: router.set_source_route_mode(mode=2, src_side_id=None),
        lambda: vrelmox.Router().set_source_route_mode(None, 1),  # no side needed
        lambda: vrelmox.Router().clear_source_route_mode(None),
    ]
    for call in ok:
        assert call() is None


OVERFLOW = "out of range integral type conversion attempted"


@pytest.mark.parametrize("call, exc, text, note", [
    (lambda r, ty: r.set_route(-1, 0, True), OverflowError, OVERFLOW, "src_side_id"),
    (lambda r, ty: r.set_route(None, 2**32, True), OverflowError, OVERFLOW, "dst_side_id"),
    (lambda r, ty: r.set_typed_route(None, -1, 0, True), OverflowError, OVERFLOW, "ty"),
    (lambda r, ty: r.set_route_weight(None, 0, 2**32), OverflowError, OVERFLOW, "weight"),
    (lambda r, ty: r.set_route_priority(None, 0, -1), OverflowError, OVERFLOW, "priority"),
    (lambda r, ty: r.set_source_route_mode(None, 2**31), OverflowError, OVERFLOW, "mode"),
    (lambda r, ty: r.set_source_route_mode(2**32, 0), OverflowError, OVERFLOW, "src_side_id"),
    (lambda r, ty: r.set_route(None, 0, 1), TypeError, None, "enabled"),
    (lambda r, ty: r.set_route("0", 0, True), TypeError, None, "src_side_id"),
    (lambda r, ty: r.set_source_route_mode(None, 3), ValueError,
     "invalid route selection mode", None),
    (lambda r, ty: r.set_source_route_mode(None, -1), ValueError,
     "invalid route selection mode", None),
    (lambda r, ty: r.set_source_route_mode(7, 3), ValueError,  # before the side is looked at
     "invalid route selection mode", None),
])
def test_argument_conversions_and_checks(schema, call, exc, text, note):
    star = Star(schema)
    with pytest.raises(exc) as raised:
        call(star.hub.router, star.ty)
    if text is not None:
        assert str(raised.value) == text
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("call, error", [
    (lambda r, ty: r.set_route(None, 5, True), "BadArg"),
    (lambda r, ty: r.set_route(5, 0, True), "BadArg"),
    (lambda r, ty: r.clear_route(None, 2), "BadArg"),
    (lambda r, ty: r.set_typed_route(9, ty, 0, True), "BadArg"),
    (lambda r, ty: r.clear_typed_route(None, ty, 9), "BadArg"),
    (lambda r, ty: r.set_route_weight(None, 3, 1), "BadArg"),
    (lambda r, ty: r.clear_route_weight(4, 0), "BadArg"),
    (lambda r, ty: r.set_route_priority(None, 7, 1), "BadArg"),
    (lambda r, ty: r.clear_route_priority(None, 7), "BadArg"),
    (lambda r, ty: r.set_source_route_mode(7, 1), "BadArg"),
    (lambda r, ty: r.clear_source_route_mode(7), "BadArg"),
    (lambda r, ty: r.set_typed_route(None, 4095, 0, True), "InvalidType"),  # sides exist
    (lambda r, ty: r.clear_typed_route(None, 4095, 0), "InvalidType"),
    (lambda r, ty: r.set_typed_route(None, 4095, 9, True), "InvalidType"),  # checked first
])
def test_core_refusals_change_nothing(schema, call, error):
    star = Star(schema)
    with telemetry_error(error):
        call(star.hub.router, star.ty)
    star.send(2)
    assert (star.numbers(star.a), star.numbers(star.b)) == ([0, 1], [0, 1])


def test_missing_arguments_and_signatures():
    router = vrelmox.Router()
    with pytest.raises(TypeError):
        router.set_route(None, 0)
    with pytest.raises(TypeError):
        router.clear_source_route_mode()
    with pytest.raises(TypeError):
        router.set_route(None, 0, True, extra=1)
    signatures = {
        "set_route": "($self, src_side_id, dst_side_id, enabled)",
        "clear_route": "($self, src_side_id, dst_side_id)",
        "set_typed_route": "($self, src_side_id, ty, dst_side_id, enabled)",
        "clear_typed_route": "($self, src_side_id, ty, dst_side_id)",
        "set_route_weight": "($self, src_side_id, dst_side_id, weight)",
        "clear_route_weight": "($self, src_side_id, dst_side_id)",
        "set_route_priority": "($self, src_side_id, dst_side_id, priority)",
        "clear_route_priority": "($self, src_side_id, dst_side_id)",
        "set_source_route_mode": "($self, src_side_id, mode)",
        "clear_source_route_mode": "($self, src_side_id)",
    }
    for name, signature in signatures.items():
        method = getattr(vrelmox.Router, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None
