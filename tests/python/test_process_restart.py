"""Nodes that restart, one node per process (UDP on 127.0.0.1: tests/python/process_node.py).
Ground, a Relay, a board and two idle Routers on the Relay's sides, template sides of
1,200-byte frames with hop-by-hop reliability, the advised settings; the board logs 50 readings
a second. The board's process is killed and started again on its ports, then the Relay's: the
readings of the board's new life reach the ground, resume within the resend span after the
Relay's restart and keep coming, and no process fails a call."""
import time

from process_node import connect, link, wait_until

RATE = 50
SETTLE_SECONDS = 60  # generous: the machine may be loaded
RESEND_SPAN_SECONDS = 8.2  # 41 attempts 200 ms apart (the advised settings)
SETTINGS = {"reliable": True, "max_frame_bytes": 1200, "advised": True}


def readings(node):
    return node.call("report")["readings"]


def test_the_network_carries_on_after_the_board_and_then_the_relay_restart(spawn):
    relay = spawn("relay", "relay", 4, **SETTINGS)
    ground = spawn("router", "ground", 1, **SETTINGS)
    board = spawn("router", "board", 1, serves=False, **SETTINGS)
    idle = [spawn("router", f"idle{i}", 1, serves=False, **SETTINGS) for i in (1, 2)]
    routers = [ground, board] + idle
    for side, router in enumerate(routers):
        link(relay, side, router, 0)
    connect([relay, ground, idle[0], idle[1]])
    board.call("connect", peers=[relay.ports[1]],
               schedule={"first": 0, "count": 1_000_000, "rate": RATE})
    assert wait_until(lambda: len(readings(ground)) >= RATE, SETTLE_SECONDS)

    # The board's process dies and starts again on its port; its new life numbers from 1e6.
    board_ports = board.ports
    board.kill()
    board = spawn("router", "board", 1, serves=False, ports=board_ports, **SETTINGS)
    board.call("connect", peers=[relay.ports[1]],
               schedule={"first": 1_000_000, "count": 1_000_000, "rate": RATE})
    assert wait_until(lambda: any(n >= 1_000_000 for n in readings(ground)), SETTLE_SECONDS), \
        ground.call("report")["reliable"]

    # Then the Relay's process dies and starts again on its ports.
    relay_ports = relay.ports
    relay.kill()
    got_before = len(readings(ground))
    restarted = time.monotonic()
    relay = spawn("relay", "relay", 4, ports=relay_ports, **SETTINGS)
    relay.call("connect", peers=[router.ports[0] for router in routers])
    assert wait_until(lambda: len(readings(ground)) > got_before, SETTLE_SECONDS)
    resumed = time.monotonic() - restarted
    print(f"deliveries resumed {resumed:.1f} s after the Relay's restart")
    assert resumed < RESEND_SPAN_SECONDS + 4, resumed  # the process's own start takes a moment

    # They stay: readings keep coming, about the board's rate, for the next 15 s.
    for _ in range(3):
        count = len(readings(ground))
        time.sleep(5)
        assert len(readings(ground)) - count >= RATE, (count, ground.call("report")["reliable"])
    got = readings(ground)
    assert len(got) == len(set(got)), "a reading arrived twice"
    for node in [relay, ground, board] + idle:
        report = node.call("report")
        assert (report["rx_failures"], report["periodic_failures"]) == ({}, {}), \
            (node.name, report["rx_failures"], report["periodic_failures"])
