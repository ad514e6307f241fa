"""Two processes of one name behind a Relay settle as two Routers of one name in one process do.

A Router named A and a Router named C run in processes of their own behind a Relay (a third
process), joined by UDP on 127.0.0.1. Once they know each other, a second process starts a Router
also named C on the Relay's third side. In a process a node knows the others only by what they
send, and every process numbers its Routers from the same start, so the two Cs must still be told
apart: the younger takes the name followed by a hyphen and its owner hash in hexadecimal, the
older keeps "C", and every node then knows both under those names.

Run as a script with a role, this file is one of the processes."""
import json
import pathlib
import select
import socket
import subprocess
import sys
import time

LOCALHOST = "127.0.0.1"
TICK_SECONDS = 0.005
GIVE_UP_SECONDS = 25.0
STEADY_SECONDS = 1.0  # how long a node's view must stay settled before it says so


def names_of(node):
    return sorted(board["sender_id"] for board in node.export_topology()["routers"])


class UdpSide:
    def __init__(self, peer=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((LOCALHOST, 0))
        self.socket.setblocking(False)
        self.peer = peer
        self.side_id = None

    @property
    def port(self):
        return self.socket.getsockname()[1]

    def transmit(self, frame):
        if self.peer is not None:
            self.socket.sendto(bytes(frame), self.peer)

    def receive(self):
        while True:
            try:
                frame, sender = self.socket.recvfrom(65536)
            except BlockingIOError:
                return
            self.peer = sender
            yield frame


def run(node, sides, receive, step, give_up=GIVE_UP_SECONDS):
    """Drives the node until step() returns False or the time runs out; True when it stopped."""
    deadline = time.monotonic() + give_up
    while time.monotonic() < deadline:
        select.select([side.socket for side in sides], [], [], TICK_SECONDS)
        for side in sides:
            for frame in side.receive():
                receive(side.side_id, frame)
        node.periodic(0)
        if not step():
            return True
    return False


def report(**fields):
    print(json.dumps(fields), flush=True)


def relay_role():
    import vrelmox
    relay = vrelmox.Relay()
    relay.set_sender_id("relay")
    sides = [UdpSide() for _ in range(3)]
    for side, name in zip(sides, ("a", "c", "second")):
        side.side_id = relay.add_side_packed(name, side.transmit)
    report(ports=[side.port for side in sides])
    # Runs until the launcher ends it (or gives up).
    run(relay, sides, relay.rx_packed_from_side, lambda: True, give_up=2 * GIVE_UP_SECONDS)


def router_role(name, relay_port, want):
    """A Router named `name` that reports once it knows `want` Routers (itself included) and its
    view has stayed the same for a while, or what it knows when it gives up."""
    import vrelmox
    side = UdpSide((LOCALHOST, relay_port))
    router = vrelmox.Router(hostname=name)
    side.side_id = router.add_side_packed("relay", side.transmit)
    steady = {"view": None, "since": 0.0, "met": False}

    def view():
        names = [n for n in names_of(router) if n != "relay"]
        resolved = {n: (router.resolve_hostname(n) or {}).get("owner_hash") for n in names}
        return names, resolved

    def step():
        current = view()
        now = time.monotonic()
        if not steady["met"] and len(current[0]) >= 2:
            steady["met"] = True
            report(met=current[0])
        if current != steady["view"]:
            steady["view"], steady["since"] = current, now
            return True
        names, resolved = current
        return not (len(names) == want and all(v is not None for v in resolved.values()) and
                    now - steady["since"] >= STEADY_SECONDS)

    settled = run(router, [side], router.receive_packed_from_side, step)
    names, resolved = view()
    own = router.resolve_hostname(router.sender_id) or {}
    report(started_as=name, name=router.sender_id, owner_hash=own.get("owner_hash"),
           settled=settled, names=names, owner_hashes=resolved)
    # Stays a little so that the others settle on what it says too.
    run(router, [side], router.receive_packed_from_side, lambda: True, give_up=2.0)


def launch_router(name, port, want):
    return subprocess.Popen([sys.executable, __file__, "router", name, str(port), str(want)],
                            stdout=subprocess.PIPE, text=True)


def first_report(process):
    line = process.stdout.readline()
    assert line, "the process ended without a report"
    return json.loads(line)


def test_two_processes_of_one_name_behind_a_relay_settle_as_two_nodes():
    relay = subprocess.Popen([sys.executable, __file__, "relay"], stdout=subprocess.PIPE,
                             text=True)
    routers = []
    try:
        a_port, c_port, second_port = first_report(relay)["ports"]
        routers = [launch_router("A", a_port, 3), launch_router("C", c_port, 3)]
        # A and C know each other before the second C is born.
        for process in routers:
            assert first_report(process).get("met"), "A and C never met"
        routers.append(launch_router("C", second_port, 3))
        assert first_report(routers[2]).get("met"), "the second C never met anyone"
        a, c, second = (first_report(process) for process in routers)
    finally:
        for process in routers:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        relay.terminate()
        relay.wait(timeout=30)

    renamed = f"C-{second['owner_hash']:08x}"
    assert c["name"] == "C", (a, c, second)
    assert second["name"] == renamed, (a, c, second)
    for node in (a, c, second):
        assert node["settled"], (a, c, second)
        assert node["names"] == sorted(["A", "C", renamed]), (a, c, second)
        assert node["owner_hashes"]["C"] == c["owner_hash"], (a, c, second)
        assert node["owner_hashes"][renamed] == second["owner_hash"], (a, c, second)


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay_role()
    else:
        router_role(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
