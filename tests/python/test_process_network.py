"""One node per process: the UDP example of examples/ starts a sensor Router, a Relay and a ground
Router as separate processes, each loading the same schema and driven by its own loop, joined by
UDP on 127.0.0.1. In a process a node knows another only by the wire address its packets carry
until discovery names it; the nodes still converge, know each other by name, carry a reliable
type and a peer-to-peer datagram across the Relay exactly once, and act on a leave at once (well
before the 30 s in which a silent node is forgotten): a datagram to the node that left is refused,
its name being unknown."""
import importlib.util
import json
import pathlib
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import pytest

import vrelmox

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "udp_network.py"


def test_nodes_in_separate_processes_converge_deliver_once_and_act_on_a_leave():
    started = time.monotonic()
    result = subprocess.run([sys.executable, str(EXAMPLE), "--readings", "40"],
                            capture_output=True, text=True, timeout=60)
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stdout + result.stderr
    lines = set(result.stdout.splitlines())
    everyone = "knows ground, relay, sensor"
    assert {f"relay: {everyone}", f"sensor: {everyone}", f"ground: {everyone}"} <= lines, \
        result.stdout
    assert "ground: got 40 readings: each once" in lines, result.stdout
    assert "ground: greetings: [('sensor', b'hello')]" in lines, result.stdout
    assert "sensor: sent 40 readings and a greeting, all acknowledged; leaving" in lines, \
        result.stdout
    assert "ground: a datagram to the sensor that left: Telemetry error: BadArg" in lines, \
        result.stdout
    assert "ground: the sensor left; leaving too" in lines, result.stdout
    assert "relay: both Routers left" in lines, result.stdout
    # Each leave acted on at once: the whole run takes a few seconds, not the 30 s of expiry.
    assert elapsed < 15, result.stdout


# ---- datagrams that are no frames of the network -------------------------------------------------

def _example():
    """The UDP example as a module (its roles run only when it is run as a script)."""
    module_source = importlib.util.spec_from_file_location("udp_network_example", EXAMPLE)
    module = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(module)
    return module


def _resealed(body):
    """`body` with a sound CRC-32 trailer: a frame that only fails once it is read further."""
    return body + struct.pack("<I", zlib.crc32(body))


def _garbage(data_type, endpoint):
    """Datagrams no node of the network sent: junk, an empty one, a damaged packet, and packets
    whose trailer is sound but whose header fails to read (cut after the type, an endpoint
    count the bitmap does not match)."""
    rng = random.Random(55)
    packed = vrelmox.make_packet(data_type, "stranger", [endpoint], 0, b"\x01\x02").pack()
    damaged = bytearray(packed)
    damaged[-1] ^= 0x40
    miscounted = bytearray(packed[:-4])
    miscounted[1] += 1
    leb_type = bytes([data_type & 0x7F | 0x80, data_type >> 7]) if data_type > 0x7F else \
        bytes([data_type])
    return [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))) for _ in range(20)] + [
        b"", bytes(damaged), _resealed(b"\x00\x01" + leb_type), _resealed(bytes(miscounted))]


def _spray(port, datagrams, times=1):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for _ in range(times):
            for datagram in datagrams:
                sender.sendto(datagram, ("127.0.0.1", port))


@pytest.mark.parametrize("kind", ["relay", "router"])
def test_a_node_loop_of_the_example_survives_garbage_datagrams(schema, kind):
    # The example's loop for a Relay and for a Router, on a socket that receives nothing but
    # garbage: the loop runs on to its end. What cannot be read is refused by the receive call,
    # or taken in and dropped and counted by the node's processing (a damaged frame on a side
    # without hop-by-hop reliability is dropped quietly, as the link's loss).
    example = _example()
    endpoint = schema.endpoint()
    data_type = schema.data_type("UInt8", endpoints=[endpoint])
    node = vrelmox.Relay() if kind == "relay" else vrelmox.Router(hostname="ground")
    receive = node.rx_packed_from_side if kind == "relay" else node.receive_packed_from_side
    side = example.UdpSide()
    side.side_id = node.add_side_packed("garbage", side.transmit)
    garbage = _garbage(data_type, endpoint)
    _spray(side.port, garbage)
    turns = iter(range(50))
    example.run(node, [side], receive, lambda: next(turns, None) is not None)
    dropped = node.export_runtime_stats()["queues"]["received_packets_dropped"]
    assert 2 <= side.refused + dropped <= len(garbage)


def test_nodes_in_separate_processes_deliver_once_while_garbage_reaches_the_relay(schema):
    # The three processes of the example, with garbage datagrams sent at both of the relay's
    # sockets from the moment it knows both Routers until it ends: the run ends as it does
    # without them, every reading delivered once.
    script = [sys.executable, str(EXAMPLE)]
    relay = subprocess.Popen(script + ["relay"], stdout=subprocess.PIPE, text=True)
    ports = json.loads(relay.stdout.readline())
    routers = [subprocess.Popen(script + [role, str(port), "--readings", "40"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for role, port in (("ground", ports[1]), ("sensor", ports[0]))]
    endpoint = schema.endpoint()
    garbage = _garbage(schema.data_type("UInt8", endpoints=[endpoint]), endpoint)
    relay_lines = []
    spraying = threading.Event()

    def read_relay():
        for line in relay.stdout:
            relay_lines.append(line.rstrip("\n"))
            if line.startswith("relay: knows"):
                spraying.set()

    reader = threading.Thread(target=read_relay)
    reader.start()
    try:
        while relay.poll() is None:
            if spraying.is_set():
                for port in ports:
                    _spray(port, garbage)
            time.sleep(0.01)
        outputs = [router.communicate(timeout=60) for router in routers]
    finally:
        for process in [relay] + routers:
            if process.poll() is None:
                process.kill()
        reader.join()
    assert relay.returncode == 0, (relay_lines, outputs)
    assert spraying.is_set(), relay_lines
    assert "relay: both Routers left" in relay_lines
    for router, (out, err) in zip(routers, outputs):
        assert router.returncode == 0, out + err
    ground_lines = set(outputs[0][0].splitlines())
    assert "ground: got 40 readings: each once" in ground_lines, outputs[0][0]
