"""Deployments met over time, one node per OS process (UDP on 127.0.0.1:
tests/python/process_node.py), every process disturbing 10 % of the frames it sends (lost,
corrupted, duplicated, reordered), the settings advised for lossy paths, a board logging 50
readings a second throughout:

- a chain board - Relay - Router - ground on framed sides (48-byte frames) with hop-by-hop
  reliability, whose board's process is killed and started again on its port, then the Relay's,
  then the board's again: the ground never takes a reading twice, and every reading of the board's
  last life arrives or is counted given up;
- a star of a board, the ground and two idle Routers on a Relay, framed sides without hop-by-hop
  reliability: the Relay's process killed and started again on its ports forwards again within
  the resend span, so that nothing the board logs meanwhile is lost;
- a chain board - Relay - ground whose ground process starts 2 s after the board began to log
  (its neighbour sends before it exists), on a host clock counting from the process's start, and
  is then killed and started again twice: each life of the ground takes each reading at most once,
  and what the board logged from a second after each life began arrives or is counted given up;
- a chain board - Relay - Router - ground on framed sides with hop-by-hop reliability, 300 readings
  a second: each arrives once or is counted given up;
- a Relay with hop-by-hop sides beside a neighbour process that is gone (its port answers
  nothing): it resends each frame on that side until its attempts run out and counts each one
  given up; once the host removes the side it sends about as much as beside a live neighbour."""
import socket
import time

import pytest

from process_node import connect, link, peer_ports, wait_until

RATE = 50
LIFE = 1_000_000  # each life of the board numbers its readings from its index times this
IMPAIRMENT = {"loss": 0.10, "duplicate": 0.10, "reorder": 0.10, "corrupt": 0.10}
RESEND_SPAN_SECONDS = 8.2  # 41 attempts 200 ms apart (the advised settings)
SETTLE_SECONDS = 30


def settings(reliable, seed):
    return {"reliable": reliable, "max_frame_bytes": 48, "advised": True,
            "impairment": IMPAIRMENT, "seed": seed}


def readings(node):
    return node.call("report")["readings"]


def start_board(spawn, relay_port, life, options, ports=None):
    board = spawn("router", "board", 1, serves=False, ports=ports, **options)
    board.call("connect", peers=[relay_port],
               schedule={"first": life * LIFE, "count": LIFE, "rate": RATE})
    return board


def no_failures(nodes):
    for node in nodes:
        report = node.call("report")
        failures = {**report["rx_failures"], **report["periodic_failures"]}
        # A frame the impairment corrupted is refused by the call that reads it.
        assert all("Unpack" in error for error in failures), (node.name, failures)


def test_a_chain_whose_board_relay_and_board_again_restart_takes_each_reading_once(spawn):
    options = settings(True, 7100)
    relay = spawn("relay", "relay", 2, **options)
    router = spawn("router", "router", 2, serves=False, **options)
    ground = spawn("router", "ground", 1, **options)
    link(relay, 1, router, 0)
    link(router, 1, ground, 0)
    board = spawn("router", "board", 1, serves=False, **options)
    link(board, 0, relay, 0)
    connect([relay, router, ground])
    board.call("connect", peers=peer_ports(board),
               schedule={"first": 0, "count": LIFE, "rate": RATE})
    assert wait_until(lambda: len(readings(ground)) >= RATE, SETTLE_SECONDS)

    def restart_board(life):
        ports = board.ports
        board.kill()
        restarted = start_board(spawn, relay.ports[0], life, options, ports=ports)
        assert wait_until(lambda: any(n >= life * LIFE for n in readings(ground)),
                          SETTLE_SECONDS), ground.call("report")["reliable"]
        return restarted

    board = restart_board(1)
    ports = relay.ports
    relay.kill()
    before = len(readings(ground))
    relay = spawn("relay", "relay", 2, ports=ports, **options)
    relay.call("connect", peers=[board.ports[0], router.ports[0]])
    assert wait_until(lambda: len(readings(ground)) > before + RATE, SETTLE_SECONDS)
    board = restart_board(2)

    # The last life's readings logged so far arrive or are counted given up.
    accepted = set(board.call("report")["accepted"])
    wait_until(lambda: accepted <= set(readings(ground)), RESEND_SPAN_SECONDS + 2)
    got = readings(ground)
    report = board.call("report")["reliable"]
    missing = sorted(accepted - set(got))
    assert len(got) == len(set(got)), "a reading arrived twice"
    assert len(missing) <= report["end_to_end_given_up"] + report["reliable_frames_given_up"], \
        (missing[:10], report)
    no_failures([relay, router, ground, board])


def test_a_relay_restarted_in_a_lossy_framed_star_forwards_within_the_resend_span(spawn):
    options = settings(False, 7200)
    hub = spawn("relay", "hub", 4, **options)
    board = spawn("router", "board", 1, serves=False, **options)
    ground = spawn("router", "ground", 1, **options)
    idle = [spawn("router", f"idle{i}", 1, serves=False, **options) for i in (1, 2)]
    routers = [board, ground] + idle
    for side, router in enumerate(routers):
        link(router, 0, hub, side)
    connect([hub, ground] + idle)
    board.call("connect", peers=peer_ports(board),
               schedule={"first": 0, "count": LIFE, "rate": RATE})
    assert wait_until(lambda: len(readings(ground)) >= 2 * RATE, SETTLE_SECONDS)
    # Given the time to name the ground, the board tracks each reading to it; a topology packet
    # of several chunks crosses two such links whole seldom, and one that has not yet leaves the
    # board resending each reading until the ground acknowledges it, which holds the test too.
    wait_until(lambda: "ground" in board.call("names")["names"], SETTLE_SECONDS)

    for turn in range(2):
        ports = hub.ports
        hub.kill()
        killed_at = len(board.call("report")["accepted"])
        time.sleep(0.3)
        restarted = time.monotonic()
        hub = spawn("relay", "hub", 4, ports=ports, **options)
        hub.call("connect", peers=[router.ports[0] for router in routers])
        assert wait_until(lambda: any(n > killed_at for n in readings(ground)), SETTLE_SECONDS)
        resumed = time.monotonic() - restarted
        # Everything logged until 2 s after the restart, given the resend span to land.
        time.sleep(2)
        accepted = board.call("report")["accepted"]
        logged = set(accepted)
        # What the board logged from the hub's end on must all arrive; what it logged before (at
        # the star's own start, say) arrives or is counted.
        around_restart = set(accepted[killed_at:])
        wait_until(lambda: logged <= set(readings(ground)), RESEND_SPAN_SECONDS + 2)
        got = readings(ground)
        report = board.call("report")
        missing = sorted(logged - set(got))
        hub_queues = hub.call("report")["queues"]
        print(f"restart {turn + 1}: resumed {resumed:.1f} s after it; {len(missing)} of "
              f"{len(logged)} missing {missing[:10]}; board gave up {report['given_up']}; hub: "
              f"without target {hub_queues['received_packets_without_target']}")
        assert len(got) == len(set(got)), "a reading arrived twice"
        assert len(missing) <= report["given_up"], (missing[:10], report["reliable"])
        lost = sorted(around_restart - set(got))
        assert not lost, (turn, resumed, lost[:10], report["given_up"], hub_queues)
    no_failures([hub, board, ground] + idle)


def test_a_late_ground_on_a_clock_from_zero_restarting_takes_each_reading_once_a_life(spawn):
    options = settings(True, 7300)
    free = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    free.bind(("127.0.0.1", 0))
    ground_port = free.getsockname()[1]
    free.close()
    board = spawn("router", "board", 1, serves=False, **options)
    relay = spawn("relay", "relay", 2, **options)
    link(board, 0, relay, 0)
    relay.peers[1] = ground_port
    relay.call("connect", peers=peer_ports(relay))
    board.call("connect", peers=peer_ports(board),
               schedule={"first": 0, "count": LIFE, "rate": RATE})
    time.sleep(2)  # the board logs, the Relay passes its readings to a port nobody holds
    delivered = set()
    ground = None
    for life in range(3):
        if ground is not None:
            # Its side gone, the ground takes in nothing more: what it holds is what it got.
            ground.call("remove_side", index=0)
            delivered |= set(readings(ground))
            ground.kill()
        ground = spawn("router", "ground", 1, ports=[ground_port], clock_from_zero=True,
                       **options)
        ground.call("connect", peers=[relay.ports[1]])
        time.sleep(1)
        owed = len(board.call("report")["accepted"])  # logged by a second into this life
        time.sleep(3)
        # A reading the board still resends is owed, not missing: it lands, or is counted given
        # up, within the resend span.
        wait_until(lambda: set(range(owed)) <= set(readings(ground)) | delivered,
                   RESEND_SPAN_SECONDS)
        got = readings(ground)
        report = board.call("report")["reliable"]
        missing = sorted(set(range(owed)) - set(got) - delivered)
        print(f"ground life {life}: {len(got)} readings, {len(got) - len(set(got))} twice, "
              f"{len(missing)} of the first {owed} missing {missing[:10]}; board gave up "
              f"{report['end_to_end_given_up']}")
        assert len(got) == len(set(got)), (life, "a reading arrived twice in one life")
        assert len(missing) <= report["end_to_end_given_up"] + \
            report["reliable_frames_given_up"], (life, missing[:10], report)
    no_failures([board, relay, ground])


def test_a_lossy_framed_chain_at_300_readings_a_second_loses_nothing_uncounted(spawn):
    options = settings(True, 7400)
    board = spawn("router", "board", 1, serves=False, **options)
    relay = spawn("relay", "relay", 2, **options)
    router = spawn("router", "router", 2, serves=False, **options)
    ground = spawn("router", "ground", 1, **options)
    link(board, 0, relay, 0)
    link(relay, 1, router, 0)
    link(router, 1, ground, 0)
    connect([relay, router, ground])
    count = 1500
    board.call("connect", peers=peer_ports(board), schedule={"count": count, "rate": 300})

    def settled():
        report = board.call("report")
        return report["logged"] == count and report["pending"] == 0

    assert wait_until(settled, SETTLE_SECONDS, step=0.25)
    accepted = set(board.call("report")["accepted"])
    wait_until(lambda: accepted <= set(readings(ground)), 2)
    got = readings(ground)
    reliable = board.call("report")["reliable"]
    missing = sorted(accepted - set(got))
    print(f"300/s: {len(accepted)} accepted, {len(got)} arrived, {len(missing)} missing; board "
          f"gave up {reliable['end_to_end_given_up']}")
    assert len(got) == len(set(got)), "a reading arrived twice"
    assert len(missing) <= reliable["end_to_end_given_up"] + reliable["reliable_frames_given_up"]
    assert ground.call("report")["reliable"]["delivered_ids_forgotten"] == 0
    no_failures([board, relay, router, ground])


def test_a_relay_beside_a_gone_neighbour_counts_what_it_resends_and_quietens_once_the_side_goes(spawn):
    options = {"reliable": True, "max_frame_bytes": 48, "advised": True}
    relays = {}
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # bound, never read: a gone node
    silent.bind(("127.0.0.1", 0))
    for gone in (False, True):
        relay = spawn("relay", f"relay{int(gone)}", 2, **options)
        ground = spawn("router", f"ground{int(gone)}", 1, **options)
        link(relay, 0, ground, 0)
        if gone:
            relay.peers[1] = silent.getsockname()[1]
        else:
            other = spawn("router", "other", 1, **options)
            link(relay, 1, other, 0)
            other.call("connect", peers=peer_ports(other))
        connect([relay, ground])
        relays[gone] = relay
    def rates(seconds):
        first = {gone: relay.call("report")["tx_frames"] for gone, relay in relays.items()}
        time.sleep(seconds)
        return {gone: (relay.call("report")["tx_frames"] - first[gone]) / seconds
                for gone, relay in relays.items()}

    time.sleep(10)  # discovery settles; frames to the gone node are given up meanwhile
    beside = rates(5)
    given_up = relays[True].call("report")["reliable"]["reliable_frames_given_up"]
    # Each frame on the gone neighbour's side is sent 41 times, then counted given up.
    assert given_up > 0
    assert relays[False].call("report")["reliable"]["reliable_frames_given_up"] == 0
    relays[True].call("remove_side", index=1)  # what the README advises once it is known gone
    time.sleep(2)
    removed = rates(5)
    silent.close()
    print(f"idle frames a second: beside a live neighbour {beside[False]:.1f}, beside a gone "
          f"one {beside[True]:.1f} ({given_up} frames given up); once its side is removed "
          f"{removed[True]:.1f} (live {removed[False]:.1f})")
    assert removed[True] <= 2 * removed[False] + 5, removed
