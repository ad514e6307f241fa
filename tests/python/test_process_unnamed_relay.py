"""A Relay its host never names, one node per OS process (UDP on 127.0.0.1:
tests/python/process_node.py), lossless, hop-by-hop reliability on plain sides, the defaults:
the ring r0 - r1 - r2 of Routers with the branch r2 - r3 - relay - far and a second Router near
on r2, near and far serving the readings; r1 logs 20 readings a second.

Both near and far take every reading, with the Relay named or left at its default sender id
"RELAY" (r2 finds its way to far past the unnamed Relay: it once passed the readings to near
alone, ended the resends for far that came round the ring, and r1 gave each one up)."""
import pytest

from process_node import connect, link, wait_until

RATE = 20
SECONDS = 8
RESEND_SPAN_SECONDS = 1.8  # 9 attempts 200 ms apart (the defaults)


def readings(node):
    return node.call("report")["readings"]


@pytest.mark.parametrize("unnamed", [False, True], ids=["named", "unnamed"])
def test_a_sink_behind_a_relay_off_a_ring_takes_every_reading(spawn, unnamed):
    settings = {"reliable": True}
    r0 = spawn("router", "r0", 2, serves=False, **settings)
    r1 = spawn("router", "r1", 2, serves=False, **settings)
    r2 = spawn("router", "r2", 4, serves=False, **settings)
    r3 = spawn("router", "r3", 2, serves=False, **settings)
    relay = spawn("relay", "relay", 2, unnamed=unnamed, **settings)
    far = spawn("router", "far", 1, **settings)
    near = spawn("router", "near", 1, **settings)
    link(r0, 0, r1, 0)
    link(r1, 1, r2, 0)
    link(r2, 1, r0, 1)
    link(r2, 2, r3, 0)
    link(r3, 1, relay, 0)
    link(relay, 1, far, 0)
    link(r2, 3, near, 0)
    connect([r0, r2, r3, relay, far, near])
    count = RATE * SECONDS
    r1.call("connect", peers=[r0.ports[0], r2.ports[0]],
            schedule={"first": 0, "count": count, "rate": RATE})
    assert wait_until(lambda: r1.call("report")["logged"] >= count, SECONDS + 20)
    accepted = set(r1.call("report")["accepted"])
    wait_until(lambda: accepted <= set(readings(far)) and accepted <= set(readings(near)),
               RESEND_SPAN_SECONDS * 2 + 2)
    report = r1.call("report")["reliable"]
    got_far, got_near = set(readings(far)), set(readings(near))
    print(f"{len(accepted)} logged, {len(got_near)} at near, {len(got_far)} at far, given up "
          f"{report['end_to_end_given_up']}")
    # Readings logged before discovery showed the sinks may go only where the hop-by-hop
    # sides took them; once both are known (a second in), each reaches both.
    late = {n for n in accepted if n >= RATE}
    assert late <= got_near
    assert late <= got_far, (sorted(late - got_far)[:10], report)
