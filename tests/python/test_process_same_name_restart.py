"""Routers of one name in processes of their own, on direct links (UDP on 127.0.0.1, one node per
process: tests/python/process_node.py). The younger of two Routers named C takes the name
followed by a hyphen and its owner hash in hexadecimal; every node knows it by that name.

- Reliable readings to the renamed Router are acknowledged right after the rename: nothing is
  sent again for want of an acknowledgement, nothing is counted given up; so are readings from a
  neighbour that knew it under its former name.
- Its process ended and started again under the name it was given takes its place again: the
  same new name, filed there by every node, and no node ever lists a fourth Router.
- Two Routers of one name whose processes are built at the same clock reading (a host clock
  counting from the process's start) are still two nodes: one yields the name."""
import time

from process_node import connect, link, wait_until

SETTLE_SECONDS = 60  # generous: the machine may be loaded
READINGS = 20


def names(node):
    return node.call("names")["names"]


def sender_id(node):
    return node.call("sender_id")["sender_id"]


def readings_done(sender, sinks, count):
    """True once every sink got every reading and the sender holds none pending."""
    if any(len(sink.call("report")["readings"]) < count for sink in sinks):
        return False
    return sender.call("report")["pending"] == 0


def test_a_renamed_process_is_acknowledged_and_takes_its_place_again(spawn):
    # a - C - C (the younger, started a moment later), Routers on direct links.
    a, c = spawn("router", "a", 1), spawn("router", "C", 2)
    time.sleep(0.05)
    second = spawn("router", "C", 1)
    link(a, 0, c, 0)
    link(c, 1, second, 0)
    connect([a, c, second])
    assert wait_until(lambda: sender_id(second) != "C", SETTLE_SECONDS)
    renamed = sender_id(second)
    assert renamed.startswith("C-"), renamed
    everyone = sorted(["a", "C", renamed])
    nodes = [a, c, second]
    assert wait_until(lambda: all(names(node) == everyone for node in nodes), SETTLE_SECONDS)

    # Readings right after the rename, from a node beside the renamed one and from one further
    # off: acknowledged the first time (the sinks serve READING; each holds one copy).
    for sender, first in ((c, 0), (a, 1000)):
        sender.call("log", first=first, count=READINGS)
        sinks = [node for node in nodes if node is not sender]
        assert wait_until(lambda: readings_done(sender, sinks, READINGS), 20), \
            (sender.name, [sink.call("report")["readings"] for sink in sinks])
    for sender in (a, c):
        report = sender.call("report")
        assert report["given_up"] == 0, report["reliable"]
    for node in nodes:
        report = node.call("report")
        assert (report["rx_failures"], report["periodic_failures"]) == ({}, {}), node.name

    # The renamed process ends and starts again on the same port: it takes its name back, and no
    # node lists the one that ended beside the one that started (a fourth Router).
    ports = second.ports
    second.close()
    restarted = spawn("router", "C", 1, ports=ports)
    restarted.peers = {0: c.ports[1]}
    connect([restarted])
    seen = {"a": set(), "C": set()}

    def settled_again():
        for node in (a, c):
            seen[node.name].update(names(node))
        return sender_id(restarted) == renamed and names(restarted) == everyone and \
            all(names(node) == everyone for node in (a, c))

    assert wait_until(settled_again, SETTLE_SECONDS), (sender_id(restarted), seen)
    # Watched a while longer: what an old filing would add shows within an announce interval.
    wait_until(lambda: settled_again() and False, 6, step=0.25)
    assert seen == {"a": set(everyone), "C": set(everyone)}, seen
    assert sender_id(restarted) == renamed


def user_packets_sent(node):
    """Packets of user types (ids above the built-in 0 to 18) the node's sides sent."""
    return sum(entry["tx_packets"] for side in node.call("stats")["sides"]
               for entry in side["data_types"] if entry["data_type"] > 18)


def test_readings_to_the_renamed_one_of_two_processes_are_acknowledged_under_its_new_name(spawn):
    # C - C' (the younger, renamed) - x on direct links; only C' serves READING. Once every view
    # settled, x sends C' readings over its lossless link: each goes once and is acknowledged by
    # C' under its new name, none given up (the neighbour x heard C' under the name "C" before
    # the rename: that is C' too, not a second node to wait for).
    older = spawn("router", "C", 1, serves=False)
    time.sleep(0.05)
    younger = spawn("router", "C", 2)
    x = spawn("router", "x", 1, serves=False)
    link(older, 0, younger, 0)
    link(younger, 1, x, 0)
    connect([older, younger, x])
    assert wait_until(lambda: sender_id(younger) != "C", SETTLE_SECONDS)
    renamed = sender_id(younger)
    everyone = sorted(["C", renamed, "x"])
    nodes = [older, younger, x]
    assert wait_until(lambda: all(names(node) == everyone for node in nodes), SETTLE_SECONDS)

    count = 10
    x.call("log", first=0, count=count)
    assert wait_until(lambda: readings_done(x, [younger], count), 20), \
        (younger.call("report")["readings"], x.call("report")["reliable"])
    # Nothing is pending any more: every reading was acknowledged (or given up) by now.
    report = x.call("report")
    assert report["given_up"] == 0, report["reliable"]
    assert user_packets_sent(x) == count
    assert sorted(younger.call("report")["readings"]) == list(range(count))


def test_two_of_one_name_built_at_the_same_clock_reading_are_two_nodes(spawn):
    # Both processes give their Router a clock that reads 0 when it is built.
    first = spawn("router", "C", 1, clock_from_zero=True)
    second = spawn("router", "C", 1, clock_from_zero=True)
    link(first, 0, second, 0)
    connect([first, second])
    assert wait_until(lambda: sorted([sender_id(first), sender_id(second)])[1] != "C",
                      SETTLE_SECONDS), (sender_id(first), sender_id(second))
    both = sorted([sender_id(first), sender_id(second)])
    assert both[0] == "C" and both[1].startswith("C-"), both
    assert wait_until(lambda: names(first) == both and names(second) == both, SETTLE_SECONDS)
