"""One node in an OS process of its own, driven over its standard input and output, for the tests
that join nodes of separate processes by UDP on 127.0.0.1.

Run as a script (`python process_node.py router NAME SIDES` or `relay NAME SIDES`) it makes the
node, opens one UDP socket per side on 127.0.0.1 (a free port each), prints the ports as one JSON
line and then loops: datagrams to the node, `periodic`, and one command at a time from standard
input (a JSON line), answered by one JSON line. `ProcessNode` is the test's end of it.

Every receive or processing call that fails is counted, never fatal; every frame sent is counted,
and so is every frame the socket refuses.
A Router serves the READING type (reliable, one UInt32) and peer-to-peer port 7 and records what
they bring.

Settings the test passes (a JSON object, the script's fourth argument) shape what a node sends and
how: `impairment` ({"loss", "duplicate", "reorder", "corrupt"}, each a probability) disturbs each
frame a side sends, drawn from a generator seeded by `seed`, so each process impairs the
direction it sends on; `reliable` makes its sides keep hop-by-hop reliability; `max_frame_bytes`
makes them framed sides (header templates, Compact frames, chunks of at most that many bytes);
`advised` takes the settings the README advises for lossy paths (40 retries, 2048 pending
deliveries and return routes, a 4 MiB queue budget); `serves` false makes a Router that does not
serve READING;
`ports` binds the sides to these UDP ports (a process started again where one ended, its
neighbours' sides still pointing at them); `clock_from_zero` gives a Router the host's clock
counting milliseconds from the process's start (the clock of many hosts), instead of the
built-in one, and `set_clock` sets that clock on or back by some milliseconds, as a host's clock
is set (its readings stop at 0). `connect` may start a schedule of numbered readings
at once, logged from the node's own loop at a given rate while discovery has not yet run;
`remove_side` takes a side away, as a host does whose neighbour is gone; `unnamed` leaves a
Relay at its default sender id ("RELAY"), as a host that never names its Relays does."""
import json
import os
import random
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


ADVISED_RETRIES = 40
ADVISED_END_TO_END_PENDING = 2048
ADVISED_RETURN_ROUTES = 2048
ADVISED_QUEUE_BUDGET = 4 << 20
REORDER_HOLD_SECONDS = 0.02  # a frame held back to be reordered leaves at the latest this late


def _names(topology):
    return sorted(board["sender_id"] for board in topology["routers"])


class _Impairment:
    """Seeded faults on what one process sends: each frame may be lost, corrupted (one byte
    changed), sent twice, or held back to leave after the next frame of its side."""

    def __init__(self, seed, loss=0.0, duplicate=0.0, reorder=0.0, corrupt=0.0):
        self.random = random.Random(seed)
        self.loss, self.duplicate, self.reorder, self.corrupt = loss, duplicate, reorder, corrupt
        self.held = {}  # side index -> (frame, deadline)
        self.counts = {"lost": 0, "duplicated": 0, "reordered": 0, "corrupted": 0}

    def send(self, index, frame, out):
        """Hands `frame` (and what is held back on its side) to `out` as the faults decide."""
        draw = self.random.random
        if draw() < self.loss:
            self.counts["lost"] += 1
            return
        if draw() < self.corrupt:
            self.counts["corrupted"] += 1
            frame = bytearray(frame)
            frame[self.random.randrange(len(frame))] ^= self.random.randrange(1, 256)
            frame = bytes(frame)
        copies = 1
        if draw() < self.duplicate:
            self.counts["duplicated"] += 1
            copies = 2
        if index not in self.held and draw() < self.reorder:
            self.counts["reordered"] += 1
            self.held[index] = (frame, time.monotonic() + REORDER_HOLD_SECONDS, copies)
            return
        for _ in range(copies):
            out(frame)
        self.release(index, out)

    def release(self, index, out, now=None):
        """Sends the frame held back on side `index` (when its time has come, given `now`)."""
        held = self.held.get(index)
        if held is None or (now is not None and now < held[1]):
            return
        del self.held[index]
        for _ in range(held[2]):
            out(held[0])


class _Worker:
    def __init__(self, kind, name, sides, settings=None):
        import vrelmox
        self.vrelmox = vrelmox
        settings = settings or {}
        self.settings = settings
        vrelmox.register_schema_json_bytes(SCHEMA)
        memory = {}
        if settings.get("advised"):
            vrelmox.set_runtime_tuning_config(
                reliable_max_retries=ADVISED_RETRIES,
                reliable_max_end_to_end_pending=ADVISED_END_TO_END_PENDING,
                reliable_max_return_routes=ADVISED_RETURN_ROUTES)
            memory["max_queue_budget"] = ADVISED_QUEUE_BUDGET
        self.impairment = _Impairment(settings.get("seed", 0), **settings.get("impairment", {}))
        self.schedule = None  # (first value, count, seconds between readings, start)
        self.logged = 0
        self.accepted = []
        self.refused = {}
        self.reading = vrelmox.data_type_info_by_name("PROCESS_READING")["id"]
        sink = vrelmox.endpoint_info_by_name("PROCESS_SINK")["id"]
        self.kind = kind
        self.clock_set_ms = 0  # set_clock: what the host's clock was set by, in all
        self.readings = []
        self.senders = {}  # the sender of each reading, as the handler read it: how many
        self.datagrams = []
        self.stream_events = []
        self.tx_frames = 0
        self.rx_failures = {}
        self.periodic_failures = {}
        self.send_failures = {}
        if kind == "relay":
            self.node = vrelmox.Relay(**memory)
            if not settings.get("unnamed"):
                self.node.set_sender_id(name)
            self.receive = self.node.rx_packed_from_side
        else:
            handlers = [(sink, self._on_reading, None)] if settings.get("serves", True) else []
            if settings.get("clock_from_zero"):
                start = time.monotonic()
                memory["now_ms"] = lambda: max(
                    int((time.monotonic() - start) * 1000) + self.clock_set_ms, 0)
            self.node = vrelmox.Router(hostname=name, handlers=handlers, **memory)
            self.node.bind_p2p_port(P2P_PORT, self._on_p2p)
            self.node.bind_p2p_stream_port(STREAM_PORT, self._on_stream)
            self.receive = self.node.receive_packed_from_side
        self.sockets = []
        ports = settings.get("ports") or [0] * sides
        for index in range(sides):
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((LOCALHOST, ports[index]))
            udp.setblocking(False)
            self.sockets.append(udp)
        self.side_ids = []
        self.outs = []

    def _on_reading(self, packet):
        if packet.ty == self.reading:
            self.readings.append(packet.data_as_u32()[0])
            self.senders[packet.sender] = self.senders.get(packet.sender, 0) + 1

    def _on_p2p(self, metadata, payload):
        self.datagrams.append([metadata["source_hostname"], bytes(payload).decode()])

    def _on_stream(self, metadata, payload):
        self.stream_events.append([metadata["kind"], bytes(payload).decode()])

    def _transmit(self, index, udp, peer):
        def out(frame):
            try:
                udp.sendto(frame, peer)
            except OSError as error:  # counted, and the node is told the frame did not leave
                self._count(self.send_failures, error)
                raise

        def send(frame):
            self.tx_frames += 1
            self.impairment.send(index, bytes(frame), out)
        self.outs.append(out)
        return send

    def _add_side(self, index, port):
        transmit = self._transmit(index, self.sockets[index], (LOCALHOST, port))
        reliable = bool(self.settings.get("reliable", False))
        frame_bytes = self.settings.get("max_frame_bytes")
        if frame_bytes is None:
            return self.node.add_side_packed(f"udp{index}", transmit, reliable)
        return self.node.add_side_packed_profile(f"udp{index}", transmit, reliable,
                                                 profile="template", max_frame_bytes=frame_bytes)

    def _log_due(self):
        """Logs the scheduled readings whose time has come; a refused one is counted by its
        error and not offered again."""
        if self.schedule is None:
            return
        first, count, interval, start = self.schedule
        due = min(count, int((time.monotonic() - start) / interval) + 1)
        while self.logged < due:
            value = first + self.logged
            self.logged += 1
            try:
                self.node.log(self.reading, value.to_bytes(4, "little"), 4,
                              self.vrelmox.ElemKind.UNSIGNED)
                self.accepted.append(value)
            except Exception as error:
                self._count(self.refused, error)

    def _count(self, table, error):
        key = str(error)
        table[key] = table.get(key, 0) + 1

    def command(self, request):
        op = request["op"]
        node = self.node
        if op == "connect":  # one peer port per side, in side order
            for index, port in enumerate(request["peers"]):
                self.side_ids.append(self._add_side(index, port))
            schedule = request.get("schedule")  # {"first", "count", "rate"}: readings from now
            if schedule:
                self.schedule = (schedule.get("first", 0), schedule["count"],
                                 1.0 / schedule["rate"], time.monotonic())
                self._log_due()
            return {}
        if op == "remove_side":  # the side of this index leaves; its socket is drained unread
            node.remove_side(self.side_ids[request["index"]])
            self.side_ids[request["index"]] = None
            return {}
        if op == "set_clock":  # the host's clock (clock_from_zero) set on (back) by `by` ms
            self.clock_set_ms += request["by"]
            return {}
        if op == "stats":
            return node.export_runtime_stats()
        if op == "topology":
            return node.export_topology()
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
                      "periodic_failures": self.periodic_failures,
                      "send_failures": self.send_failures, "readings": self.readings,
                      "senders": self.senders,
                      "datagrams": self.datagrams, "stream_events": self.stream_events}
            stats = node.export_runtime_stats()
            if self.kind == "router":
                reliable = stats["reliable"]
                report["pending"] = reliable["end_to_end_pending_count"]
                report["given_up"] = reliable["end_to_end_given_up"]
            report.update(reliable=stats["reliable"], queues=stats["queues"],
                          scheduled=self.schedule[1] if self.schedule else 0,
                          logged=self.logged, accepted=self.accepted, refused=self.refused,
                          impairment=self.impairment.counts)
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
                    if self.side_ids[index] is None:
                        continue
                    try:
                        self.receive(self.side_ids[index], frame)
                    except Exception as error:  # counted: the test asserts there are none
                        self._count(self.rx_failures, error)
            self._log_due()
            try:
                self.node.periodic(0)
            except Exception as error:
                self._count(self.periodic_failures, error)
            now = time.monotonic()
            for index, out in enumerate(self.outs):
                try:
                    self.impairment.release(index, out, now)
                except OSError:  # counted by `out`: the held frame is lost, as on a real link
                    pass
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

    def __init__(self, kind, name, sides, **settings):
        self.kind = kind
        self.name = name
        self.process = subprocess.Popen([sys.executable, __file__, kind, name, str(sides),
                                         json.dumps(settings)],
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
        """Asks the process to exit; one still running after 10 s (busy inside a long call, so
        that it reads no command) is sent SIGTERM, and SIGKILL 5 s after that: the test never
        waits on a process for good."""
        if self.process.poll() is not None:
            return
        try:
            self.process.stdin.write(json.dumps({"op": "exit"}) + "\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
            return
        except (OSError, ValueError, subprocess.TimeoutExpired):
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def kill(self):
        """Ends the process at once (SIGKILL), as a crash or a power cut does: nothing it held
        is sent or flushed."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def link(a, a_side, b, b_side):
    """Records that side `a_side` of `a` and side `b_side` of `b` face each other; `connect`
    then adds the sides."""
    a.peers = getattr(a, "peers", {})
    b.peers = getattr(b, "peers", {})
    a.peers[a_side] = b.ports[b_side]
    b.peers[b_side] = a.ports[a_side]


def peer_ports(node):
    """The ports `link` recorded for the node's sides, in side order."""
    peers = getattr(node, "peers", {})
    return [peers[side] for side in sorted(peers)]


def connect(nodes):
    for node in nodes:
        node.call("connect", peers=peer_ports(node))


def wait_until(predicate, timeout, step=0.1):
    """True once `predicate()` holds, False when `timeout` seconds passed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


if __name__ == "__main__":
    _Worker(sys.argv[1], sys.argv[2], int(sys.argv[3]),
            json.loads(sys.argv[4]) if len(sys.argv) > 4 else None).run()
