"""Queue processing: periodic and the processing methods with and without time budgets, and the
queue clears."""
import pytest

import vrelmox
from router_links import unraisable  # noqa: F401

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Bench:
    """A sensor with three of its own packets on the transmit queue and three received ones on
    the receive queue. Its clock moves only when one of its own packets leaves through the side
    (+10 ms) or a received one reaches the handler (+10 ms), so a time budget admits an exact
    number of items; other traffic (forwarding, discovery) costs no time."""

    def __init__(self, schema):
        self.now = 0
        out_ep, in_ep = schema.endpoint(), schema.endpoint()
        self.ty_out = schema.data_type("UInt8", endpoints=[out_ep])
        self.ty_in = schema.data_type("UInt8", endpoints=[in_ep])
        self.sent = []
        self.handled = []
        self.router = vrelmox.Router(hostname="sensor", now_ms=lambda: self.now,
                                     timesync_enabled=False,
                                     handlers=[(in_ep, self.handle, None)])
        side = self.router.add_side_packed("out", self.transmit)
        # The node's own announcements (data type 7 and the packets sent with it) are kept off
        # the side: they would take transmit rounds of their own.
        self.router.set_typed_route(None, 7, side, False)
        for i in range(3):
            self.router.log_bytes(self.ty_out, bytes([i]), queue=True)
            self.router.receive_packet_queue(
                vrelmox.make_packet(self.ty_in, "peer", [in_ep], 0, bytes([10 + i])))

    def transmit(self, frame):
        packet = vrelmox.unpack_packet_py(frame)
        if packet.ty == self.ty_out:
            self.now += 10
            self.sent.append(packet.payload)

    def handle(self, packet):
        self.now += 10
        self.handled.append(packet.payload)

    def counts(self):
        return len(self.sent), len(self.handled)


@pytest.fixture
def bench(schema):
    return Bench(schema)


@pytest.mark.parametrize("call, counts", [
    # No budget: everything, alternating one transmit and one receive item.
    (lambda r: r.process_all_queues(), (3, 3)),
    (lambda r: r.periodic(0), (3, 3)),
    (lambda r: r.process_all_queues_with_timeout(0), (3, 3)),
    (lambda r: r.periodic_no_timesync(0), (3, 3)),
    # 20 ms: 10 for the transmit phase, 10 for the receive phase: one item each.
    (lambda r: r.periodic(20), (1, 1)),
    (lambda r: r.periodic_no_timesync(20), (1, 1)),
    (lambda r: r.process_all_queues_with_timeout(40), (2, 2)),
    # 1 ms: no transmit share, yet one transmit item and one receive item run.
    (lambda r: r.periodic(1), (1, 1)),
    (lambda r: r.periodic(4294967295), (3, 3)),
    # One queue only.
    (lambda r: r.process_send_queue(), (3, 0)),
    (lambda r: r.process_tx_queue_with_timeout(0), (3, 0)),
    (lambda r: r.process_tx_queue_with_timeout(10), (1, 0)),
    (lambda r: r.process_tx_queue_with_timeout(25), (3, 0)),
    (lambda r: r.process_received_queue(), (0, 3)),
    (lambda r: r.process_rx_queue_with_timeout(0), (0, 3)),
    (lambda r: r.process_rx_queue_with_timeout(20), (0, 2)),
])
def test_processing_budgets(bench, call, counts):
    call(bench.router)
    assert bench.counts() == counts
    # What is left is processed in order by a later call.
    bench.router.process_all_queues()
    assert (bench.sent, bench.handled) == ([b"\x00", b"\x01", b"\x02"], [b"\x0a", b"\x0b", b"\x0c"])


@pytest.mark.parametrize("clear, counts", [
    ("clear_queues", (0, 0)),
    ("clear_tx_queue", (0, 3)),
    ("clear_rx_queue", (3, 0)),
])
def test_queue_clears(bench, clear, counts):
    assert getattr(bench.router, clear)() is None
    bench.router.process_all_queues()
    assert bench.counts() == counts


def test_processing_with_empty_queues_returns_none(schema):
    router = vrelmox.Router()
    for call in (router.process_all_queues, router.process_send_queue,
                 router.process_received_queue):
        assert call() is None
    for call in (router.periodic, router.periodic_no_timesync,
                 router.process_all_queues_with_timeout, router.process_tx_queue_with_timeout,
                 router.process_rx_queue_with_timeout):
        assert call(5) is None
        assert call(timeout_ms=0) is None


@pytest.mark.parametrize("value, exc_type", [
    (-1, OverflowError), (2**32, OverflowError), ("10", TypeError), (1.5, TypeError),
    (None, TypeError),
])
def test_timeout_argument_errors(bench, value, exc_type):
    for method in ("periodic", "periodic_no_timesync", "process_all_queues_with_timeout",
                   "process_tx_queue_with_timeout", "process_rx_queue_with_timeout"):
        with pytest.raises(exc_type) as info:
            getattr(bench.router, method)(value)
        assert info.value.__notes__ == ["while processing 'timeout_ms'"]
    assert bench.counts() == (0, 0)


def test_true_is_a_one_millisecond_budget(bench):
    bench.router.periodic(True)
    assert bench.counts() == (1, 1)


def test_methods_without_arguments_take_none(bench):
    for method in ("process_send_queue", "process_received_queue", "process_all_queues",
                   "clear_rx_queue", "clear_tx_queue", "clear_queues"):
        with pytest.raises(TypeError):
            getattr(bench.router, method)(0)
        assert getattr(vrelmox.Router, method).__text_signature__ == "($self)"
    assert vrelmox.Router.periodic.__text_signature__ == "($self, timeout_ms)"
    assert bench.counts() == (0, 0)


def test_failed_step_is_raised_and_the_rest_stays_queued(schema, unraisable):
    ep = schema.endpoint()
    ty = schema.data_type("UInt8", endpoints=[ep])
    broken, sent = [True], []

    def transmit(frame):
        packet = vrelmox.unpack_packet_py(frame)
        if packet.ty != ty:
            return
        if broken[0]:
            raise ZeroDivisionError("link down")
        sent.append(packet.payload)

    router = vrelmox.Router(hostname="sensor")
    router.add_side_packed("out", transmit)
    router.log_bytes(ty, b"\x01", queue=True)
    router.log_bytes(ty, b"\x02", queue=True)
    with pytest.raises(RuntimeError, match="^Telemetry error: ") as info:
        router.process_send_queue()
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    assert all(isinstance(e, ZeroDivisionError) for e in unraisable)
    broken[0] = False
    router.process_send_queue()
    assert sent == [b"\x02"]
