"""A restart once the views have settled, one node per OS process (UDP on 127.0.0.1:
tests/python/process_node.py), lossless, hop-by-hop reliability on plain sides, the settings
advised for lossy paths: the chain board - near - relay - far, where the Routers near and far
both serve the readings and the board logs 50 a second. Once every view has held its nodes for
more than 30 s (settled), the Relay's process is killed and started again on its ports.

The Relay's new life describes nothing behind it at first, and the board's view drops the far
Router for under a second: the readings the board logs then go to the near Router alone. As the
README's restart table says of a Relay, they reach the far Router (resent end to end once the
view shows it again) or are counted given up at the board.

The views take 30 s of real time to settle, so the test runs only when VRELMOX_LONG_TESTS is set
(the network tests run the same restart on a simulated clock)."""
import time

import os

import pytest

from process_node import connect, link, peer_ports, wait_until

RATE = 50
SETTLED_SECONDS = 36  # a view settles 30 s after it first held nodes
AFTER_SECONDS = 12
RESEND_SPAN_SECONDS = 8.2  # 41 attempts 200 ms apart (the advised settings)
SETTINGS = {"reliable": True, "advised": True}


def readings(node):
    return node.call("report")["readings"]


@pytest.mark.skipif(not os.environ.get("VRELMOX_LONG_TESTS"),
                    reason="waits 36 s of real time for the views to settle")
def test_a_relay_restarted_on_settled_views_loses_no_reading_for_the_far_router_uncounted(spawn):
    start = time.monotonic()
    board = spawn("router", "board", 1, serves=False, **SETTINGS)
    near = spawn("router", "near", 2, **SETTINGS)
    relay = spawn("relay", "relay", 2, **SETTINGS)
    far = spawn("router", "far", 1, **SETTINGS)
    link(board, 0, near, 0)
    link(near, 1, relay, 0)
    link(relay, 1, far, 0)
    connect([near, relay, far])
    count = RATE * (SETTLED_SECONDS + AFTER_SECONDS)
    board.call("connect", peers=peer_ports(board),
               schedule={"first": 0, "count": count, "rate": RATE})
    assert wait_until(lambda: len(readings(far)) >= RATE, 30)
    time.sleep(max(0.0, SETTLED_SECONDS - (time.monotonic() - start)))

    ports = relay.ports
    relay.kill()
    relay = spawn("relay", "relay", 2, ports=ports, **SETTINGS)
    relay.call("connect", peers=[near.ports[1], far.ports[0]])

    assert wait_until(lambda: board.call("report")["logged"] >= count, AFTER_SECONDS + 30)
    accepted = set(board.call("report")["accepted"])
    wait_until(lambda: accepted <= set(readings(far)), RESEND_SPAN_SECONDS * 2)
    report = board.call("report")["reliable"]
    got_far, got_near = set(readings(far)), set(readings(near))
    missing = sorted(accepted - got_far)
    print(f"{len(accepted)} logged, {len(got_near)} at near, {len(got_far)} at far, "
          f"{len(missing)} missing at far ({missing[:3]}..{missing[-3:]}), given up "
          f"{report['end_to_end_given_up']}")
    assert accepted <= got_near
    assert len(missing) <= report["end_to_end_given_up"], (missing[:20], report)
