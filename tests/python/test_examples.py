"""The Python programs in examples/ run as the README shows them."""
import importlib.util
import pathlib
import random
import subprocess
import sys
import time

import vrelmox

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_first_packet():
    result = subprocess.run([sys.executable, str(EXAMPLES / "first_packet.py")],
                            capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout == "ground got 21.5 C from sensor\n"


def test_readme_shows_the_first_programs():
    readme = (EXAMPLES.parent / "README.md").read_text()
    for program in (EXAMPLES / "first_packet.py", EXAMPLES / "c" / "first_packet.c"):
        assert program.read_text() in readme, program.name


def load_example(name):
    module_source = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(module_source)
    module_source.loader.exec_module(module)
    return module


def test_udp_sides_carry_a_packet_larger_than_a_datagram(schema):
    """The UDP example's sides cut frames to what one datagram carries: a packet of 100,000 bytes
    (more than the 65,507 a UDP datagram holds) crosses whole, in frames of at most the
    example's frame limit."""
    udp = load_example("udp_network")
    sink = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[sink])  # Dynamic
    got = []
    # A packet this large takes more than the default budget of 102,400 bytes to send and to
    # put together again.
    ground = vrelmox.Router(hostname="udp-ground", handlers=[(sink, got.append, None)],
                            max_queue_budget=1 << 20)
    sensor = vrelmox.Router(hostname="udp-sensor", max_queue_budget=1 << 20)
    ground_side, sensor_side = udp.UdpSide(), udp.UdpSide()
    ground_side.peer = ("127.0.0.1", sensor_side.port)
    sensor_side.peer = ("127.0.0.1", ground_side.port)
    sizes = []
    transmit = sensor_side.transmit
    sensor_side.transmit = lambda frame: (sizes.append(len(frame)), transmit(frame))
    ground_side.side_id = udp.add_udp_side(ground, "sensor", ground_side)
    sensor_side.side_id = udp.add_udp_side(sensor, "ground", sensor_side)
    payload = random.Random(7).randbytes(100_000)  # incompressible: it stays 100,000 bytes
    sensor.log_bytes(ty, payload)
    for _ in range(200):
        for side, node in ((ground_side, ground), (sensor_side, sensor)):
            for frame in side.receive():
                node.receive_packed_from_side(side.side_id, frame)
            node.periodic(0)
        if got:
            break
        time.sleep(0.005)
    assert [p.payload for p in got] == [payload]
    assert max(sizes) <= udp.UDP_FRAME_BYTES
