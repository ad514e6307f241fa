"""Cost of one Router.log_f32 call from Python, in ns: queued, and sent at once through a no-op
Python transmit callable, beside a plain Python function call of the same arity.

Run by hand against an installed (Release) module:  python bench/router_log_bench.py
"""
import timeit

import vrelmox

CALLS = 20000
REPEATS = 7

vrelmox.register_endpoint(150, "BENCH_ENDPOINT")
TY = vrelmox.register_data_type(3990, "BENCH_F32", False, 0, 1, 0, [150])  # dynamic Float32
VALUES = [1.0, 2.0, 3.0, 4.0]


def best_ns(statement, setup="pass"):
    """The fastest of REPEATS runs of `statement` (a source line, timed without any wrapper
    call), per call."""
    times = timeit.repeat(statement, setup=setup, number=CALLS, repeat=REPEATS, globals=globals())
    return min(times) / CALLS * 1e9


def plain(ty, values):
    pass


# A budget large enough for every queued call of one run; the queue is emptied between runs.
queued = vrelmox.Router(hostname="bench", timesync_enabled=False, max_queue_budget=1 << 30)
queued.add_side_packed("null", lambda frame: None)
sent = vrelmox.Router(hostname="bench", timesync_enabled=False)
sent.add_side_packed("null", lambda frame: None)

results = {
    "plain Python function, 2 arguments": best_ns("plain(TY, VALUES)"),
    "plain Python function, 2 + keyword": best_ns("plain(TY, values=VALUES)"),
    "log_f32 queued": best_ns("queued.log_f32(TY, VALUES, queue=True)",
                              setup="queued.clear_tx_queue()"),
    "log_f32 sent at once, no-op transmit": best_ns("sent.log_f32(TY, VALUES)"),
}
for name, ns in results.items():
    print(f"{name:40s} {ns:8.0f} ns/call")
