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


def test_udp_example_a_node_started_after_its_neighbours_learns_them_within_a_second():
    """The UDP example's nodes, wired as its roles wire them (sides framed with header templates
    and 1,200-byte frames) but driven in this process on one clock the test moves on: the relay
    runs from 0 ms, the ground station from 10 ms and the sensor from 600 ms. The relay's side
    toward the sensor sends its first frames before anyone listens; the sensor still knows every
    node within about a second of its start, as on sides that send each packet whole."""
    udp = load_example("udp_network")
    clock = {"ms": 0}
    now = lambda: clock["ms"]  # noqa: E731
    everyone = ["ground", "relay", "sensor"]

    relay = vrelmox.Relay(now_ms=now)
    relay.set_sender_id("relay")
    relay_sides = {"sensor": udp.UdpSide(), "ground": udp.UdpSide()}
    for name, side in relay_sides.items():
        side.side_id = udp.add_udp_side(relay, name, side)
    nodes = [(relay, list(relay_sides.values()), relay.rx_packed_from_side)]

    def start(name):
        side = udp.UdpSide(("127.0.0.1", relay_sides[name].port))
        router = vrelmox.Router(hostname=name, now_ms=now)
        side.side_id = udp.add_udp_side(router, "relay", side)
        nodes.append((router, [side], router.receive_packed_from_side))
        return router

    def tick():
        """Every node takes what reached its sockets and runs, until no datagram is left."""
        moved = True
        while moved:
            moved = False
            for node, sides, receive in nodes:
                for side in sides:
                    for frame in side.receive():
                        side.hand_over(receive, frame)
                        moved = True
                node.periodic(0)

    ground = sensor = None
    knew = None
    while clock["ms"] <= 600 + 5000 and knew is None:
        if clock["ms"] == 10:
            ground = start("ground")
        if clock["ms"] == 600:
            sensor = start("sensor")
        tick()
        if sensor is not None and udp.known_names(sensor) == everyone and \
                udp.known_names(ground) == everyone:
            knew = clock["ms"] - 600
        clock["ms"] += 5
    assert knew is not None and knew <= 1000, knew
    assert all(side.refused == 0 for _, sides, _ in nodes for side in sides)
