"""Router sides: adding (packed, packet, packed with a transport profile), the frames each kind
of packed side sends, side ids and their reuse, removal, and the ingress and egress switches."""
import gc
import re
import weakref

import pytest

import vrelmox
from router_links import Node, link, settle, unraisable  # noqa: F401


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


def test_side_ids_are_slots_reused_lowest_first():
    router = vrelmox.Router()
    add = lambda: router.add_side_packed("s", print)  # noqa: E731
    assert [add(), add(), add()] == [0, 1, 2]
    router.remove_side(1)
    assert add() == 1
    router.remove_side(2)
    assert add() == 2
    router.remove_side(0)
    router.remove_side(1)
    assert [router.add_side_packet("p", print), add(), add()] == [0, 1, 3]


@pytest.mark.parametrize("call", [
    lambda r: r.remove_side(5),
    lambda r: r.set_side_ingress_enabled(5, True),
    lambda r: r.set_side_egress_enabled(5, False),
    lambda r: r.remove_side(1),  # removed already
    lambda r: r.set_side_egress_enabled(1, True),
])
def test_unknown_or_removed_side(call):
    router = vrelmox.Router()
    router.add_side_packed("a", print)
    router.add_side_packed("b", print)
    router.add_side_packed("c", print)
    router.remove_side(1)
    with telemetry_error("BadArg"):
        call(router)


@pytest.mark.parametrize("profile_args", [
    {},
    {"profile": "canonical"},
    {"profile": "canonical", "max_frame_bytes": 256},
    {"profile": "template", "compact_header_target_bytes": 100},
    {"profile": "ipv6_like"},
    {"profile": "ipv4_like"},
    {"profile": "ipv4_like", "compact_header_target_bytes": 33},
    {"profile": "ipv6_like", "max_side_transport_templates": 1, "reliable_enabled": True},
])
def test_profile_sides_carry_packets_both_ways(schema, profile_args):
    ep = schema.endpoint()
    # Both nodes serve ep; the type's second endpoint, which neither serves, makes each node's
    # packets travel instead of staying with its own handler.
    ty = schema.data_type("UInt16", endpoints=[ep, schema.endpoint()])
    a, b = Node("a", endpoints=[ep]), Node("b", endpoints=[ep])
    sides = {}
    sides["a"] = a.router.add_side_packed_profile(
        "a-b", lambda f: b.router.receive_packed_from_side(sides["b"], f), **profile_args)
    sides["b"] = b.router.add_side_packed_profile(
        "b-a", lambda f: a.router.receive_packed_from_side(sides["a"], f), **profile_args)
    # The same type twice, so a side with header templates may send the second compactly.
    for value in (1, 2):
        a.router.log(ty, value.to_bytes(2, "little"), 2, vrelmox.ElemKind.UNSIGNED)
    b.router.log(ty, (3).to_bytes(2, "little"), 2, vrelmox.ElemKind.UNSIGNED)
    settle(a, b)
    assert [p.data_as_u16() for p in b.received(ty) if p.sender == "a"] == [[1], [2]]
    assert [p.data_as_u16() for p in a.received(ty) if p.sender == "b"] == [[3]]


def test_radio_profile_frames_fit_the_link_and_rebuild_each_packet_exactly(schema):
    ep = schema.endpoint()
    ty = schema.data_type("Binary", endpoints=[ep])
    clock = {"ms": 0}
    a, b = Node("a", now_ms=lambda: clock["ms"]), Node("b", endpoints=[ep])
    frames = []
    sides = {}

    def radio(frame):
        frames.append(bytes(frame))
        b.router.receive_packed_from_side(sides["b"], frame)

    sides["b"] = b.router.add_side_packed_profile("radio", print, profile="ipv4_like",
                                                  max_frame_bytes=24)
    a.router.add_side_packed_profile("radio", radio, profile="ipv4_like", max_frame_bytes=24)
    # Past the side's first 2 s, through which it sends every packet whole.
    clock["ms"] = 2000
    sent = [(bytes(range(60)), 5000), (b"abc", 5000), (b"def", 5003), (b"gh", 4000)]
    for data, timestamp in sent:
        a.router.log_bytes(ty, data, timestamp_ms=timestamp)
    assert frames and all(f[:3] == b"VDT" and len(f) <= 24 for f in frames)
    # After the first packet's Full frame (in chunks), each packet is one Compact frame of kind 2
    # carrying its timestamp whole: eight bytes of envelope, the flags, template id, length,
    # timestamp (two bytes), packet id (up to three bytes) and payload.
    assert [f[3] for f in frames[-3:]] == [2, 2, 2]
    assert frames[-3][-7:-4] == b"abc" and len(frames[-3]) <= 19
    assert [(p.payload, p.timestamp_ms) for p in b.received(ty)] == sent


def test_plain_packed_side_sends_packets_unframed(schema):
    ep = schema.endpoint()
    ty = schema.data_type("Binary", endpoints=[ep])
    frames = []
    router = vrelmox.Router(hostname="plain")
    router.add_side_packed("plain", lambda f: frames.append(bytes(f)))
    router.log_bytes(ty, b"xyz", timestamp_ms=7)
    assert len(frames) == 1
    packet = vrelmox.unpack_packet_py(frames[0])
    assert (packet.payload, packet.timestamp_ms) == (b"xyz", 7)


@pytest.mark.parametrize("profile, exc_type", [
    ("IPV6_LIKE", ValueError), ("ipv6", ValueError), (" canonical", ValueError),
    ("", ValueError), (None, TypeError),
])
def test_unknown_profile_adds_no_side(profile, exc_type):
    router = vrelmox.Router()
    with pytest.raises(exc_type) as info:
        router.add_side_packed_profile("s", print, profile=profile)
    if exc_type is ValueError:
        assert str(info.value) == "profile must be canonical, template, ipv6_like, or ipv4_like"
    assert router.add_side_packed("next", print) == 0


@pytest.mark.parametrize("call, exc_type, parameter", [
    (lambda r: r.add_side_packed(None, print), TypeError, "name"),
    (lambda r: r.add_side_packet("s", print, 1), TypeError, "reliable_enabled"),
    (lambda r: r.add_side_packed_profile("s", print, max_frame_bytes=-1), OverflowError,
     "max_frame_bytes"),
    (lambda r: r.add_side_packed_profile("s", print, max_side_transport_templates=None),
     TypeError, "max_side_transport_templates"),
    (lambda r: r.remove_side(-1), OverflowError, "side_id"),
    (lambda r: r.set_side_ingress_enabled(0, 1), TypeError, "enabled"),
])
def test_argument_errors(call, exc_type, parameter):
    router = vrelmox.Router()
    router.add_side_packed("s", print)
    with pytest.raises(exc_type) as info:
        call(router)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_missing_tx_is_a_type_error():
    with pytest.raises(TypeError, match="missing 1 required argument: 'tx'"):
        vrelmox.Router().add_side_packed("s")


def test_removed_side_releases_its_callable_and_gets_nothing(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    router = vrelmox.Router()
    frames = []

    class Tx:
        def __call__(self, frame):
            frames.append(frame)

    tx = Tx()
    alive = weakref.ref(tx)
    side = router.add_side_packed("s", tx, reliable_enabled=True)
    router.log_bytes(ty, b"\x01", queue=True)
    router.remove_side(side)
    del tx
    gc.collect()
    assert alive() is None
    router.log_bytes(ty, b"\x02")
    router.process_all_queues()
    assert frames == []


def test_same_name_twice():
    router = vrelmox.Router()
    assert [router.add_side_packed("radio", print), router.add_side_packet("radio", print)] == [
        0, 1]


def test_egress_switch_drops_queued_items_for_the_side(schema):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    middle, ground = Node("middle"), Node("ground", endpoints=[ep])
    side, _ = link(middle, ground)

    # A packet received from the queue is forwarded through the transmit queue, bound for the
    # side; switching the side's egress off drops it for good.
    middle.router.receive_packet_queue(vrelmox.make_packet(ty, "host", [ep], 0, b"\x01"))
    middle.router.process_received_queue()
    middle.router.set_side_egress_enabled(side, False)
    middle.router.log_bytes(ty, b"\x02")
    middle.router.set_side_egress_enabled(side, True)
    settle(middle, ground)
    assert ground.received(ty) == []
    middle.router.log_bytes(ty, b"\x03")
    assert [p.payload for p in ground.received(ty)] == [b"\x03"]


def test_ingress_switch(schema, unraisable):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    sensor, ground = Node("sensor"), Node("ground", endpoints=[ep])
    _, ground_side = link(sensor, ground)

    ground.router.set_side_ingress_enabled(ground_side, False)
    # The refusal reaches the sender as a failing transmit.
    with pytest.raises(RuntimeError, match="^Telemetry error: ") as info:
        sensor.router.log_bytes(ty, b"\x01")
    assert "ingress disabled for side id" in str(info.value.__cause__)
    ground.router.set_side_ingress_enabled(ground_side, True)
    sensor.router.log_bytes(ty, b"\x02")
    assert [p.payload for p in ground.received(ty)] == [b"\x02"]
