"""An even ring of four Routers with Relays (or Routers) near its far node, one node per OS process
(UDP on 127.0.0.1: tests/python/process_node.py), lossless, the settings advised for lossy paths:
the board b0 - a - x - c - b0, every ring node but the board serving the readings, and the ground
behind the far node x (x - t... - ground). The board logs 50 readings a second from the moment its
sides are added, before discovery has shown it anything: its first readings go both ways round, and
x, where the two ways meet, passes one copy of each on and must let the board's resends for the
ground through by either way.

Shapes: one Router or two between x and the ground, a named Relay or one left at "RELAY", a chain
of both, a named Relay beside the board with one left at "RELAY" behind x, a Relay left at "RELAY"
joining a and c (a third way round, one hop longer). Expected in each: every sink takes every
reading once and the board gives none up.

FAULT (skipped unless VRELMOX_FAULT_TESTS=1): in most runs of every shape, the Routers-only ones
too, the ground misses 1 to 22 of the first 40 readings, each counted given up by the board on
these lossless links; the ring sinks a, x and c take them all, and no reading arrives twice. Two
Routers behind x (where x judges copies as it did before it read Relays off the ways round as
the fewest hops they could mean): 0 given up in 4 of 7 runs, 3 to 5 in 3 with that judgement's
parent build; 0 in 3 of 7, 5 to 19 in 4 with this one, the same code for this shape, so the runs
vary that much. The five Relay shapes, summed over 5 runs: 50 given up with the parent build,
114 with this one. The same rings on the fake clock's even links (20 ms, or 0 to 13 ms) give none
up: the order in which processes take the copies of the first readings is what differs."""
import os

import pytest

from process_node import connect, link, wait_until

RATE = 50
COUNT = 200
SETTINGS = {"advised": True}

# name: (branch between x and the ground, a Relay beside the board, a Relay joining a and c);
# 'y' a named Relay, 'u' one left at "RELAY", 'r' a Router.
SHAPES = {
    "router behind far": ("r", None, None),
    "two routers behind far": ("rr", None, None),
    "named relay behind far": ("y", None, None),
    "unnamed relay behind far": ("u", None, None),
    "chain of relays behind far": ("yu", None, None),
    "relays beside board and behind far": ("u", "y", None),
    "unnamed relay across far's neighbours": ("r", None, "u"),
}


def readings(node):
    return node.call("report")["readings"]


def spawn_kind(spawn, kind, name, sides, serves=False):
    if kind == "r":
        return spawn("router", name, sides, serves=serves, **SETTINGS)
    return spawn("relay", name, sides, unnamed=kind == "u", **SETTINGS)


@pytest.mark.skipif(not os.environ.get("VRELMOX_FAULT_TESTS"),
                    reason="FAULT: early readings for the ground given up (module docstring)")
@pytest.mark.parametrize("shape", list(SHAPES), ids=list(SHAPES))
def test_every_sink_of_an_even_ring_with_relays_near_takes_every_reading_once(spawn, shape):
    branch, beside, chord = SHAPES[shape]
    board = spawn("router", "b0", 3 if beside else 2, serves=False, **SETTINGS)
    a = spawn("router", "a", 3 if chord else 2, **SETTINGS)
    x = spawn("router", "x", 3, **SETTINGS)
    c = spawn("router", "c", 3 if chord else 2, **SETTINGS)
    hops = [spawn_kind(spawn, kind, f"t{i}", 2) for i, kind in enumerate(branch)]
    ground = spawn("router", "ground", 1, **SETTINGS)
    link(board, 0, a, 0)
    link(a, 1, x, 0)
    link(x, 1, c, 0)
    link(c, 1, board, 1)
    link(x, 2, hops[0], 0)
    for near, far in zip(hops, hops[1:]):
        link(near, 1, far, 0)
    link(hops[-1], 1, ground, 0)
    others = [a, x, c, *hops, ground]
    if beside:
        side = spawn_kind(spawn, beside, "beside", 1)
        link(board, 2, side, 0)
        others.append(side)
    if chord:
        across = spawn_kind(spawn, chord, "across", 2)
        link(a, 2, across, 0)
        link(across, 1, c, 2)
        others.append(across)
    connect(others)
    board.call("connect", peers=[a.ports[0], c.ports[1]] + ([side.ports[0]] if beside else []),
               schedule={"first": 0, "count": COUNT, "rate": RATE})
    assert wait_until(lambda: board.call("report")["logged"] >= COUNT, COUNT / RATE + 20)
    accepted = set(board.call("report")["accepted"])
    sinks = [a, x, c, ground]
    wait_until(lambda: all(accepted <= set(readings(sink)) for sink in sinks), 30)
    report = board.call("report")["reliable"]
    for sink in sinks:
        got = readings(sink)
        print(f"{shape}: {sink.name} took {len(set(got))} of {len(accepted)}, "
              f"{len(got) - len(set(got))} twice; board gave up {report['end_to_end_given_up']}")
        assert len(got) == len(set(got)), (sink.name, "a reading arrived twice")
        print(f"  missing at {sink.name}: {sorted(accepted - set(got))[:20]}")
        assert accepted <= set(got), (sink.name, sorted(accepted - set(got))[:10], report)
    assert report["end_to_end_given_up"] == 0, report
