"""One node per process: the UDP example of examples/ starts a sensor Router, a Relay and a ground
Router as separate processes, each loading the same schema and driven by its own loop, joined by
UDP on 127.0.0.1. In a process a node knows another only by the wire address its packets carry
until discovery names it; the nodes still converge, know each other by name, carry a reliable
type and a peer-to-peer datagram across the Relay exactly once, and act on a leave at once (well
before the 30 s in which a silent node is forgotten): a datagram to the node that left is refused,
its name being unknown."""
import pathlib
import subprocess
import sys
import time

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
