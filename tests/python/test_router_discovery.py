"""A Router's identity and discovery methods: the sender_id and current_address attributes,
set_sender_id, configure_address, and announce_discovery, announce_leave and poll_discovery,
alone and between Routers that discover each other."""
import pytest

import vrelmox
from router_links import Node, link, settle

ANNOUNCE, TOPOLOGY, SCHEMA, LEAVE, ADDRESS = 7, 9, 10, 15, 17


class Clock:
    def __init__(self, now=1000):
        self.now = now

    def __call__(self):
        return self.now


def recording_router(clock, name="node"):
    frames = []
    router = vrelmox.Router(hostname=name, now_ms=clock, timesync_enabled=False)
    router.add_side_packed("radio", frames.append)
    return router, frames


def types(frames):
    return [vrelmox.unpack_packet_py(frame).ty for frame in frames]


def test_identity_attributes_and_setters():
    router = vrelmox.Router(hostname="gps", timesync_enabled=False)
    assert router.sender_id == "gps"
    address = router.current_address
    router.configure_address(1, 77)
    assert router.current_address == 77
    router.configure_address(1, 0)
    assert router.current_address == 1
    router.configure_address()
    assert router.current_address == address  # mode 0: from the sender id
    with pytest.raises(ValueError, match="bad address_mode"):
        router.configure_address(3)
    assert router.current_address == address
    router.set_sender_id("@addr:42")
    assert (router.sender_id, router.current_address) == ("@addr:42", 42)
    router.set_sender_id("@addr:0")
    assert router.current_address == 1
    # The empty name is refused (every node would refuse its address packets); the name stays.
    with pytest.raises(RuntimeError, match="BadArg"):
        router.set_sender_id("")
    assert (router.sender_id, router.current_address) == ("@addr:0", 1)
    with pytest.raises(ValueError, match="empty hostname"):
        vrelmox.Router(hostname="", timesync_enabled=False)
    for attribute in ("sender_id", "current_address"):
        with pytest.raises(AttributeError):
            setattr(router, attribute, 1)
    assert vrelmox.Router.configure_address.__text_signature__ == (
        "($self, address_mode=0, requested_address=0)")
    assert vrelmox.Router.set_sender_id.__text_signature__ == "($self, sender_id)"
    with pytest.raises(OverflowError):
        router.configure_address(256)


def test_poll_announce_and_leave():
    clock = Clock()
    bare = vrelmox.Router(now_ms=clock, timesync_enabled=False)
    assert bare.poll_discovery() is False
    bare.announce_discovery()  # no side: nothing to do

    router, frames = recording_router(clock)
    assert router.poll_discovery() is True
    assert router.poll_discovery() is False  # the clock has not moved: not due again
    assert frames == []  # queued
    router.process_send_queue()
    assert types(frames) == [ADDRESS, TOPOLOGY]
    frames.clear()
    router.announce_discovery()
    assert frames == []
    router.process_send_queue()
    assert types(frames) == [SCHEMA, ADDRESS, TOPOLOGY]
    frames.clear()
    router.announce_leave()  # at once
    [leave] = [vrelmox.unpack_packet_py(frame) for frame in frames]
    assert (leave.ty, leave.payload, leave.endpoints) == (LEAVE, b"", [201])


def test_routers_discover_each_other_and_forget_a_leaving_one():
    a, b, c = Node("a"), Node("b"), Node("c")
    link(a, b)
    link(b, c)
    settle(a, b, c)
    names = {board["sender_id"] for board in a.router.export_topology()["routers"]}
    assert names == {"a", "b", "c"}
    c.router.announce_leave()
    names = {board["sender_id"] for board in a.router.export_topology()["routers"]}
    assert names == {"a", "b"}


def test_one_name_settles_to_two():
    older, younger = Node("twin"), Node("twin")
    link(older, younger)
    settle(older, younger)
    assert older.router.sender_id == "twin"
    assert younger.router.sender_id.startswith("twin-")
