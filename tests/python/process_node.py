"""One node in an OS process of its own, driven over its standard input and output, for the tests
that join nodes of separate processes by UDP on 127.0.0.1.

Run as a script (`python process_node.py router NAME SIDES` or `relay NAME SIDES`) it makes the
node, opens one UDP socket per side on 127.0.0.1 (a free port each), prints the ports as one JSON
line and then loops: datagrams to the node, `periodic`, and one command at a time from standard
input (a JSON line), answered by one JSON line. `ProcessNode` is the test's end of it.

Every receive or processing call that fails is counted, never fatal; every frame sent is counted.
A Router serves the READING type (reliable, one UInt32) and peer-to-peer port 7 and records what
they bring."""
import json
import os
import select
import socket
import subprocess
import sys
import time

LOCALHOST = "127.0.0.1"
P2P_PORT = 7
STREAM_PORT = 8
TICK_SECONDS = 0.005
SCHEMA = json.dumps({
    "endpoints": [{"name": "PROCESS_SINK", "description": "Where the readings go"}],
    "types": [{
        "name": "PROCESS_READING",
        "description": "A numbered reading",
        "class": "Data",
        "element": {"kind": "Static", "data_type": "UInt32", "count": 1},
        "endpoints": ["PROCESS_SINK"],
        "reliable_mode": "Ordered",
    }],
}).encode()


def _names(topology):
    return sorted(board["sender_id"] for board in topology["routers"])


class _Worker:
    def __init__(self, kind, name, sides):
        import vrelmox
        self.vrelmox = vrelmox
        vrelmox.register_schema_json_bytes(SCHEMA)
        self.reading = vrelmox.data_type_info_by_name("PROCESS_READING")["id"]
        sink = vrelmox.endpoint_info_by_name("PROCESS_SINK")["id"]
        self.kind = kind
        self.readings = []
        self.datagrams = []
        self.stream_events = []
        self.tx_frames = 0
        self.rx_failures = {}
        self.periodic_failures = {}
        if kind == "relay":
            self.node = vrelmox.Relay()
            self.node.set_sender_id(name)
            self.receive = self.node.rx_packed_from_side
        else:
            self.node = vrelmox.Router(hostname=name, handlers=[(sink, self._on_reading, None)])
            self.node.bind_p2p_port(P2P_PORT, self._on_p2p)
            self.node.bind_p2p_stream_port(STREAM_PORT, self._on_stream)
            self.receive = self.node.receive_packed_from_side
        self.sockets = []
        for _ in range(sides):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((LOCALHOST, 0))
            udp.setblocking(False)
            self.sockets.append(udp)
        self.side_ids = []

    def _on_reading(self, packet):
        if packet.ty == self.reading:
            self.readings.append(packet.data_as_u32()[0])

    def _on_p2p(self, metadata, payload):
        self.datagrams.append([metadata["source_hostname"], bytes(payload).decode()])

    def _on_stream(self, metadata, payload):
        self.stream_events.append([metadata["kind"], bytes(payload).decode()])

    def _transmit(self, udp, peer):
        def send(frame):
            self.tx_frames += 1
            udp.sendto(bytes(frame), peer)
        return send

    def _count(self, table, error):
        key = str(error)
        table[key] = table.get(key, 0) + 1

    def command(self, request):
        op = request["op"]
        node = self.node
        if op == "connect":  # one peer port per side, in side order
            for index, port in enumerate(request["peers"]):
                side = node.add_side_packed(f"udp{index}",
                                            self._transmit(self.sockets[index], (LOCALHOST, port)))
                self.side_ids.append(side)
            return {}
        if op == "names":
            return {"names": _names(node.export_topology())}
        if op == "sender_id":
            return {"sender_id": node.sender_id}
        if op == "resolve":
            return {"address": node.resolve_hostname(request["name"])}
        if op == "leave":
            node.announce_leave()
            return {}
        if op == "announce":
            node.announce_discovery()
            return {}
        if op == "datagram":
            try:
                node.send_p2p_to_hostname(request["to"], P2P_PORT, P2P_PORT,
                                          request["payload"].encode())
            except RuntimeError as refused:
                return {"refused": str(refused)}
            return {}
        if op == "stream_open":
            return {"stream": node.open_p2p_stream_to_hostname(request["to"], STREAM_PORT,
                                                               STREAM_PORT)}
        if op == "stream_send":
            for part in request["parts"]:
                node.send_p2p_stream(request["stream"], part.encode())
            return {}
        if op == "log":
            for value in range(request["first"], request["first"] + request["count"]):
                node.log(self.reading, value.to_bytes(4, "little"), 4,
                         self.vrelmox.ElemKind.UNSIGNED)
            return {}
        if op == "report":
            report = {"tx_frames": self.tx_frames, "rx_failures": self.rx_failures,
                      "periodic_failures": self.periodic_failures, "readings": self.readings,
                      "datagrams": self.datagrams, "stream_events": self.stream_events}
            if self.kind == "router":
                reliable = node.export_runtime_stats()["reliable"]
                report["pending"] = reliable["end_to_end_pending_count"]
                report["given_up"] = reliable["end_to_end_given_up"]
            return report
        raise ValueError(f"unknown op {op}")

    def run(self):
        print(json.dumps([udp.getsockname()[1] for udp in self.sockets]), flush=True)
        stdin = sys.stdin.fileno()
        pending = b""
        while True:
            readable, _, _ = select.select(self.sockets + [stdin], [], [], TICK_SECONDS)
            for index, udp in enumerate(self.sockets):
                if udp not in readable or index >= len(self.side_ids):
                    continue
                while True:
                    try:
                        frame, _ = udp.recvfrom(65536)
                    except BlockingIOError:
                        break
                    try:
                        self.receive(self.side_ids[index], frame)
                    except Exception as error:  # counted: the test asserts there are none
                        self._count(self.rx_failures, error)
            try:
                self.node.periodic(0)
            except Exception as error:
                self._count(self.periodic_failures, error)
            if stdin in readable:
                chunk = os.read(stdin, 65536)
                if not chunk:
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    request = json.loads(line)
                    if request["op"] == "exit":
                        return
                    try:
                        answer = {"ok": self.command(request)}
                    except Exception as error:
                        answer = {"error": f"{type(error).__name__}: {error}"}
                    print(json.dumps(answer), flush=True)


class ProcessNode:
    """The test's end of a node process: `call` sends a command and waits for its answer."""

    def __init__(self, kind, name, sides):
        self.name = name
        self.process = subprocess.Popen([sys.executable, __file__, kind, name, str(sides)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.ports = json.loads(self._line(60))

    def _line(self, timeout):
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            raise TimeoutError(f"{self.name}: no answer within {timeout} s")
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.name}: the process ended")
        return line

    def call(self, op, timeout=60, **fields):
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self._line(timeout))
        if "error" in answer:
            raise RuntimeError(f"{self.name} {op}: {answer['error']}")
        return answer["ok"]

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write(json.dumps({"op": "exit"}) + "\n")
                self.process.stdin.flush()
                self.process.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def link(a, a_side, b, b_side):
    """Records that side `a_side` of `a` and side `b_side` of `b` face each other; `connect`
    then adds the sides."""
    a.peers = getattr(a, "peers", {})
    b.peers = getattr(b, "peers", {})
    a.peers[a_side] = b.ports[b_side]
    b.peers[b_side] = a.ports[a_side]


def connect(nodes):
    for node in nodes:
        peers = getattr(node, "peers", {})
        node.call("connect", peers=[peers[side] for side in sorted(peers)])


def wait_until(predicate, timeout, step=0.1):
    """True once `predicate()` holds, False when `timeout` seconds passed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


if __name__ == "__main__":
    _Worker(sys.argv[1], sys.argv[2], int(sys.argv[3])).run()
