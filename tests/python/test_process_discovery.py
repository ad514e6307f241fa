"""Discovery across processes: one node per OS process (tests/python/process_node.py), joined by
UDP on 127.0.0.1. A node that announced its leave stays forgotten while its process runs on,
until its host announces it again; a ring of five Router processes carrying datagrams, a stream
and reliable readings goes back to its idle cadence with no failed receive call; a packet from
another process reads as sent by its node's name once that node's address packet was heard."""
import pytest

from process_node import connect, link, wait_until

SETTLE_SECONDS = 60  # generous: the machine may be loaded


def names(node):
    return node.call("names")["names"]


def everyone_knows(nodes, expected):
    return all(names(node) == expected for node in nodes)


def no_failures(node):
    report = node.call("report")
    return report["rx_failures"], report["periodic_failures"]


def test_a_node_that_left_stays_forgotten_while_its_process_runs_on(spawn):
    # a - hub (Router) - c - relay - d: c's leave goes out through a Router and through a Relay.
    a, hub, c = spawn("router", "a", 1), spawn("router", "hub", 2), spawn("router", "c", 2)
    relay, d = spawn("relay", "relay", 2), spawn("router", "d", 1)
    link(a, 0, hub, 0)
    link(hub, 1, c, 0)
    link(c, 1, relay, 0)
    link(relay, 1, d, 0)
    nodes = [a, hub, c, relay, d]
    connect(nodes)
    everyone = sorted(node.name for node in nodes)
    assert wait_until(lambda: everyone_knows(nodes, everyone), SETTLE_SECONDS)
    others = [a, hub, relay, d]

    def knowing_c():
        return [node.name for node in others if "c" in names(node)]

    # c leaves a settled network and its process runs on, receiving what the others send.
    wait_until(lambda: False, 2)
    c.call("leave")
    assert wait_until(lambda: knowing_c() == [], 10), knowing_c()
    # Its neighbours' reaction to the leave reaches it and changes its table: it must not
    # announce itself again. Watched for 7 s (a node brought back would be listed within one).
    assert not wait_until(lambda: knowing_c() != [], 7, step=0.25), knowing_c()
    for node in nodes:
        assert no_failures(node) == ({}, {}), node.name
    # Its host brings it back.
    c.call("announce")
    assert wait_until(lambda: knowing_c() == ["a", "hub", "relay", "d"], SETTLE_SECONDS), \
        knowing_c()


def test_a_ring_of_router_processes_carries_traffic_and_stays_quiet(spawn):
    ring = [spawn("router", name, 2) for name in "abcde"]
    for index, node in enumerate(ring):
        link(node, 1, ring[(index + 1) % len(ring)], 0)
    connect(ring)
    everyone = sorted(node.name for node in ring)
    assert wait_until(lambda: everyone_knows(ring, everyone), SETTLE_SECONDS)
    a, b = ring[0], ring[1]
    assert wait_until(lambda: a.call("resolve", name="b")["address"] is not None, SETTLE_SECONDS)

    # A datagram and a stream to a neighbour, and readings every other Router serves.
    assert a.call("datagram", to="b", payload="one") == {}
    stream = a.call("stream_open", to="b")["stream"]
    assert wait_until(lambda: ["Connected", ""] in a.call("report")["stream_events"],
                      SETTLE_SECONDS)
    a.call("stream_send", stream=stream, parts=["s1", "s2"])
    a.call("log", first=0, count=20)
    assert wait_until(lambda: a.call("report")["pending"] == 0, SETTLE_SECONDS)
    assert wait_until(lambda: all(sorted(node.call("report")["readings"]) == list(range(20))
                                  for node in ring[1:]), SETTLE_SECONDS)

    # Then the ring goes back to its idle cadence: a node announces every 5 s on each of its
    # two sides (an address and a topology packet each), about 50 frames a minute; a packet going
    # round the cycle would be thousands a second.
    before = [node.call("report")["tx_frames"] for node in ring]
    wait_until(lambda: False, 8)
    after = [node.call("report") for node in ring]
    for node, sent, report in zip(ring, before, after):
        assert report["tx_frames"] - sent < 200, (node.name, report["tx_frames"] - sent)
        assert (report["rx_failures"], report["periodic_failures"]) == ({}, {}), node.name
    b_report = after[1]
    assert b_report["datagrams"] == [["a", "one"]]
    assert [event for event in b_report["stream_events"] if event[0] == "Data"] == \
        [["Data", "s1"], ["Data", "s2"]]
    for report in after[1:]:
        assert sorted(report["readings"]) == list(range(20))
    assert after[0]["given_up"] == 0


@pytest.mark.parametrize("through_relay", [False, True], ids=["neighbours", "behind a relay"])
def test_a_reading_names_its_sender_once_its_address_packet_was_heard(spawn, through_relay):
    # A packet carries its sender only as a 32-bit wire address, which a process that never
    # packed the name reads as "@addr:" and a number. Once the ground station heard the sensor's
    # address packet (it then resolves the name), the readings its handler gets name the sensor.
    sensor, ground = spawn("router", "sensor", 1), spawn("router", "ground", 1)
    nodes = [sensor, ground]
    if through_relay:
        relay = spawn("relay", "relay", 2)
        link(sensor, 0, relay, 0)
        link(relay, 1, ground, 0)
        nodes.append(relay)
    else:
        link(sensor, 0, ground, 0)
    connect(nodes)
    assert wait_until(lambda: ground.call("resolve", name="sensor")["address"] is not None,
                      SETTLE_SECONDS)
    sensor.call("log", first=0, count=5)
    assert wait_until(lambda: sorted(ground.call("report")["readings"]) == list(range(5)),
                      SETTLE_SECONDS)
    assert ground.call("report")["senders"] == {"sensor": 5}
