"""Exactly once from the first millisecond, one node per OS process: chains, rings, stars and a
ring beside the sender, of Router and Relay processes (tests/python/process_node.py) joined by UDP on 127.0.0.1, on plain and
on framed sides with hop-by-hop reliability, every process losing, duplicating, reordering and
corrupting 10 % of the frames it sends (seeded per process).

In a process a node knows the others only by what they send: the schema registry, the address book
and the names are each process's own. Router a logs numbered readings of a reliable type from the
moment its sides exist, before any discovery packet came in; one Router, the farthest from a,
serves the type (every Router but a in the long runs that show several serving nodes). Once the
network is quiet no reading has arrived twice anywhere, every reading a's host was told was
accepted either arrived at every serving Router or is counted as given up by a
(`end_to_end_given_up`, `reliable_frames_given_up`), and no call failed but on a frame the
impairment corrupted (an end-to-end acknowledgement from a node a knows only by its wire address
is one). With the settings the README advises for lossy paths every accepted reading arrives
exactly once.

Two processes on one lossless link with the default settings also take a reliable stream of
about 700 readings a second, end to end or hop by hop: every reading arrives once and nothing at
the receiver is forgotten, given up or dropped.

The short runs are in the default test run; the long ones (more readings, faster, and with the
default settings too) run only when VRELMOX_LONG_TESTS=1 is set. VRELMOX_PROCESS_SEED_OFFSET=n
shifts every process's impairment seed by n."""
import os
import time

import pytest

from process_node import ProcessNode, link, peer_ports, wait_until

LONG = os.environ.get("VRELMOX_LONG_TESTS") == "1"
# Added to every seed below, so the same cases can be run again under other impairment draws
# (0, the default, keeps the seeds the runs were tuned on).
SEED_OFFSET = int(os.environ.get("VRELMOX_PROCESS_SEED_OFFSET", "0"))
IMPAIRMENT = {"loss": 0.10, "duplicate": 0.10, "reorder": 0.10, "corrupt": 0.10}
FRAME_BYTES = 48
STEADY_SECONDS = 2.0  # a quiet network: nothing pending at a, nothing new at the sinks this long


def chain(spawn):
    """a - relay - b - c"""
    a, relay = spawn("router", "a", 1), spawn("relay", "relay", 2)
    b, c = spawn("router", "b", 2), spawn("router", "c", 1)
    link(a, 0, relay, 0)
    link(relay, 1, b, 0)
    link(b, 1, c, 0)
    return a, [relay, b, c]


def ring(spawn):
    """a - b - c - d - a, all Routers"""
    nodes = [spawn("router", name, 2) for name in "abcd"]
    for index, node in enumerate(nodes):
        link(node, 1, nodes[(index + 1) % len(nodes)], 0)
    return nodes[0], nodes[1:]


def star(spawn):
    """a, b, c and d round a Relay"""
    hub = spawn("relay", "hub", 4)
    routers = [spawn("router", name, 1) for name in "abcd"]
    for index, node in enumerate(routers):
        link(node, 0, hub, index)
    return routers[0], [hub] + routers[1:]


def beside(spawn):
    """a - b, and the ring b - c - d - e - b: a cycle a's readings enter at b"""
    a, b = spawn("router", "a", 1), spawn("router", "b", 3)
    c, d, e = (spawn("router", name, 2) for name in "cde")
    link(a, 0, b, 0)
    link(b, 1, c, 0)
    link(c, 1, d, 0)
    link(d, 1, e, 0)
    link(e, 1, b, 2)
    return a, [b, c, d, e]


SHAPES = {"chain": chain, "ring": ring, "star": star, "beside": beside}
# The Router serving the readings in each shape, the farthest from a, when one serves them.
ONE_SINK = {"chain": "c", "ring": "c", "star": "d", "beside": "d"}


def run_case(shape, framed, advised, count, rate, seed, every_router_serves=False):
    """Builds the shape, logs `count` readings at `rate` a second from a's first moment, waits
    until the network is quiet and returns what every node reports, a's name and the sinks'.
    The readings' sinks are the Router ONE_SINK names, or every Router but a."""
    settings = {"reliable": True, "impairment": IMPAIRMENT, "advised": advised}
    if framed:
        settings["max_frame_bytes"] = FRAME_BYTES
    nodes = []

    def serves(name):
        return name != "a" and (every_router_serves or name == ONE_SINK[shape])

    def spawn(kind, name, sides):
        node = ProcessNode(kind, name, sides, seed=SEED_OFFSET + seed + len(nodes),
                           serves=serves(name), **settings)
        nodes.append(node)
        return node

    try:
        a, others = SHAPES[shape](spawn)
        sinks = [node for node in others if node.kind == "router" and serves(node.name)]
        for node in others:
            node.call("connect", peers=peer_ports(node))
        # a's sides exist and its readings start in one call: nothing has been heard yet.
        a.call("connect", peers=peer_ports(a), schedule={"count": count, "rate": rate})
        last = {"seen": None, "since": time.monotonic()}

        def quiet():
            report = a.call("report")
            seen = [len(sink.call("report")["readings"]) for sink in sinks]
            if seen != last["seen"]:
                last["seen"], last["since"] = seen, time.monotonic()
            accepted = len(report["accepted"])
            done = report["logged"] == count and report["pending"] == 0
            return done and (all(n == accepted for n in seen) or
                             time.monotonic() - last["since"] >= STEADY_SECONDS)

        # Past the last retry of the last reading: 41 attempts 200 ms apart, and room for a
        # loaded machine.
        assert wait_until(quiet, count / rate + 60, step=0.25), f"{shape}: never quiet"
        # What was still in flight (a retransmission, a held frame) lands meanwhile.
        wait_until(lambda: False, 0.5)
        reports = {node.name: node.call("report") for node in nodes}
        return reports, a.name, [sink.name for sink in sinks]
    finally:
        for node in nodes:
            node.close()


def check(label, reports, sender, sinks, expect_all):
    """No reading twice at any sink; every accepted reading missing at a sink counted as given up
    by a (with `expect_all`, none missing). Prints the figures."""
    a = reports[sender]
    accepted = set(a["accepted"])
    reliable = a["reliable"]
    given_up = reliable["end_to_end_given_up"] + reliable["reliable_frames_given_up"]
    tallies = {}
    for name in sinks:
        readings = reports[name]["readings"]
        tallies[name] = (len(readings) - len(set(readings)), sorted(accepted - set(readings)),
                         set(readings) - accepted)
    print(f"{label}: accepted {len(accepted)} of {a['scheduled']} (refused {a['refused']}); " +
          "; ".join(f"{name}: {len(accepted) - len(missing)} once, {twice} twice, "
                    f"{len(missing)} missing {missing[:10]}"
                    for name, (twice, missing, _) in tallies.items()) +
          f"; a gave up {reliable['end_to_end_given_up']} end to end, "
          f"{reliable['reliable_frames_given_up']} hop by hop" +
          "".join(f"; {name}'s socket refused {report['send_failures']}"
                  for name, report in reports.items() if report["send_failures"]))
    for name, report in reports.items():
        # A frame the impairment corrupted is refused by the call that reads it (a Relay reads in
        # its processing calls); nothing else fails.
        failures = {**report["rx_failures"], **report["periodic_failures"]}
        assert all("Unpack" in error for error in failures), (label, name, failures)
    for name, (twice, missing, unknown) in tallies.items():
        assert twice == 0, (label, name)
        assert not unknown, (label, name, unknown)
        assert len(missing) <= given_up, (label, name, missing[:10], given_up)
        if expect_all:
            assert not missing, (label, name, missing[:10])


SHORT = [(shape, framed) for shape in SHAPES for framed in (False, True)]


def label_of(shape, framed, advised=True, rate=None, every=False):
    return " ".join([shape, "framed" if framed else "plain", "advised" if advised else "defaults"] +
                    ([f"{rate}/s"] if rate else []) + (["every Router serving"] if every else []))


@pytest.mark.parametrize("shape,framed", SHORT,
                         ids=[f"{s}-{'framed' if f else 'plain'}" for s, f in SHORT])
def test_readings_from_the_first_millisecond_arrive_exactly_once(shape, framed):
    reports, sender, sinks = run_case(shape, framed, advised=True, count=200, rate=50, seed=4400)
    check(label_of(shape, framed), reports, sender, sinks, expect_all=True)


LONG_CASES = [(shape, framed, advised, rate) for shape in SHAPES for framed in (False, True)
              for advised in (True, False) for rate in (20, 100)]


@pytest.mark.skipif(not LONG, reason="a long run: set VRELMOX_LONG_TESTS=1")
@pytest.mark.parametrize(
    "shape,framed,advised,rate", LONG_CASES,
    ids=[f"{s}-{'framed' if f else 'plain'}-{'advised' if a else 'defaults'}-{r}"
         for s, f, a, r in LONG_CASES])
def test_long_runs_lose_nothing_uncounted(shape, framed, advised, rate):
    reports, sender, sinks = run_case(shape, framed, advised, count=20 * rate, rate=rate,
                                      seed=4500)
    check(label_of(shape, framed, advised, rate), reports, sender, sinks, expect_all=advised)


# Every Router but a serving the readings: discovery shows a the farther ones only after its first
# readings left (and a Relay's leaves hear each other through it), yet each reading reaches every
# one of them exactly once.
@pytest.mark.skipif(not LONG, reason="a long run: set VRELMOX_LONG_TESTS=1")
@pytest.mark.parametrize("shape,framed", SHORT,
                         ids=[f"{s}-{'framed' if f else 'plain'}" for s, f in SHORT])
def test_every_serving_router_gets_each_reading(shape, framed):
    reports, sender, sinks = run_case(shape, framed, advised=True, count=200, rate=50, seed=4600,
                                      every_router_serves=True)
    check(label_of(shape, framed, every=True), reports, sender, sinks, expect_all=True)


def run_pair(count, rate, reliable, seed):
    """Router a logs `count` readings at `rate` a second from its first moment to Router b over
    one lossless UDP link with the default settings (`reliable`: hop-by-hop sides), waits until
    a has nothing pending and b has had nothing new for a while, and returns both reports."""
    a = ProcessNode("router", "a", 1, seed=seed, serves=False, reliable=reliable)
    b = None
    try:
        b = ProcessNode("router", "b", 1, seed=seed + 1, reliable=reliable)
        link(a, 0, b, 0)
        b.call("connect", peers=peer_ports(b))
        a.call("connect", peers=peer_ports(a), schedule={"count": count, "rate": rate})
        last = {"seen": None, "since": time.monotonic()}

        def quiet():
            report = a.call("report")
            seen = len(b.call("report")["readings"])
            if seen != last["seen"]:
                last["seen"], last["since"] = seen, time.monotonic()
            return (report["logged"] == count and report["pending"] == 0 and
                    time.monotonic() - last["since"] >= 1.0)

        assert wait_until(quiet, count / rate + 60, step=0.25), "never quiet"
        return a.call("report"), b.call("report")
    finally:
        a.close()
        if b is not None:
            b.close()


RATE_CASES = [(700, 2800, False), (700, 2800, True)]
LONG_RATE_CASES = [(700, 8000, False), (700, 8000, True), (1000, 10000, False)]


def check_pair(label, a, b):
    """Every reading a accepted arrived at b exactly once, and no figure of b's says anything was
    forgotten, given up or dropped. (How many readings a's sides take at once depends on how soon
    b's acknowledgements come, so a's own refusals and give-ups are only printed.)"""
    readings = b["readings"]
    accepted = set(a["accepted"])
    twice = len(readings) - len(set(readings))
    missing = sorted(accepted - set(readings))
    print(f"{label}: accepted {len(accepted)} of {a['scheduled']} (refused {a['refused']}); "
          f"a gave up {a['reliable']['end_to_end_given_up']} end to end; "
          f"b: {len(readings)} readings, {twice} twice, {len(missing)} missing {missing[:10]}; "
          f"b forgot {b['reliable']['delivered_ids_forgotten']}")
    assert accepted, label
    assert twice == 0, label
    assert not missing, (label, missing[:10])
    reliable, queues = b["reliable"], b["queues"]
    assert reliable["delivered_ids_forgotten"] == 0, label
    assert reliable["reliable_frames_given_up"] == 0, label
    assert reliable["reliable_gaps_skipped"] == 0, label
    assert queues["queued_packets_evicted"] == 0, label
    for report in (a, b):
        assert not report["rx_failures"] and not report["periodic_failures"], label


# About 700 readings a second from one process to another with the defaults: the receiver has
# room to remember every delivery (it used to refuse a third of them for want of room).
@pytest.mark.parametrize("rate,count,reliable", RATE_CASES,
                         ids=[f"{r}-per-s-{'hop-by-hop' if h else 'end-to-end'}"
                              for r, _, h in RATE_CASES])
def test_a_fast_reliable_stream_arrives_exactly_once_with_the_defaults(rate, count, reliable):
    a, b = run_pair(count, rate, reliable, seed=4700)
    check_pair(f"{rate}/s {'hop by hop' if reliable else 'end to end'}", a, b)


@pytest.mark.skipif(not LONG, reason="a long run: set VRELMOX_LONG_TESTS=1")
@pytest.mark.parametrize("rate,count,reliable", LONG_RATE_CASES,
                         ids=[f"{r}-per-s-{n}-{'hop-by-hop' if h else 'end-to-end'}"
                              for r, n, h in LONG_RATE_CASES])
def test_long_fast_reliable_streams_arrive_exactly_once_with_the_defaults(rate, count, reliable):
    a, b = run_pair(count, rate, reliable, seed=4800)
    check_pair(f"{rate}/s {'hop by hop' if reliable else 'end to end'} x {count}", a, b)
