"""The Relay class on its own: construction and its memory limits, the sender id, sides and their
ids, the argument conversions and checks of every method family, the receive entry points (which
only queue), the queue clears, discovery and the topology export, and the transmit callables'
outcomes."""
import gc
import math
import sys
import weakref

import pytest

import vrelmox

METHODS = {
    "set_sender_id": "($self, sender_id)",
    "add_side_packed": "($self, name, tx, reliable_enabled=False)",
    "add_side_packed_profile": (
        '($self, name, tx, reliable_enabled=False, profile="ipv6_like", max_frame_bytes=0, '
        "compact_header_target_bytes=0, max_side_transport_templates=64)"),
    "add_side_packet": "($self, name, tx, reliable_enabled=False)",
    "remove_side": "($self, side_id)",
    "set_side_ingress_enabled": "($self, side_id, enabled)",
    "set_side_egress_enabled": "($self, side_id, enabled)",
    "rx_packed_from_side": "($self, side_id, data)",
    "rx_packet_from_side": "($self, side_id, packet)",
    "clear_queues": "($self)",
    "clear_rx_queue": "($self)",
    "clear_tx_queue": "($self)",
    "process_rx_queue": "($self)",
    "process_tx_queue": "($self)",
    "process_all_queues": "($self)",
    "process_rx_queue_with_timeout": "($self, timeout_ms)",
    "process_tx_queue_with_timeout": "($self, timeout_ms)",
    "process_all_queues_with_timeout": "($self, timeout_ms)",
    "periodic": "($self, timeout_ms)",
    "announce_discovery": "($self)",
    "announce_leave": "($self)",
    "poll_discovery": "($self)",
    "export_topology": "($self)",
    "client_stats": "($self, sender_id)",
    "export_runtime_stats": "($self)",
    "export_memory_layout_json": "($self)",
    "set_route": "($self, src_side_id, dst_side_id, enabled)",
    "clear_route": "($self, src_side_id, dst_side_id)",
    "set_typed_route": "($self, src_side_id, ty, dst_side_id, enabled)",
    "clear_typed_route": "($self, src_side_id, ty, dst_side_id)",
    "set_source_route_mode": "($self, src_side_id, mode)",
    "clear_source_route_mode": "($self, src_side_id)",
    "set_route_weight": "($self, src_side_id, dst_side_id, weight)",
    "clear_route_weight": "($self, src_side_id, dst_side_id)",
    "set_route_priority": "($self, src_side_id, dst_side_id, priority)",
    "clear_route_priority": "($self, src_side_id, dst_side_id)",
}

DISCOVERY_TYPES = range(7, 18)


def drop(item):
    """A side transmit callable that takes everything and keeps nothing."""


class Tape:
    """A side transmit callable that keeps the packets it is handed (frames are unpacked)."""

    def __init__(self, answer=None):
        self.items = []
        self.answer = answer

    def __call__(self, item):
        self.items.append(item if isinstance(item, vrelmox.Packet)
                          else vrelmox.unpack_packet_py(item))
        return self.answer

    def of(self, ty):
        return [p for p in self.items if p.ty == ty]


@pytest.fixture
def clock():
    """A clock the test moves by hand: clock[0] milliseconds."""
    return [1000]


@pytest.fixture
def relay(clock):
    return vrelmox.Relay(now_ms=lambda: clock[0])


@pytest.fixture
def data_type(schema):
    return schema.data_type("UInt8")


def packed(ty, payload=b"\x01", sender="host"):
    endpoints = vrelmox.data_type_info(ty)["endpoints"]
    return vrelmox.make_packet(ty, sender, endpoints, 5, payload).pack()


def test_methods_and_signatures():
    assert {name for name in dir(vrelmox.Relay) if not name.startswith("_")} == (
        set(METHODS) | {"sender_id"})
    for name, signature in METHODS.items():
        assert getattr(vrelmox.Relay, name).__text_signature__ == signature, name
    assert vrelmox.Relay.sender_id.__doc__ is None


def test_a_new_relay():
    relay = vrelmox.Relay()
    assert relay.sender_id == "RELAY"
    assert relay.poll_discovery() is False  # no side to announce on
    assert relay.process_all_queues_with_timeout(1) is None
    with pytest.raises(AttributeError):
        relay.sender_id = "other"


@pytest.mark.parametrize("limits", [
    {"starting_queue_size": 0},
    {"max_queue_budget": 100, "starting_queue_size": 101},
    {"max_recent_rx_ids": 0},
    {"queue_grow_step": 0.5},
    {"queue_grow_step": math.nan},
    {"queue_grow_step": math.inf},
    {"queue_grow_step": -math.inf},
    {"max_recent_rx_ids": 512, "max_queue_budget": 4096},
])
def test_bad_memory_limits(limits):
    # The message goes on with the part of the rule the limits break (the Router's test lists
    # each one).
    with pytest.raises(ValueError, match="^bad memory limits: .+"):
        vrelmox.Relay(**limits)


@pytest.mark.parametrize("limits", [
    {"max_queue_budget": 100, "max_recent_rx_ids": 12, "starting_queue_size": 100},
    {"queue_grow_step": 1.0},
    {"max_queue_budget": None, "max_recent_rx_ids": None, "starting_queue_size": None,
     "queue_grow_step": None},
    {"max_queue_budget": 64, "max_recent_rx_ids": 7, "starting_queue_size": 64,
     "queue_grow_step": 1},
])
def test_good_memory_limits(limits):
    assert vrelmox.Relay(**limits).sender_id == "RELAY"


@pytest.mark.parametrize("args, kwargs, error, message, note", [
    ((), {"max_queue_budget": -1}, OverflowError, None, "max_queue_budget"),
    ((), {"max_recent_rx_ids": 2**64}, OverflowError, None, "max_recent_rx_ids"),
    ((), {"starting_queue_size": "1"}, TypeError, None, "starting_queue_size"),
    ((), {"queue_grow_step": "fast"}, TypeError, None, "queue_grow_step"),
    # Every conversion comes before the check of the limits.
    ((), {"starting_queue_size": 0, "queue_grow_step": "x"}, TypeError, None, "queue_grow_step"),
    ((None, 1, 2, 3, 4, 5), {}, TypeError,
     r"^Relay\(\) takes at most 5 positional arguments \(6 given\)$", None),
    ((), {"clock": None}, TypeError, r"^Relay\(\) got an unexpected keyword argument 'clock'$",
     None),
])
def test_constructor_argument_errors(args, kwargs, error, message, note):
    with pytest.raises(error, match=message) as raised:
        vrelmox.Relay(*args, **kwargs)
    if note is not None:
        assert raised.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize("now_ms", [5, lambda: 0.5, lambda: -1, lambda: None, lambda: 1 / 0])
def test_a_clock_that_gives_no_milliseconds_reads_0(now_ms):
    relay = vrelmox.Relay(now_ms=now_ms)
    relay.add_side_packed("side", lambda frame: None)
    assert relay.poll_discovery() is True  # due at 0, announced at 0
    exported = relay.export_topology()
    assert (exported["current_announce_interval_ms"], exported["next_announce_ms"]) == (500, 250)


def test_fresh_topology_and_the_announce_schedule(relay, clock):
    assert relay.export_topology() == {
        "advertised_endpoints": [], "advertised_endpoint_ids": [],
        "advertised_timesync_sources": [],
        "routers": [{"sender_id": "RELAY", "reachable_endpoints": [], "reachable_endpoint_ids": [],
                     "reachable_timesync_sources": [], "connections": []}],
        "links": [], "routes": [],
        "current_announce_interval_ms": 250, "next_announce_ms": 0}
    tape = Tape()
    relay.add_side_packed("tape", tape)
    # A side change makes an announcement due now; announcing doubles the interval.
    assert relay.poll_discovery() is True
    exported = relay.export_topology()
    assert (exported["current_announce_interval_ms"], exported["next_announce_ms"]) == (500, 1250)
    assert relay.poll_discovery() is False
    assert tape.items == []  # queued, not sent
    relay.process_tx_queue()
    assert tape.items and all(p.ty in DISCOVERY_TYPES for p in tape.items)
    assert {p.sender for p in tape.items} == {"RELAY"}


def test_sender_id_names_what_the_relay_makes(relay):
    tape = Tape()
    relay.add_side_packed("tape", tape)
    for name in ["hub", "h\u00e9"]:
        relay.set_sender_id(name)
        assert relay.sender_id == name
        relay.announce_leave()
        relay.process_tx_queue()
        assert tape.of(15)[-1].sender == name
    # The empty name is refused: every node would refuse its address packets. The name stays.
    with pytest.raises(RuntimeError, match="BadArg"):
        relay.set_sender_id("")
    assert relay.sender_id == "h\u00e9"
    with pytest.raises(TypeError) as raised:
        relay.set_sender_id(b"hub")
    assert raised.value.__notes__ == ["while processing 'sender_id'"]


def test_side_ids_are_reused_and_callables_kept(relay):
    first, second, third = Tape(), Tape(), Tape()
    assert relay.add_side_packed("a", first) == 0
    assert relay.add_side_packet("b", second, True) == 1
    held = sys.getrefcount(first)
    relay.remove_side(0)
    # Both references the Relay held (its list's and the core's) are let go.
    assert sys.getrefcount(first) == held - 2
    for side in (0, 7):
        with pytest.raises(RuntimeError, match=r"^Telemetry error: BadArg$"):
            relay.remove_side(side)
    assert relay.add_side_packed("c", third) == 0
    relay.process_all_queues()
    assert first.items == []
    assert third.items and all(isinstance(p, vrelmox.Packet) for p in third.items)
    assert second.items and all(isinstance(p, vrelmox.Packet) for p in second.items)


@pytest.mark.parametrize("profile", ["canonical", "template", "ipv6_like", "ipv4_like"])
def test_each_profile_is_accepted(relay, profile):
    assert relay.add_side_packed_profile("p", drop, False, profile, 64, 7, 4) == 0


@pytest.mark.parametrize("kwargs, error, message", [
    ({"profile": "IPV4_LIKE"}, ValueError,
     "^profile must be canonical, template, ipv6_like, or ipv4_like$"),
    ({"profile": 3}, TypeError, None),
    ({"max_frame_bytes": -1}, OverflowError, None),
    ({"reliable_enabled": 1}, TypeError, None),
])
def test_profile_side_argument_errors(relay, kwargs, error, message):
    with pytest.raises(error, match=message):
        relay.add_side_packed_profile("p", drop, **kwargs)
    assert relay.add_side_packed("next", drop) == 0  # nothing was added


def test_argument_errors_name_the_class(relay):
    with pytest.raises(TypeError, match=r"^Relay\.add_side_packed\(\) missing 2 required "
                                        r"arguments: 'name' and 'tx'$"):
        relay.add_side_packed()
    with pytest.raises(TypeError, match=r"^Relay\.set_route\(\) got an unexpected keyword "
                                        r"argument 'src'$"):
        relay.set_route(src=None, dst_side_id=0, enabled=True)
    with pytest.raises(TypeError, match=r"^Relay\.periodic\(\) takes at most 1 positional"):
        relay.periodic(1, 2)


def test_route_methods(relay, data_type):
    relay.add_side_packed("a", drop)
    relay.add_side_packed("b", drop)
    calls = [
        lambda s, d: relay.set_route(s, d, True),
        lambda s, d: relay.clear_route(s, d),
        lambda s, d: relay.set_typed_route(s, data_type, d, False),
        lambda s, d: relay.clear_typed_route(s, data_type, d),
        lambda s, d: relay.set_route_weight(s, d, 3),
        lambda s, d: relay.clear_route_weight(s, d),
        lambda s, d: relay.set_route_priority(s, d, 1),
        lambda s, d: relay.clear_route_priority(s, d),
    ]
    for call in calls:
        assert call(None, 0) is None
        assert call(1, 0) is None
        with pytest.raises(RuntimeError, match=r"^Telemetry error: BadArg$"):
            call(0, 9)
        with pytest.raises(RuntimeError, match=r"^Telemetry error: BadArg$"):
            call(9, 0)
        with pytest.raises(OverflowError) as raised:
            call(-1, 0)
        assert raised.value.__notes__ == ["while processing 'src_side_id'"]
    for mode in (0, 1, 2):
        relay.set_source_route_mode(None, mode)
        relay.clear_source_route_mode(1)
    for mode in (3, -1):
        with pytest.raises(ValueError, match="^invalid route selection mode$"):
            relay.set_source_route_mode(None, mode)
    with pytest.raises(OverflowError):
        relay.set_source_route_mode(None, 2**31)
    # An unregistered type is refused before the side ids are looked at.
    for call in (lambda: relay.set_typed_route(None, 4090, 99, True),
                 lambda: relay.clear_typed_route(None, 4090, 99)):
        with pytest.raises(RuntimeError, match=r"^Telemetry error: InvalidType$"):
            call()


def test_receive_only_queues_and_forwards_on_processing(relay, data_type):
    incoming, outgoing = Tape(), Tape()
    relay.add_side_packed("in", incoming)
    relay.add_side_packed("out", outgoing)
    relay.rx_packed_from_side(0, packed(data_type, b"\x01"))
    relay.rx_packet_from_side(0, vrelmox.make_packet(
        data_type, "host", vrelmox.data_type_info(data_type)["endpoints"], 5, b"\x02"))
    assert outgoing.items == []
    relay.process_rx_queue()
    assert outgoing.of(data_type) == []  # handled and queued for sending
    relay.process_tx_queue()
    assert [p.payload for p in outgoing.of(data_type)] == [b"\x01", b"\x02"]
    assert incoming.of(data_type) == []  # never back where it came from


@pytest.mark.parametrize("call, error, message, notes", [
    (lambda r: r.rx_packed_from_side(0, bytearray(b"x")), TypeError,
     "^'bytearray' object is not an instance of 'bytes'$", None),
    (lambda r: r.rx_packet_from_side(0, b"x"), TypeError,
     "^'bytes' object is not an instance of 'Packet'$", None),
    (lambda r: r.rx_packed_from_side(7, b"x"), RuntimeError,
     r'^Telemetry error: HandlerError\("relay: invalid side id"\)$', None),
    (lambda r: r.rx_packed_from_side(-1, b"x"), OverflowError, None,
     ["while processing 'side_id'"]),
    (lambda r: r.process_rx_queue_with_timeout(-1), OverflowError, None,
     ["while processing 'timeout_ms'"]),
    (lambda r: r.set_side_egress_enabled(0, 1), TypeError, None, ["while processing 'enabled'"]),
    (lambda r: r.set_side_ingress_enabled(3, True), RuntimeError, r"^Telemetry error: BadArg$",
     None),
])
def test_method_argument_errors(relay, call, error, message, notes):
    relay.add_side_packed("a", drop)
    with pytest.raises(error, match=message) as raised:
        call(relay)
    assert getattr(raised.value, "__notes__", None) == notes


def test_ingress_switch(relay, data_type):
    relay.add_side_packed("a", drop)
    relay.set_side_ingress_enabled(0, False)
    for call in (lambda: relay.rx_packed_from_side(0, packed(data_type)),
                 lambda: relay.rx_packet_from_side(0, vrelmox.unpack_packet_py(packed(data_type)))):
        with pytest.raises(RuntimeError, match=r'"relay: ingress disabled for side id"'):
            call()
    relay.set_side_ingress_enabled(0, True)
    relay.rx_packed_from_side(0, packed(data_type))


@pytest.mark.parametrize("clear, kept", [
    ("clear_queues", []),
    ("clear_rx_queue", [b"\x02"]),  # what was handled and waits to be sent stays
    ("clear_tx_queue", [b"\x01"]),  # what was received and not yet handled stays
])
def test_clears(relay, data_type, clear, kept):
    outgoing = Tape()
    relay.add_side_packed("in", drop)
    relay.add_side_packed("out", outgoing)
    relay.rx_packed_from_side(0, packed(data_type, b"\x02"))
    relay.process_rx_queue()
    relay.rx_packed_from_side(0, packed(data_type, b"\x01"))
    getattr(relay, clear)()
    relay.process_all_queues()
    assert [p.payload for p in outgoing.of(data_type)] == kept


def test_egress_off_drops_what_waits_for_the_side(relay, data_type):
    outgoing = Tape()
    relay.add_side_packed("in", drop)
    relay.add_side_packed("out", outgoing)
    relay.rx_packed_from_side(0, packed(data_type))
    relay.process_rx_queue()
    relay.set_side_egress_enabled(1, False)
    relay.set_side_egress_enabled(1, True)
    relay.process_all_queues()
    assert outgoing.of(data_type) == []


def test_discovery_calls(relay):
    tape = Tape()
    relay.add_side_packed("tape", tape)
    relay.announce_discovery()  # the host's announcement carries the schema
    assert tape.items == []
    relay.periodic(0)
    assert len(tape.of(10)) == 1 and tape.of(15) == []
    # A leave withdraws what discovery still had queued: nothing announces the Relay after it.
    relay.announce_discovery()
    relay.announce_leave()
    assert len(tape.of(10)) == 1  # both queued, nothing sent yet
    relay.periodic(0)
    assert len(tape.of(10)) == 1 and len(tape.of(15)) == 1


@pytest.mark.parametrize("answer", [False, None, -1, "error"])
def test_whatever_a_transmit_callable_returns_is_success(relay, data_type, answer):
    outgoing = Tape(answer)
    relay.add_side_packed("in", drop)
    relay.add_side_packed("out", outgoing)
    relay.rx_packed_from_side(0, packed(data_type))
    assert relay.process_all_queues() is None
    assert len(outgoing.of(data_type)) == 1


@pytest.mark.parametrize("add, text", [
    ("add_side_packed", "relay tx error"),
    ("add_side_packet", "relay packet tx error"),
])
def test_a_transmit_callable_that_raises(relay, data_type, add, text):
    def refuse(item):
        raise ValueError("link down")

    relay.add_side_packed("in", drop)
    getattr(relay, add)("out", refuse)
    relay.rx_packed_from_side(0, packed(data_type))
    with pytest.raises(RuntimeError, match=rf'^Telemetry error: Io\("{text}"\)$') as raised:
        relay.process_all_queues()
    assert isinstance(raised.value.__cause__, ValueError)


def test_a_transmit_object_that_cannot_be_called(relay, data_type):
    relay.add_side_packed("in", drop)
    relay.add_side_packed("out", 42)  # accepted; every transmit fails
    relay.rx_packed_from_side(0, packed(data_type))
    with pytest.raises(RuntimeError, match=r'^Telemetry error: Io\("relay tx error"\)$') as raised:
        relay.process_all_queues()
    assert isinstance(raised.value.__cause__, TypeError)


def test_a_sealed_type_is_never_packed_in_plaintext(relay, schema):
    sealed = schema.data_type("UInt8", e2e_encryption=2)
    outgoing = Tape()
    relay.add_side_packet("in", drop)
    relay.add_side_packed("out", outgoing)
    relay.rx_packet_from_side(0, vrelmox.unpack_packet_py(packed(sealed)))
    # A peer's packet that cannot be made ready for the side fails no processing call: it is
    # dropped and counted (and reported on standard error as BadArg).
    relay.process_all_queues()
    assert outgoing.of(sealed) == []
    assert relay.export_runtime_stats()["queues"]["received_packets_dropped"] == 1


def test_relays_wired_into_a_cycle_are_collected():
    # A Relay and a Router whose sides call each other, and a clock that reads the Relay: cycles
    # through the core's callbacks.
    relay, router = vrelmox.Relay(), vrelmox.Router()

    def relay_to_router(frame):
        router.receive_packed(frame)

    def router_to_relay(frame):
        relay.rx_packed_from_side(0, frame)

    def clock():
        return len(relay.sender_id)

    looped = vrelmox.Relay(now_ms=clock)
    relay.add_side_packed("to_router", relay_to_router)
    router.add_side_packed("to_relay", router_to_relay)
    looped.add_side_packet("self", lambda packet: looped.rx_packet_from_side(0, packet))
    gone = [weakref.ref(f) for f in (relay_to_router, router_to_relay, clock)]
    del relay, router, looped, relay_to_router, router_to_relay, clock
    gc.collect()
    assert [ref() for ref in gone] == [None, None, None]


def test_subclasses_construct_their_own_class():
    class Hub(vrelmox.Relay):
        pass

    hub = Hub(max_queue_budget=4096)
    assert type(hub) is Hub and hub.sender_id == "RELAY"
    assert hub.add_side_packed("a", drop) == 0
