"""The capacities of the default settings, measured on in-process networks driven by a fake
clock (so the figures do not depend on the machine or its load): the figures the README's
settings table gives.

    build/venv/bin/python bench/capacity.py [--quick] [--jobs N] [figure ...]

figures: receiver (deliveries a second one receiver takes), sender (packets a second one sender
originates end to end), network (the largest star and tree that settle, started together and
apart, with short and long names), view (the bytes of its budget each node known costs a node),
pending (bytes an end-to-end delivery costs). Each prints one table; --quick runs shorter and
coarser; --jobs runs the network figure's cases in that many processes (its full run takes about
20 minutes of one core per case).
"""
import argparse
import ctypes
import json
import random
import sys

import vrelmox

ENDPOINT = 151
TY = 3991  # Static UInt32 x 1, reliable (Ordered), for ENDPOINT
vrelmox.register_endpoint(ENDPOINT, "CAPACITY_SINK")
vrelmox.register_data_type(TY, "CAPACITY_READING", True, 1, 4, 0, [ENDPOINT], reliable=1)


class Clock:
    def __init__(self):
        self.now = 1

    def __call__(self):
        return self.now


class Link:
    """Two directions of one link: what a side transmits arrives `delay_ms` later at the peer's
    side, or is lost with probability `loss` (seeded)."""

    def __init__(self, net, delay_ms=0, loss=0.0, seed=1):
        self.net = net
        self.delay_ms = delay_ms
        self.loss = loss
        self.random = random.Random(seed)

    def carry(self, node, side_of, frame):
        if self.loss and self.random.random() < self.loss:
            return
        self.net.in_flight.append((self.net.clock.now + self.delay_ms, node, side_of, bytes(frame)))


class Net:
    """Routers and Relays on a fake clock, built with the default settings (time sync on). Each
    tick moves the clock, then runs rounds of {hand every frame due to its node, run every node's
    periodic call} until a round sends nothing due at once: as processes whose loops run often
    on a fast network, where what a node sends in answer reaches its peer within the tick."""

    def __init__(self):
        self.clock = Clock()
        self.nodes = []
        self.in_flight = []

    def router(self, name, handlers=(), **options):
        router = vrelmox.Router(now_ms=self.clock, hostname=name, handlers=list(handlers),
                                **options)
        self.nodes.append(router)
        return router

    def relay(self, name, **options):
        relay = vrelmox.Relay(now_ms=self.clock, **options)
        relay.set_sender_id(name)
        self.nodes.append(relay)
        return relay

    def connect(self, a, b, **link_options):
        link = Link(self, **link_options)
        sides = {}
        sides[a] = a.add_side_packed(f"to-{b.sender_id}",
                                     lambda frame: link.carry(b, sides, frame))
        sides[b] = b.add_side_packed(f"to-{a.sender_id}",
                                     lambda frame: link.carry(a, sides, frame))
        return sides

    def deliver(self):
        """Hands every frame due to its node; the number handed over."""
        due = [f for f in self.in_flight if f[0] <= self.clock.now]
        if not due:
            return 0
        self.in_flight = [f for f in self.in_flight if f[0] > self.clock.now]
        for _, node, sides, frame in due:
            if isinstance(node, vrelmox.Relay):
                node.rx_packed_from_side(sides[node], frame)
            else:
                node.receive_packed_from_side(sides[node], frame)
        return len(due)

    def tick(self, step_ms=1, max_rounds=200):
        self.clock.now += step_ms
        for _ in range(max_rounds):
            delivered = self.deliver()
            for node in self.nodes:
                node.periodic(0)
            if not delivered and not any(f[0] <= self.clock.now for f in self.in_flight):
                return

    def run(self, ms, step_ms=1, each=None):
        for _ in range(ms // step_ms):
            self.tick(step_ms)
            if each:
                each()


def reliable(node):
    return node.export_runtime_stats()["reliable"]


def rate_run(rate, seconds, delay_ms=0, loss=0.0, tuning=None, settle_ms=1000):
    """One sender logs `rate` reliable readings a second for `seconds` to one receiver; the
    figures after everything had time to be resent."""
    defaults = vrelmox.runtime_tuning_config()
    if tuning:
        vrelmox.set_runtime_tuning_config(**tuning)
    try:
        net = Net()
        got = []
        sink = net.router("sink", [(ENDPOINT, lambda p: got.append(p.data_as_u32()[0]), None)])
        source = net.router("source")
        net.connect(source, sink, delay_ms=delay_ms, loss=loss)
        net.run(settle_ms)
        state = {"sent": 0, "refused": 0, "elapsed": 0}
        total = int(rate * seconds)

        def send():
            state["elapsed"] += 1
            due = min(total, state["elapsed"] * rate // 1000)
            while state["sent"] < due:
                try:
                    source.log(TY, state["sent"].to_bytes(4, "little"), 4,
                               vrelmox.ElemKind.UNSIGNED)
                except RuntimeError:
                    state["refused"] += 1
                state["sent"] += 1

        net.run(seconds * 1000, each=send)
        net.run(10000)  # every resend and acknowledgement done
        sink_figures, source_figures = reliable(sink), reliable(source)
        return {
            "sent": state["sent"],
            "refused": state["refused"],
            "delivered": len(set(got)),
            "twice": len(got) - len(set(got)),
            "lost": state["sent"] - state["refused"] - len(set(got)),
            "given_up": source_figures["end_to_end_given_up"],
            "ids_forgotten": sink_figures.get("delivered_ids_forgotten", 0),
        }
    finally:
        vrelmox.set_runtime_tuning_config(**defaults)


def print_rates(title, rows):
    print(title)
    print(f"{'rate/s':>7} {'sent':>6} {'refused':>7} {'delivered':>9} {'twice':>5} {'lost':>5} "
          f"{'given up':>8} {'forgotten':>9}")
    for rate, r in rows:
        print(f"{rate:>7} {r['sent']:>6} {r['refused']:>7} {r['delivered']:>9} {r['twice']:>5} "
              f"{r['lost']:>5} {r['given_up']:>8} {r['ids_forgotten']:>9}")
    print()


def receiver(quick):
    """Deliveries a second one receiver takes in, lossless link, defaults."""
    rates = [500, 1000, 1500] if quick else [500, 1000, 1100, 1150, 1200, 1300, 1500, 2000]
    print_rates("receiver: one sender to one receiver, lossless, defaults, 10 s",
                [(r, rate_run(r, 10)) for r in rates])


def sender(quick):
    """Packets a second one sender originates end to end while each waits a whole retransmit
    period for its acknowledgement (a 100 ms link each way: the round trip is one
    reliable_retransmit_ms)."""
    rates = [100, 160, 250] if quick else [80, 120, 150, 160, 170, 200, 300]
    print_rates("sender: 100 ms each way (round trip = reliable_retransmit_ms), defaults, 10 s",
                [(r, rate_run(r, 10, delay_ms=100)) for r in rates])
    rates = [100, 300] if quick else [100, 200, 300, 400]
    print_rates("sender: 10 ms each way, 10 % loss each way, defaults, 10 s",
                [(r, rate_run(r, 10, delay_ms=10, loss=0.1)) for r in rates])


def padded(base, length):
    """`base` made `length` characters long (padded in front), as the C++ size tests name nodes."""
    return "x" * (length - len(base)) + base


def build_network(shape, routers, name_length, apart_ms, step_ms):
    """A star (Routers on one Relay) or a tree (Routers split over three Relays joined by a
    backbone Relay) of `routers` Routers, started together or joined `apart_ms` apart."""
    net = Net()
    hubs = []
    if shape == "tree":
        backbone = net.relay(padded("backbone", name_length))
        for i in range(3):
            hubs.append(net.relay(padded(f"relay{i}", name_length)))
            net.connect(backbone, hubs[-1])
    else:
        hubs.append(net.relay(padded("relay0", name_length)))
    leaves = []
    for i in range(routers):
        if apart_ms and i:
            net.run(apart_ms, step_ms=step_ms)
        leaves.append(net.router(padded(f"n{i}", name_length)))
        net.connect(leaves[-1], hubs[i * len(hubs) // routers])
    return net, leaves


def views(net):
    return [sorted(b["sender_id"] for b in node.export_topology()["routers"]) for node in net.nodes]


LOOKS = 36  # each 5 s: three minutes after the 30 s


def settles(shape, routers, name_length, apart_ms, step_ms=50):
    """Whether every node knows every other 30 s after the last Router started and at every look
    (each 5 s) for three minutes after, with nothing evicted, refused or given up anywhere; and
    the figures: the fewest nodes a node knew at a look, the looks at which some node knew fewer
    than all, and the counts summed over the nodes."""
    net, _ = build_network(shape, routers, name_length, apart_ms, step_ms)
    everyone = sorted(node.sender_id for node in net.nodes)
    least, short_looks = len(everyone), 0
    net.run(30000, step_ms=step_ms)
    for look in range(LOOKS + 1):
        if look:
            net.run(5000, step_ms=step_ms)
        known = views(net)
        least = min(least, min(len(view) for view in known))
        short_looks += any(view != everyone for view in known)
    stats = [node.export_runtime_stats() for node in net.nodes]
    evicted = sum(s["queues"]["queued_packets_evicted"] for s in stats)
    refused = sum(s["discovery"]["topology_refused"] for s in stats)
    given_up = sum(s["reliable"]["end_to_end_given_up"] + s["reliable"]["reliable_frames_given_up"]
                   for s in stats)
    clean = short_looks == 0 and evicted == 0 and refused == 0 and given_up == 0
    return clean, {"least": least, "of": len(net.nodes), "short_looks": short_looks,
                   "evicted": evicted, "refused": refused, "given_up": given_up}


def largest_that_settles(shape, name_length, apart_ms, start, step):
    """Sizes `step` apart from `start`, up until one does not settle (down until one does when
    `start` does not), then narrowed to one Router: the largest that settles, and the figures of
    the smallest that does not."""
    good, bad, past = None, None, None
    routers = start
    while good is None or bad is None:
        clean, figures = settles(shape, routers, name_length, apart_ms)
        if clean:
            good = routers
            routers += step
        else:
            bad, past = routers, figures
            routers -= step
        if good is not None and bad is not None and good > bad:
            break
    while bad - good > 1:
        middle = (good + bad) // 2
        clean, figures = settles(shape, middle, name_length, apart_ms)
        if clean:
            good = middle
        else:
            bad, past = middle, figures
    return good, bad, past


NETWORK_CASES = [("star", 13, 0, 100, 10), ("star", 40, 0, 70, 10), ("star", 13, 200, 120, 10),
                 ("star", 40, 200, 100, 10), ("tree", 13, 0, 100, 10), ("tree", 40, 0, 80, 10),
                 ("tree", 13, 200, 120, 10), ("tree", 40, 200, 90, 10)]


def network_case(case):
    """One row of the network table: the largest network of this shape, start and name length
    that settles and stays settled, and what one Router more shows."""
    shape, name_length, apart_ms, start, step = case
    good, bad, past = largest_that_settles(shape, name_length, apart_ms, start, step)
    started = f"{apart_ms} ms" if apart_ms else "together"
    return (f"{shape:>5} {started:>9} {name_length:>5} {good:>7}   {bad}: {past['least']} of "
            f"{past['of']}, {past['short_looks']} of {LOOKS + 1}, {past['evicted']}, "
            f"{past['refused']}, {past['given_up']}")


def network(quick, jobs=1):
    """The largest star and tree that settle and stay settled with the default settings, started
    together and joined 200 ms apart, with names of 13 and 40 characters; what a network one
    Router larger shows."""
    print("network: the largest star (Routers on one Relay) and tree (Routers on three Relays "
          "joined by a backbone Relay) whose every node knows every other 30 s after the last "
          "start and at every look (each 5 s) for three minutes after, nothing evicted, refused "
          "or given up at any node; default settings")
    print(f"{'shape':>5} {'started':>9} {'names':>5} {'largest':>7}   one Router more: least "
          "known of all nodes, looks with a view short, queued packets evicted, discovery "
          "packets refused, deliveries given up")
    cases = NETWORK_CASES
    if quick:
        cases = [("star", 13, 0, 90, 10), ("tree", 13, 0, 90, 10)]
    if jobs > 1:
        import multiprocessing
        with multiprocessing.Pool(jobs) as pool:
            for line in pool.imap(network_case, cases):
                print(line)
                sys.stdout.flush()
    else:
        for case in cases:
            print(network_case(case))
            sys.stdout.flush()
    print()


def view_bytes(quick):
    """What each node known costs a node of its budget: the topology table of a Router and of
    the Relay of a settled star, per node of the star."""
    print("view bytes: discovery bytes (of max_queue_budget) per node known, in a settled star "
          "joined 200 ms apart; defaults")
    print(f"{'N':>4} {'names':>5} {'relay B':>8} {'router B':>9} {'relay B/node':>13} "
          f"{'router B/node':>14}")
    sizes = [10, 40] if quick else [10, 40, 100]
    for name_length in (13, 40):
        for n in sizes:
            net, leaves = build_network("star", n, name_length, 200, 50)
            net.run(30000, step_ms=50)
            relay_bytes = json.loads(net.nodes[0].export_memory_layout_json())[
                "discovery_bytes_used"]
            router_bytes = json.loads(leaves[0].export_memory_layout_json())[
                "discovery_bytes_used"]
            print(f"{n:>4} {name_length:>5} {relay_bytes:>8} {router_bytes:>9} "
                  f"{relay_bytes // (n + 1):>13} {router_bytes // (n + 1):>14}")
            sys.stdout.flush()
    print()


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_bytes_in_use():
    """The bytes the C heap has handed out and not taken back (glibc's mallinfo2: blocks in use
    in its arenas and blocks mapped on their own). A high-water mark such as ru_maxrss says
    nothing of what one step adds once an earlier figure raised it."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def pending(quick):
    """What one end-to-end delivery costs: at its receiver, the identity it remembers (in the
    budget) and how long; at its sender, the pending entry (memory outside the budget)."""
    net = Net()
    got = []
    sink = net.router("sink", [(ENDPOINT, lambda p: got.append(1), None)],
                      max_queue_budget=1 << 24)
    source = net.router("source")
    net.connect(source, sink)
    net.run(1000)
    count = 500
    for i in range(count):
        source.log(TY, i.to_bytes(4, "little"), 4, vrelmox.ElemKind.UNSIGNED)
    net.tick()
    layout = json.loads(sink.export_memory_layout_json())
    used, held = layout["delivered_ids_bytes_used"], layout["delivered_ids_len"]
    hold = 0
    while json.loads(sink.export_memory_layout_json())["delivered_ids_len"] >= held:
        net.tick(10)
        hold += 10
    print("pending: what one end-to-end delivery costs, defaults")
    print(f"  receiver: {used // max(held, 1)} bytes of max_queue_budget per delivered identity, "
          f"held {hold} ms ({held} identities for {count} deliveries)")
    # The sender's entries: a destination that never answers keeps every delivery pending.
    big = 20000
    defaults = vrelmox.runtime_tuning_config()
    vrelmox.set_runtime_tuning_config(reliable_max_end_to_end_pending=big,
                                      reliable_max_retries=1000)
    try:
        net = Net()
        mute = net.router("mute", [(ENDPOINT, lambda p: None, None)])
        source = net.router("source", max_queue_budget=1 << 26)
        sides = net.connect(source, mute)
        net.run(1000)
        mute.set_side_egress_enabled(sides[mute], False)  # its acknowledgements never leave
        net.tick()
        before = heap_bytes_in_use()
        for i in range(big):
            source.log(TY, i.to_bytes(4, "little"), 4, vrelmox.ElemKind.UNSIGNED)
        net.tick()
        after = heap_bytes_in_use()
        pending_count = reliable(source)["end_to_end_pending_count"]
        print(f"  sender: {pending_count} pending deliveries, about "
              f"{(after - before) // max(pending_count, 1)} bytes of heap each (outside "
              f"max_queue_budget)")
    finally:
        vrelmox.set_runtime_tuning_config(**defaults)
    print()


FIGURES = {"receiver": receiver, "sender": sender, "network": network, "view": view_bytes,
           "pending": pending}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--jobs", type=int, default=1,
                        help="processes the network figure's cases run in (default 1)")
    parser.add_argument("figures", nargs="*", metavar="figure", help=", ".join(FIGURES))
    args = parser.parse_args()
    unknown = [name for name in args.figures if name not in FIGURES]
    if unknown:
        parser.error(f"unknown figure {unknown[0]!r} (one of {', '.join(FIGURES)})")
    for name in args.figures or FIGURES:
        if name == "network":
            network(args.quick, args.jobs)
        else:
            FIGURES[name](args.quick)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
