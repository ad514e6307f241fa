"""Peer-to-peer methods of a Router: datagrams and streams to the node itself (delivered inside
the call) and between Routers that discovered each other, the port bindings (their delivery
rule, and the release of a cleared port's callables), hostname lookups, frames from the wire that
are malformed or name another sender, the bound on open streams, and the argument checks."""
import gc
import re
import struct
import weakref

import pytest

import vrelmox
from router_links import Node, link, settle, unraisable  # noqa: F401 - a fixture

P2P_MESSAGE, DISCOVERY = 18, 201
DATAGRAM_KEYS = ["source_hostname", "source_address", "source_port", "destination_port"]
EVENT_KEYS = ["kind", "stream_id", "peer_stream_id", "sequence", "peer_hostname", "peer_address",
              "local_port", "peer_port"]


def telemetry_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape("Telemetry error: " + text) + "$")


class Recorder:
    """A port callable that keeps the (metadata, payload) of each call, adds its tag to a shared
    order list, and raises when told to."""

    def __init__(self, tag="", order=None, fail=False):
        self.tag, self.order, self.fail = tag, order, fail
        self.calls = []

    def __call__(self, metadata, payload):
        self.calls.append((metadata, payload))
        if self.order is not None:
            self.order.append(self.tag)
        if self.fail:
            raise ValueError("refused")

    def kinds(self):
        return [metadata["kind"] for metadata, _ in self.calls]


def router(name="self"):
    return vrelmox.Router(hostname=name, timesync_enabled=False)


# ---- datagrams to the node itself ----------------------------------------------------------------


def test_a_datagram_to_itself_is_delivered_inside_the_send():
    r = router()
    got = Recorder()
    assert r.bind_p2p_port(7, got) is None
    assert r.send_p2p_to_hostname("self", 7, 0, b"ping") is None
    [(metadata, payload)] = got.calls
    assert list(metadata) == DATAGRAM_KEYS
    assert metadata == {"source_hostname": "self", "source_address": r.current_address,
                        "source_port": 0, "destination_port": 7}
    assert payload == b"ping"
    # By address, with an empty payload; a port nobody bound takes the datagram without error.
    r.send_p2p_to_address(r.current_address, 7, 3, b"")
    assert got.calls[-1] == ({**metadata, "source_port": 3}, b"")
    r.send_p2p_to_address(r.current_address, 8, 3, b"x")
    assert len(got.calls) == 2


def test_bind_order_and_the_first_failure():
    r = router()
    order = []
    twice, after = Recorder("f", order), Recorder("h", order)
    failing = Recorder("g", order, fail=True)
    for callable_ in (twice, twice, failing, after):
        r.bind_p2p_port(7, callable_)
    with telemetry_error('Io("p2p handler error")') as raised:
        r.send_p2p_to_hostname("self", 7, 1, b"x")
    assert isinstance(raised.value.__cause__, ValueError)
    assert order == ["f", "f", "g"]
    # Cleared, the port calls nothing; clearing an unbound port (0 included) does nothing.
    assert r.clear_p2p_port(7) is None
    r.clear_p2p_port(8)
    r.clear_p2p_port(0)
    r.send_p2p_to_hostname("self", 7, 1, b"x")
    assert order == ["f", "f", "g"]


def test_a_callable_that_is_not_callable_fails_the_delivery():
    r = router()
    r.bind_p2p_port(7, 42)
    with telemetry_error('Io("p2p handler error")') as raised:
        r.send_p2p_to_hostname("self", 7, 1, b"")
    assert isinstance(raised.value.__cause__, TypeError)


def test_datagram_and_stream_ports_are_apart():
    r = router()
    datagrams, events = Recorder(), Recorder()
    r.bind_p2p_port(7, datagrams)
    r.bind_p2p_stream_port(7, events)
    r.send_p2p_to_hostname("self", 7, 1, b"d")
    r.open_p2p_stream_to_hostname("self", 7, 9)
    assert [payload for _, payload in datagrams.calls] == [b"d"]
    assert events.kinds() == ["Accepted"]


class Tracked:
    """A callable whose release can be seen through a weak reference."""

    def __call__(self, metadata, payload):
        pass


@pytest.mark.parametrize("bind, clear", [("bind_p2p_port", "clear_p2p_port"),
                                         ("bind_p2p_stream_port", "clear_p2p_stream_port")])
def test_clearing_a_port_releases_its_callables(bind, clear):
    r = router()
    kept, other = Tracked(), Tracked()
    kept_ref, other_ref = weakref.ref(kept), weakref.ref(other)
    getattr(r, bind)(7, kept)
    getattr(r, bind)(7, kept)
    getattr(r, bind)(8, other)
    del kept, other
    gc.collect()
    assert kept_ref() is not None
    getattr(r, clear)(7)
    assert kept_ref() is None  # released at once, by the object and by the core
    assert other_ref() is not None  # another port's callable stays


def test_a_failed_bind_keeps_nothing():
    r = router()
    callable_ = Tracked()
    ref = weakref.ref(callable_)
    with telemetry_error("BadArg"):
        r.bind_p2p_port(0, callable_)
    with telemetry_error("BadArg"):
        r.bind_p2p_stream_port(0, callable_)
    del callable_
    gc.collect()
    assert ref() is None


def test_a_callable_that_clears_its_own_port_lets_the_delivery_finish():
    r = router()
    later = Recorder()

    def clear_own_port(metadata, payload):
        r.clear_p2p_port(7)

    r.bind_p2p_port(7, clear_own_port)
    r.bind_p2p_port(7, later)
    del clear_own_port
    r.send_p2p_to_hostname("self", 7, 1, b"")
    r.send_p2p_to_hostname("self", 7, 1, b"")
    assert len(later.calls) == 1


def test_binding_from_a_delivery_is_refused():
    r = router()

    def bind_more(metadata, payload):
        r.bind_p2p_port(9, print)

    r.bind_p2p_port(7, bind_more)
    with telemetry_error('Io("p2p handler error")') as raised:
        r.send_p2p_to_hostname("self", 7, 1, b"")
    assert re.fullmatch("Already borrowed", str(raised.value.__cause__))


def test_nested_sends_to_itself_wait_for_the_next_pass():
    r = router()
    calls = []

    def again(metadata, payload):
        calls.append(payload)
        if len(calls) < 20:
            r.send_p2p_to_hostname("self", 7, 7, b"")

    r.bind_p2p_port(7, again)
    r.send_p2p_to_hostname("self", 7, 7, b"")
    assert 1 < len(calls) < 20  # a few nested deliveries, then the rest waits on the queue
    r.process_all_queues()
    assert len(calls) == 20


# ---- a stream to the node itself ---------------------------------------------------------------


def next_stream_id(stream_id):
    # Ids run on by one, 4294967295 followed by 1.
    return 1 if stream_id == 2**32 - 1 else stream_id + 1


def test_a_stream_to_itself_connects_before_it_is_accepted():
    r = router()
    order = []
    opener, acceptor = Recorder("opener", order), Recorder("acceptor", order)
    r.bind_p2p_stream_port(10, opener)
    r.bind_p2p_stream_port(20, acceptor)
    # A node numbers its streams on from a point drawn for its life, skipping 0.
    opened = r.open_p2p_stream_to_hostname("self", 20, 10)
    assert 0 < opened < 2**32
    other = next_stream_id(opened)
    assert order == ["opener", "acceptor"]
    [(connected, payload)] = opener.calls
    [(accepted, _)] = acceptor.calls
    assert list(accepted) == EVENT_KEYS
    assert connected["kind"] == "Connected" and payload == b""
    assert accepted == {"kind": "Accepted", "stream_id": other, "peer_stream_id": opened,
                        "sequence": 0, "peer_hostname": "self",
                        "peer_address": r.current_address, "local_port": 20, "peer_port": 10}
    assert connected["peer_stream_id"] == other

    r.send_p2p_stream(opened, b"up")
    r.send_p2p_stream(other, b"down")
    r.close_p2p_stream(opened)
    assert acceptor.kinds() == ["Accepted", "Data", "Closed"]
    assert [(m["sequence"], p) for m, p in acceptor.calls[1:]] == [(1, b"up"), (2, b"")]
    assert opener.kinds() == ["Connected", "Data"]
    assert opener.calls[1][1] == b"down"
    for method, arguments in [("send_p2p_stream", (opened, b"")), ("close_p2p_stream", (opened,)),
                              ("reset_p2p_stream", (other,))]:
        with telemetry_error("BadArg"):
            getattr(r, method)(*arguments)
    # The ids run on past the freed ones.
    assert r.open_p2p_stream_to_address(r.current_address, 20, 10) == next_stream_id(other)


# ---- two Routers -------------------------------------------------------------------------------


@pytest.fixture
def pair():
    a, b = Node("a", timesync_enabled=False), Node("b", timesync_enabled=False)
    link(a, b)
    settle(a, b)
    assert a.router.resolve_hostname("b") is not None
    assert b.router.resolve_hostname("a") is not None
    return a, b


def test_two_routers_exchange_datagrams_by_name_and_address(pair):
    a, b = pair
    at_a, at_b = Recorder(), Recorder()
    a.router.bind_p2p_port(5, at_a)
    b.router.bind_p2p_port(6, at_b)
    a.router.send_p2p_to_hostname("b", 6, 5, b"to b")
    settle(a, b)
    [(metadata, payload)] = at_b.calls
    assert metadata == {"source_hostname": "a", "source_address": a.router.current_address,
                        "source_port": 5, "destination_port": 6}
    assert payload == b"to b"
    b.router.send_p2p_to_address(metadata["source_address"], 5, 6, b"to a")
    settle(a, b)
    assert [(m["source_hostname"], p) for m, p in at_a.calls] == [("b", b"to a")]
    assert len(at_b.calls) == 1


def test_a_stream_between_two_routers(pair):
    a, b = pair
    at_a, at_b = Recorder(), Recorder()
    a.router.bind_p2p_stream_port(10, at_a)
    b.router.bind_p2p_stream_port(20, at_b)
    opened = a.router.open_p2p_stream_to_address(b.router.current_address, 20, 10)
    settle(a, b)
    assert at_b.kinds() == ["Accepted"] and at_a.kinds() == ["Connected"]
    accepted = at_b.calls[0][0]["stream_id"]
    assert at_b.calls[0][0]["peer_stream_id"] == opened
    assert at_a.calls[0][0]["peer_stream_id"] == accepted

    a.router.send_p2p_stream(opened, b"hello")
    settle(a, b)
    b.router.send_p2p_stream(accepted, b"hi")
    settle(a, b)
    b.router.close_p2p_stream(accepted)
    settle(a, b)
    assert at_a.kinds() == ["Connected", "Data", "Closed"]
    assert at_b.kinds() == ["Accepted", "Data"]
    assert at_b.calls[1][1] == b"hello" and at_a.calls[1][1] == b"hi"
    with telemetry_error("BadArg"):
        a.router.send_p2p_stream(opened, b"")


def test_the_stream_bound(unraisable):
    nodes = Node("a", timesync_enabled=False), Node("b", timesync_enabled=False)
    a, b = (node.router for node in nodes)
    link_state = {"refuse": False, "drop": False}
    sides = {}

    def a_tx(frame):
        if link_state["refuse"]:
            raise OSError("link down")
        if not link_state["drop"]:
            b.receive_packed_from_side(sides["b"], frame)

    sides["a"] = a.add_side_packed("to_b", a_tx)
    sides["b"] = b.add_side_packed(
        "to_a", lambda frame: a.receive_packed_from_side(sides["a"], frame))
    settle(*nodes)

    # An open whose frame cannot be sent fails and leaves no stream behind.
    link_state["refuse"] = True
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^Telemetry error: HandlerError") as raised:
            a.open_p2p_stream_to_hostname("b", 20, 10)
        assert isinstance(raised.value.__cause__, OSError)
    # With the link silent toward b, the table fills at its bound, which the failed opens did not
    # take from.
    link_state["refuse"], link_state["drop"] = False, True
    ids = [a.open_p2p_stream_to_hostname("b", 20, 10) for _ in range(1024)]
    assert len(set(ids)) == 1024
    with telemetry_error('Io("p2p stream id exhausted")'):
        a.open_p2p_stream_to_hostname("b", 20, 10)

    # A peer's open past the bound is answered as refused: its opener hears Reset.
    link_state["drop"] = False
    events = Recorder()
    b.bind_p2p_stream_port(30, events)
    refused = b.open_p2p_stream_to_hostname("a", 40, 30)
    settle(*nodes)
    assert events.kinds() == ["Reset"]
    assert events.calls[0][0]["stream_id"] == refused
    with telemetry_error("BadArg"):
        b.send_p2p_stream(refused, b"")
    # Ending one stream makes room for another.
    a.reset_p2p_stream(ids[-1])
    a.open_p2p_stream_to_hostname("b", 20, 10)


# ---- frames from the wire ----------------------------------------------------------------------


def datagram_frame(hostname, payload, dst_port=7, src_port=20, address=4242, version=1):
    """A datagram frame laid out with struct: version, ports, address, the two lengths."""
    return struct.pack("<BHHIHI", version, dst_port, src_port, address, len(hostname),
                       len(payload)) + hostname + payload


def p2p_packet(sender, frame):
    return vrelmox.make_packet(P2P_MESSAGE, sender, [DISCOVERY], 5, frame)


def test_a_frame_is_delivered_only_from_the_sender_it_names():
    r = router()
    got, events = Recorder(), Recorder()
    r.bind_p2p_port(7, got)
    r.bind_p2p_stream_port(7, events)
    r.receive_packet(p2p_packet("trusted", datagram_frame(b"trusted", b"x")))
    assert got.calls == [({"source_hostname": "trusted", "source_address": 4242,
                           "source_port": 20, "destination_port": 7}, b"x")]
    # A frame naming another sender than its packet is dropped without error.
    r.receive_packet(p2p_packet("mallory", datagram_frame(b"trusted", b"x")))
    open_frame = struct.pack("<4sBBIIII", b"VDSP", 1, 1, 5, 0, 0, 0)
    r.receive_packet(p2p_packet("mallory", datagram_frame(b"trusted", open_frame)))
    assert len(got.calls) == 1
    assert events.calls == []


@pytest.mark.parametrize("frame, error", [
    (datagram_frame(b"peer", b"x")[:14], "p2p frame short"),
    (datagram_frame(b"peer", b"x", version=2), "p2p frame version"),
    (datagram_frame(b"peer", b"x") + b"\0", "p2p frame length"),
    (datagram_frame(b"peer", b"x")[:-1], "p2p frame length"),
    (datagram_frame(b"pe\xffr", b"x"), "p2p hostname utf8"),
    (datagram_frame(b"peer", b"VDSP"), "p2p stream frame short"),
    (datagram_frame(b"peer", struct.pack("<4sBBIIII", b"VDSP", 2, 16, 1, 1, 1, 0)),
     "p2p stream frame version"),
    (datagram_frame(b"peer", struct.pack("<4sBBIIII", b"VDSP", 1, 16, 1, 1, 1, 3) + b"ab"),
     "p2p stream frame length"),
])
def test_malformed_frames_deliver_nothing(frame, error):
    r = router()
    got, events = Recorder(), Recorder()
    r.bind_p2p_port(7, got)
    r.bind_p2p_stream_port(7, events)
    with telemetry_error(f'Unpack("{error}")'):
        r.receive_packet(p2p_packet("peer", frame))
    assert got.calls == [] and events.calls == []


# ---- lookups and arguments ---------------------------------------------------------------------


def test_resolve_hostname():
    r = router()
    record = r.resolve_hostname("self")
    assert list(record) == ["hostname", "address", "requested_address", "birth_ms", "owner_hash"]
    assert (record["hostname"], record["address"]) == ("self", r.current_address)
    assert r.resolve_hostname("Self") is None  # names compare bytewise
    assert r.resolve_hostname("other") is None


class Payload(bytes):
    pass


@pytest.mark.parametrize("call, error", [
    (lambda r: r.send_p2p_to_hostname("nobody", 1, 1, b""), "BadArg"),
    (lambda r: r.send_p2p_to_address(r.current_address + 1, 1, 1, b""), "BadArg"),
    (lambda r: r.open_p2p_stream_to_hostname("nobody", 1, 1), "BadArg"),
    (lambda r: r.open_p2p_stream_to_address(r.current_address + 1, 1, 1), "BadArg"),
    (lambda r: r.send_p2p_to_hostname("self", 0, 1, b""), "BadArg"),
    (lambda r: r.open_p2p_stream_to_address(r.current_address, 0, 1), "BadArg"),
    (lambda r: r.open_p2p_stream_to_address(r.current_address, 10, 0), "BadArg"),
    (lambda r: r.send_p2p_stream(1, b""), "BadArg"),
    (lambda r: r.close_p2p_stream(1), "BadArg"),
    (lambda r: r.reset_p2p_stream(0), "BadArg"),
])
def test_refused_destinations_ports_and_streams(call, error):
    with telemetry_error(error):
        call(router())


@pytest.mark.parametrize("call, exception", [
    (lambda r: r.send_p2p_to_hostname("self", 1, 1, bytearray(b"x")), TypeError),
    (lambda r: r.send_p2p_to_hostname("self", 1, 1, "x"), TypeError),
    (lambda r: r.send_p2p_to_hostname("self", 1, 1, None), TypeError),
    (lambda r: r.send_p2p_stream(1, memoryview(b"x")), TypeError),
    (lambda r: r.send_p2p_to_address(-1, 1, 1, b""), OverflowError),
    (lambda r: r.send_p2p_to_address(2**32, 1, 1, b""), OverflowError),
    (lambda r: r.send_p2p_to_hostname("self", 65536, 1, b""), OverflowError),
    (lambda r: r.bind_p2p_port(65536, print), OverflowError),
    (lambda r: r.send_p2p_to_hostname(b"self", 1, 1, b""), TypeError),
    (lambda r: r.send_p2p_to_hostname("self", 1, 1), TypeError),
])
def test_argument_conversion(call, exception):
    with pytest.raises(exception):
        call(router())


def test_a_bytes_subclass_and_keywords_are_accepted():
    r = router()
    got = Recorder()
    r.bind_p2p_port(port=7, callback=got)
    r.send_p2p_to_hostname(hostname="self", dst_port=7, src_port=0, payload=Payload(b"sub"))
    assert got.calls[0][1] == b"sub"


def test_text_signatures():
    signatures = {
        "resolve_hostname": "($self, hostname)",
        "send_p2p_to_hostname": "($self, hostname, dst_port, src_port, payload)",
        "send_p2p_to_address": "($self, address, dst_port, src_port, payload)",
        "bind_p2p_port": "($self, port, callback)",
        "clear_p2p_port": "($self, port)",
        "bind_p2p_stream_port": "($self, port, callback)",
        "clear_p2p_stream_port": "($self, port)",
        "open_p2p_stream_to_hostname": "($self, hostname, dst_port, src_port)",
        "open_p2p_stream_to_address": "($self, address, dst_port, src_port)",
        "send_p2p_stream": "($self, stream_id, payload)",
        "close_p2p_stream": "($self, stream_id)",
        "reset_p2p_stream": "($self, stream_id)",
    }
    for name, signature in signatures.items():
        assert getattr(vrelmox.Router, name).__text_signature__ == signature, name
