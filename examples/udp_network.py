"""One node per process, joined by UDP on this machine: how a real deployment is wired.

    sensor (Router) --UDP--> relay (Relay) --UDP--> ground (Router)

Run without arguments, the script starts the three nodes as processes of their own (the same
script with a role) and prints what they say. Each process loads the same schema, opens its UDP
sockets, hands every datagram it receives to its node and calls the node's `periodic` from its
own loop; each side's transmit callable sends one frame as one datagram. A datagram the node
refuses (anything that is no frame of a node, or a damaged one) is dropped and the loop goes on:
whatever arrives on a socket, no node's loop ends for it. The nodes find each
other by discovery: the relay passes the Routers' announcements on, so the sensor and the ground
station learn each other's names through it. The sensor then logs numbered readings of a reliable
type, which the ground station receives exactly once each (they are kept until the ground station
acknowledges them end to end, and sent again when it does not), and sends the ground station one
peer-to-peer datagram by its name. Last, the sensor announces that it leaves, and the others
forget it at once instead of 30 s later: a datagram the ground station then sends to it is
refused, its name being unknown.

    python examples/udp_network.py [--readings N]
"""
import argparse
import json
import select
import socket
import struct
import subprocess
import sys
import time

import vrelmox

# Every node of a network loads the same schema: the ids of its endpoints and types must agree.
SCHEMA = json.dumps({
    "endpoints": [{"name": "GROUND_STATION", "description": "Operator console"}],
    "types": [{
        "name": "READING",
        "description": "A numbered sensor reading",
        "class": "Data",
        "element": {"kind": "Static", "data_type": "UInt32", "count": 2},
        "endpoints": ["GROUND_STATION"],
        "reliable_mode": "Ordered",
    }],
}).encode()
LOCALHOST = "127.0.0.1"
# A UDP side's frames must each fit one datagram: a packet larger than this is cut into chunk
# frames. 1,200 bytes cross any IPv4 or IPv6 path without being fragmented on the way.
UDP_FRAME_BYTES = 1200
GREETING_PORT = 9  # the ground station's peer-to-peer port for the sensor's greeting
TICK_SECONDS = 0.005
GIVE_UP_SECONDS = 20.0


def log(name, text):
    print(f"{name}: {text}", flush=True)


def known_names(node):
    return sorted(board["sender_id"] for board in node.export_topology()["routers"])


class UdpSide:
    """One side of a node on one UDP socket. A Router's side sends to the relay's address; a
    relay's side answers the first address its node took a datagram from."""

    def __init__(self, peer=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((LOCALHOST, 0))
        self.socket.setblocking(False)
        self.peer = peer
        self.side_id = None
        self.sender = None  # the address the last datagram came from
        self.refused = 0  # datagrams the node refused

    @property
    def port(self):
        return self.socket.getsockname()[1]

    def transmit(self, frame):
        if self.peer is not None:
            self.socket.sendto(bytes(frame), self.peer)

    def receive(self):
        """The datagrams waiting on the socket; `sender` is the address the last one came from."""
        while True:
            try:
                frame, self.sender = self.socket.recvfrom(65536)
            except BlockingIOError:
                return
            yield frame

    def hand_over(self, receive, frame):
        """Hands the datagram just received to the node (`receive`). A datagram the node refuses
        is dropped and counted: it is no frame of a node of this network, or a damaged one."""
        try:
            receive(self.side_id, frame)
        except RuntimeError:
            self.refused += 1
            return
        if self.peer is None:
            self.peer = self.sender


def add_udp_side(node, name, side):
    """A side of the node (Router or Relay) whose frames are sent as datagrams on `side`: framed
    with header templates and cut to UDP_FRAME_BYTES."""
    return node.add_side_packed_profile(name, side.transmit, profile="template",
                                        max_frame_bytes=UDP_FRAME_BYTES)


def run(node, sides, receive, step):
    """The node's loop: datagrams to the node, `periodic` at every turn, then `step()` (the role's
    own work) until it returns False."""
    deadline = time.monotonic() + GIVE_UP_SECONDS
    while time.monotonic() < deadline:
        select.select([side.socket for side in sides], [], [], TICK_SECONDS)
        for side in sides:
            for frame in side.receive():
                side.hand_over(receive, frame)
        node.periodic(0)
        if not step():
            return
    log("timeout", "gave up")
    sys.exit(1)


def relay_role():
    relay = vrelmox.Relay()
    relay.set_sender_id("relay")
    sides = [UdpSide(), UdpSide()]
    for side, name in zip(sides, ("sensor", "ground")):
        side.side_id = add_udp_side(relay, name, side)
    print(json.dumps([side.port for side in sides]), flush=True)  # for the launcher
    state = {"known": False}

    def step():
        names = known_names(relay)
        if not state["known"] and names == ["ground", "relay", "sensor"]:
            state["known"] = True
            log("relay", "knows " + ", ".join(names))
        # It stays until the Routers have both gone.
        if state["known"] and names == ["relay"]:
            log("relay", "both Routers left")
            return False
        return True

    run(relay, sides, relay.rx_packed_from_side, step)


def sensor_role(relay_port, readings):
    side = UdpSide((LOCALHOST, relay_port))
    sensor = vrelmox.Router(hostname="sensor")
    side.side_id = add_udp_side(sensor, "relay", side)
    reading = vrelmox.data_type_info_by_name("READING")["id"]
    state = {"sent": 0}

    def step():
        # The topology names a node as soon as a board of it is heard; a datagram by name waits
        # until its own address packet filed it (resolve_hostname).
        if known_names(sensor) != ["ground", "relay", "sensor"] or \
                sensor.resolve_hostname("ground") is None:
            return True
        if state["sent"] == 0:
            log("sensor", "knows " + ", ".join(known_names(sensor)))
            # A datagram to a node by its name, kept until the ground station acknowledges it.
            sensor.send_p2p_to_hostname("ground", GREETING_PORT, GREETING_PORT, b"hello")
        if state["sent"] < readings:
            sensor.log(reading, struct.pack("<2I", state["sent"], 1000 + state["sent"]), 4,
                       vrelmox.ElemKind.UNSIGNED)
            state["sent"] += 1
            return True
        # Every reading acknowledged by the ground station: the sensor leaves.
        if sensor.export_runtime_stats()["reliable"]["end_to_end_pending_count"] == 0:
            sensor.announce_leave()
            log("sensor", f"sent {readings} readings and a greeting, all acknowledged; leaving")
            return False
        return True

    run(sensor, [side], sensor.receive_packed_from_side, step)


def ground_role(relay_port, readings):
    side = UdpSide((LOCALHOST, relay_port))
    got = []
    greetings = []
    reading = vrelmox.data_type_info_by_name("READING")["id"]
    console = vrelmox.endpoint_info_by_name("GROUND_STATION")["id"]

    def on_reading(packet):
        if packet.ty == reading:
            got.append(packet.data_as_u32()[0])

    ground = vrelmox.Router(hostname="ground", handlers=[(console, on_reading, None)])
    side.side_id = add_udp_side(ground, "relay", side)
    ground.bind_p2p_port(GREETING_PORT,
                         lambda metadata, payload: greetings.append(
                             (metadata["source_hostname"], payload)))
    state = {"known": False}

    def step():
        names = known_names(ground)
        if not state["known"]:
            state["known"] = names == ["ground", "relay", "sensor"]
            if state["known"]:
                log("ground", "knows " + ", ".join(names))
            return True
        if "sensor" in names:
            return True
        once = sorted(got) == list(range(readings))
        log("ground", f"got {len(got)} readings: " +
            ("each once" if once else f"not each once: {sorted(got)}"))
        log("ground", f"greetings: {greetings}")
        try:
            ground.send_p2p_to_hostname("sensor", GREETING_PORT, GREETING_PORT, b"bye")
            log("ground", "a datagram to the sensor that left was taken")
        except RuntimeError as refused:
            log("ground", f"a datagram to the sensor that left: {refused}")
        log("ground", "the sensor left; leaving too")
        ground.announce_leave()
        return False

    run(ground, [side], ground.receive_packed_from_side, step)


def launch(readings):
    """Starts the relay, then the two Routers with the relay's ports, and prints their lines."""
    script = [sys.executable, __file__]
    relay = subprocess.Popen(script + ["relay"], stdout=subprocess.PIPE, text=True)
    sensor_port, ground_port = json.loads(relay.stdout.readline())
    nodes = [relay]
    for role, port in (("ground", ground_port), ("sensor", sensor_port)):
        nodes.append(subprocess.Popen(script + [role, str(port), "--readings", str(readings)],
                                      stdout=subprocess.PIPE, text=True))
    failed = False
    for node in nodes:
        for line in node.stdout:
            print(line, end="", flush=True)
        failed |= node.wait() != 0
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("role", nargs="?", choices=("relay", "sensor", "ground"))
    parser.add_argument("relay_port", nargs="?", type=int)
    parser.add_argument("--readings", type=int, default=20)
    args = parser.parse_args()
    vrelmox.register_schema_json_bytes(SCHEMA)
    if args.role is None:
        sys.exit(launch(args.readings))
    if args.role == "relay":
        relay_role()
    elif args.role == "sensor":
        sensor_role(args.relay_port, args.readings)
    else:
        ground_role(args.relay_port, args.readings)


if __name__ == "__main__":
    main()
