"""Router R - Relay Y - Router S in one process, driven from Python threads under load: one
thread per node calls periodic(2), one logs on R as fast as it can (an ordered reliable type sent
at once, a plain type queued, alternately), one exports the nodes' statistics, one adds and
removes a spare side on R and on Y every 2 ms, and one sends datagrams from S back to R. Each
link hands a frame to the peer's receive at once. After the logging the loops go on for a while,
then the figures are printed: what was accepted, delivered, counted lost, and left uncounted.

    build/venv/bin/python bench/threads_load.py [--seconds 60] [--settle 10]

Run it on a thread-sanitizer build of the module (configured with -DVRELMOX_SANITIZE_THREAD=ON
-DVRELMOX_BUILD_PYTHON=ON, target vrelmox_python) by pointing PYTHONPATH at that build's src/
folder and preloading the sanitizer's runtime (LD_PRELOAD=$(gcc -print-file-name=libtsan.so)),
with an interpreter the sanitizer can run under (the system's /usr/bin/python3).
"""
import argparse
import threading
import time

import vrelmox

SINK = 113
ORDERED = 1130
PLAIN = 1131
PORT = 41


def register():
    if not vrelmox.endpoint_exists(SINK):
        vrelmox.register_endpoint(SINK, "THREADS_LOAD_PY_SINK")
        vrelmox.register_data_type(ORDERED, "THREADS_LOAD_PY_ORDERED", False, 1, 4, 0, [SINK],
                                   reliable=1)
        vrelmox.register_data_type(PLAIN, "THREADS_LOAD_PY_PLAIN", False, 1, 4, 0, [SINK])


class Seen:
    def __init__(self):
        self.lock = threading.Lock()
        self.numbers = set()
        self.copies = 0

    def note(self, payload):
        n = int.from_bytes(payload[:4], "little")
        with self.lock:
            if n in self.numbers:
                self.copies += 1
            self.numbers.add(n)


LOSS_KEYS = ("queued_packets_evicted", "received_packets_without_target",
             "received_packets_dropped")
RELIABLE_KEYS = ("end_to_end_given_up", "reliable_frames_given_up", "reliable_gaps_skipped")
SIDE_KEYS = ("tx_handler_failures", "local_handler_failures",
             "side_transport_unknown_template_drops")


def counted(stats):
    total = sum(stats["queues"][k] for k in LOSS_KEYS)
    total += sum(stats["reliable"][k] for k in RELIABLE_KEYS)
    for side in stats["sides"]:
        total += sum(side[k] for k in SIDE_KEYS)
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=10)
    args = parser.parse_args()
    register()

    ordered, plain, datagrams = Seen(), Seen(), Seen()

    def sink(packet):
        (ordered if packet.ty == ORDERED else plain).note(packet.payload)

    r = vrelmox.Router(hostname="nt-r")
    s = vrelmox.Router(hostname="nt-s", handlers=[(SINK, sink, None)])
    y = vrelmox.Relay()
    r.add_side_packed("to-y", lambda frame: y.rx_packed_from_side(0, frame))
    s.add_side_packed("to-y", lambda frame: y.rx_packed_from_side(1, frame))
    y.add_side_packed("to-r", lambda frame: r.receive_packed_from_side(0, frame))
    y.add_side_packed("to-s", lambda frame: s.receive_packed_from_side(0, frame))
    r.bind_p2p_port(PORT, lambda metadata, payload: datagrams.note(payload))

    accepted = {"ordered": 0, "plain": 0, "datagrams": 0}
    errors = {}
    logging = threading.Event()
    logging.set()
    stop = threading.Event()

    def note_error(where, error):
        key = f"{where}: {error}"
        errors[key] = errors.get(key, 0) + 1

    def loop(node):
        while not stop.is_set():
            try:
                node.periodic(2)
            except RuntimeError as error:
                note_error("loop", error)

    def log():
        end = time.monotonic() + args.seconds
        n = 0
        while time.monotonic() < end:
            payload = n.to_bytes(4, "little")
            try:
                r.log_bytes(ORDERED, payload)
                accepted["ordered"] += 1
            except RuntimeError as error:
                note_error("ordered", error)
            try:
                r.log_bytes(PLAIN, payload, queue=True)
                accepted["plain"] += 1
            except RuntimeError as error:
                note_error("plain", error)
            n += 1
        logging.clear()

    def export():
        while not stop.is_set():
            for node in (r, y, s):
                node.export_runtime_stats()
            time.sleep(0.001)

    def spare():
        while logging.is_set():
            on_r = r.add_side_packed("spare", lambda frame: None)
            on_y = y.add_side_packed("spare", lambda frame: None)
            time.sleep(0.002)
            for node, side in ((r, on_r), (y, on_y)):
                try:
                    node.remove_side(side)
                except RuntimeError as error:
                    note_error("remove", error)
            time.sleep(0.002)

    def send_datagrams():
        n = 0
        while logging.is_set():
            try:
                s.send_p2p_to_hostname("nt-r", PORT, PORT, n.to_bytes(4, "little"))
                accepted["datagrams"] += 1
            except RuntimeError as error:
                note_error("datagram", error)
            n += 1
            time.sleep(0.01)

    threads = [threading.Thread(target=loop, args=(node,)) for node in (r, y, s)]
    threads += [threading.Thread(target=f) for f in (log, export, spare, send_datagrams)]
    for thread in threads:
        thread.start()
    threads[3].join()
    time.sleep(args.settle)
    stop.set()
    for thread in threads:
        thread.join()

    stats = {name: node.export_runtime_stats() for name, node in (("R", r), ("Y", y), ("S", s))}
    delivered = len(ordered.numbers) + len(plain.numbers) + len(datagrams.numbers)
    total = sum(accepted.values())
    lost = total - delivered
    count = sum(counted(st) for st in stats.values())
    print(f"ordered {len(ordered.numbers)}/{accepted['ordered']} (copies {ordered.copies}), "
          f"plain {len(plain.numbers)}/{accepted['plain']}, "
          f"datagrams {len(datagrams.numbers)}/{accepted['datagrams']}")
    print(f"missing {lost}, counted {count}, uncounted {max(0, lost - count)}")
    for name, st in stats.items():
        print(name, {k: st["queues"][k] for k in LOSS_KEYS},
              {k: st["reliable"][k] for k in RELIABLE_KEYS})
    for key, n in sorted(errors.items()):
        print(f"{n:6} x {key}")


if __name__ == "__main__":
    main()
