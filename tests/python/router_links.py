"""Small networks of Routers and Relays: nodes that keep what their handlers receive, and
in-process links that carry each side's frames (or packets) to the peer's side."""
import faulthandler
import sys
import threading

import pytest

import vrelmox


@pytest.fixture
def unraisable(monkeypatch):
    """The exceptions that reached sys.unraisablehook during the test: those of a callable's
    retries after the first, which the driving method keeps as its error's cause."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


def run_with_timeout(*targets, timeout=10.0):
    """Runs each callable on its own thread; fails when one has not finished in time (a hang)
    and re-raises the first exception a thread raised. Returns the threads' results."""
    results = [None] * len(targets)
    errors = []

    def runner(i, target):
        try:
            results[i] = target()
        except BaseException as error:  # noqa: BLE001 - handed to the test thread
            errors.append(error)

    threads = [threading.Thread(target=runner, args=(i, t), daemon=True)
               for i, t in enumerate(targets)]
    # A thread that hangs while holding the interpreter lock would stop the joins as well: the
    # watchdog then prints every thread's stack and ends the process.
    faulthandler.dump_traceback_later(timeout * 2, exit=True)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert not any(t.is_alive() for t in threads), "hung: a thread did not finish in time"
    if errors:
        raise errors[0]
    return results


class Node:
    """One Router whose handlers record the packets (and packed bytes) they receive."""

    def __init__(self, name, endpoints=(), packed_endpoints=(), handlers=(), **options):
        self.name = name
        self.packets = []
        self.packed = []
        handlers = list(handlers)
        handlers += [(ep, self.packets.append, None) for ep in endpoints]
        handlers += [(ep, None, self.packed.append) for ep in packed_endpoints]
        self.router = vrelmox.Router(hostname=name, handlers=handlers, **options)

    def received(self, ty):
        """The packets of one data type this node's packet handlers got, in order."""
        return [p for p in self.packets if p.ty == ty]


def link(a, b, kind="packed", queued=False):
    """Connects two nodes with one side each; returns (a's side id, b's side id).

    Packed sides carry frames as bytes, packet sides carry Packet objects. With `queued` the
    receiving node only queues what arrives; its queue processing handles it later."""
    sides = {}

    def deliver(target, side_key):
        router = target.router
        if kind == "packed":
            receive = (router.receive_packed_queue_from_side if queued
                       else router.receive_packed_from_side)
        else:
            receive = (router.receive_packet_queue_from_side if queued
                       else router.receive_packet_from_side)
        return lambda item: receive(sides[side_key], item)

    add_a = a.router.add_side_packed if kind == "packed" else a.router.add_side_packet
    add_b = b.router.add_side_packed if kind == "packed" else b.router.add_side_packet
    sides["a"] = add_a(f"{a.name}->{b.name}", deliver(b, "b"))
    sides["b"] = add_b(f"{b.name}->{a.name}", deliver(a, "a"))
    return sides["a"], sides["b"]


def link_relay(node, relay, kind="packed", relay_tx=None, reliable=False):
    """Connects a Router node and a Relay with one side each; returns (the node's side id, the
    Relay's side id). The Relay queues what arrives; its processing sends it on. `relay_tx`, when
    given, wraps the Relay's side transmit: relay_tx(deliver) is the callable the side gets.
    `reliable` turns hop-by-hop reliability on for both sides."""
    sides = {}
    router = node.router
    if kind == "packed":
        to_relay = lambda frame: relay.rx_packed_from_side(sides["relay"], frame)
        to_node = lambda frame: router.receive_packed_from_side(sides["node"], frame)
        sides["node"] = router.add_side_packed(f"{node.name}->relay", to_relay, reliable)
        add = relay.add_side_packed
    else:
        to_relay = lambda packet: relay.rx_packet_from_side(sides["relay"], packet)
        to_node = lambda packet: router.receive_packet_from_side(sides["node"], packet)
        sides["node"] = router.add_side_packet(f"{node.name}->relay", to_relay, reliable)
        add = relay.add_side_packet
    sides["relay"] = add(f"relay->{node.name}", relay_tx(to_node) if relay_tx else to_node,
                         reliable)
    return sides["node"], sides["relay"]


def settle(*nodes, rounds=5):
    """Processes every node's queues a few times, so queued work crosses the links. A node is a
    Node or a Relay."""
    for _ in range(rounds):
        for node in nodes:
            if isinstance(node, vrelmox.Relay):
                node.process_all_queues()
            else:
                node.router.process_all_queues()
