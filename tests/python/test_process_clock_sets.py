"""Clocks set back or on, once or several times in a row, at the sender of a stream of readings,
one node per OS process: the chain a - relay - b - c of tests/python/process_node.py over UDP on
127.0.0.1, hop-by-hop reliability on plain sides, every process losing, duplicating, reordering and
corrupting 10 % of the frames it sends (seeded per process). Router a runs on its host's clock
counted from its start (`clock_from_zero`); the test sets it while a logs 300 readings a second.

The lifetime of each reading a sends end to end must keep with the time that passed, whatever its
clock does: run behind it, a's copies go out after c forgot the reading and arrive twice; ahead of
it, a gives readings up early. Once the network is quiet no reading has arrived twice at c, and
every reading a's host was told was accepted either arrived or is counted as given up by a; with
the settings the README advises for lossy paths every one arrived. (With the defaults about 40 %
of the readings are given up on this chain at this rate, counted, clock sets or not.)"""
import os
import time

import pytest

from process_node import ProcessNode, link, peer_ports, wait_until
from test_process_delivery import IMPAIRMENT, STEADY_SECONDS, check

SEED_OFFSET = int(os.environ.get("VRELMOX_PROCESS_SEED_OFFSET", "0"))
RATE = 300
SECONDS = 6

# (seconds after a's readings start, milliseconds a's clock is set by): set back twice in a row,
# the second put right; set back a little, then far and put right within 50 ms, then on again
# (which, read outside any host call, left the sender's lifetimes seconds behind); three
# set-backs in a row, never put right; set on by up to 2 s twice in a row and back again.
SETS = {
    "two back, the second put right": [(1.5, -2000), (2.0, -2000), (3.0, 2000)],
    "back, far back put right, on": [(1.5, -1000), (1.6, -1000), (1.62, -3000), (1.67, 3000),
                                     (2.5, 1000)],
    "three back in a row": [(1.5, -500), (1.55, -1000), (1.6, -1500)],
    "on twice, then back": [(1.5, 1900), (1.6, 1900), (3.5, -3800)],
}


def run_sets(sets, advised, seed):
    settings = {"reliable": True, "impairment": IMPAIRMENT, "advised": advised}
    nodes = []

    def spawn(kind, name, sides, **more):
        node = ProcessNode(kind, name, sides, seed=SEED_OFFSET + seed + len(nodes),
                           serves=name == "c", **settings, **more)
        nodes.append(node)
        return node

    try:
        a = spawn("router", "a", 1, clock_from_zero=True)
        relay, b, c = spawn("relay", "relay", 2), spawn("router", "b", 2), spawn("router", "c", 1)
        link(a, 0, relay, 0)
        link(relay, 1, b, 0)
        link(b, 1, c, 0)
        for node in (relay, b, c):
            node.call("connect", peers=peer_ports(node))
        count = RATE * SECONDS
        a.call("connect", peers=peer_ports(a), schedule={"count": count, "rate": RATE})
        start = time.monotonic()
        for at, by in sets:
            time.sleep(max(start + at - time.monotonic(), 0))
            a.call("set_clock", by=by)
        last = {"seen": None, "since": time.monotonic()}

        def quiet():
            report = a.call("report")
            seen = len(c.call("report")["readings"])
            if seen != last["seen"]:
                last["seen"], last["since"] = seen, time.monotonic()
            done = report["logged"] == count and report["pending"] == 0
            return done and (seen == len(report["accepted"]) or
                             time.monotonic() - last["since"] >= STEADY_SECONDS)

        assert wait_until(quiet, SECONDS + 60, step=0.25), "never quiet"
        wait_until(lambda: False, 0.5)
        return {node.name: node.call("report") for node in nodes}
    finally:
        for node in nodes:
            node.close()


@pytest.mark.parametrize("advised", [False, True], ids=["defaults", "advised"])
@pytest.mark.parametrize("name", list(SETS))
def test_clock_sets_at_the_sender_deliver_each_reading_once_or_count_it(name, advised):
    reports = run_sets(SETS[name], advised, seed=11 * (list(SETS).index(name) + 1))
    check(f"{name}, {'advised' if advised else 'defaults'}", reports, "a", ["c"], advised)
