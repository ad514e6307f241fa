"""The Router constructor: options, defaults, argument errors and handlers; the singleton."""
import gc
import math
import re
import weakref

import pytest

import vrelmox

OUT_OF_RANGE = "out of range integral type conversion attempted"


def test_class_documents_its_constructor():
    assert vrelmox.Router.__text_signature__ == (
        "(now_ms=None, handlers=None, hostname=None, address_mode=0, requested_address=0, "
        "timesync_enabled=True, timesync_role=0, timesync_priority=100, "
        "timesync_source_timeout_ms=5000, timesync_announce_interval_ms=1000, "
        "timesync_request_interval_ms=1000, timesync_consumer_promotion_enabled=True, "
        "timesync_max_slew_ppm=50000, e2e_mode=255, e2e_key_id=0, max_queue_budget=None, "
        "max_recent_rx_ids=None, starting_queue_size=None, queue_grow_step=None)")
    assert vrelmox.Router.__doc__.splitlines()[0] == "Python-visible router wrapper."
    assert vrelmox.Router.new_singleton.__doc__ == (
        "Create or retrieve a per-process singleton Router.")


@pytest.mark.parametrize("options", [
    {},
    {"e2e_mode": 0}, {"e2e_mode": 3}, {"e2e_mode": 255},
    {"address_mode": 1, "requested_address": 0}, {"address_mode": 2, "requested_address": 77},
    {"now_ms": None, "handlers": None, "hostname": None},
    {"starting_queue_size": 4096, "max_queue_budget": 4096},
    {"queue_grow_step": 1.0}, {"queue_grow_step": 2},
    {"max_recent_rx_ids": 12799},  # 12,799 x 8 bytes stay below the default budget
    {"timesync_enabled": False, "timesync_role": 9},
    {"timesync_role": 2, "timesync_max_slew_ppm": 2**32 - 1, "timesync_priority": 2**64 - 1},
])
def test_accepted_options(options):
    router = vrelmox.Router(**options)
    router.process_all_queues()


@pytest.mark.parametrize("options, message", [
    ({"e2e_mode": 4}, "bad e2e_mode"),
    ({"e2e_mode": 254}, "bad e2e_mode"),
    ({"address_mode": 3}, "bad address_mode"),
    # The memory limits' message names the first part of the rule they break.
    ({"starting_queue_size": 0}, "bad memory limits: starting_queue_size must be at least 1"),
    ({"starting_queue_size": 4097, "max_queue_budget": 4096},
     r"bad memory limits: starting_queue_size \(4097\) must not exceed max_queue_budget \(4096\)"),
    ({"max_recent_rx_ids": 0}, "bad memory limits: max_recent_rx_ids must be at least 1"),
    ({"queue_grow_step": 0.99},
     r"bad memory limits: queue_grow_step \(0.99\) must be a finite number of at least 1.0"),
    ({"queue_grow_step": math.inf},
     r"bad memory limits: queue_grow_step \(inf\) must be a finite number of at least 1.0"),
    ({"queue_grow_step": math.nan},
     r"bad memory limits: queue_grow_step \(nan\) must be a finite number of at least 1.0"),
    # The recent-id ring's ids x 8 bytes would take the whole budget: every receive would fail.
    ({"max_recent_rx_ids": 512, "max_queue_budget": 4096},
     r"bad memory limits: max_recent_rx_ids \(512\) x 8 bytes must be below max_queue_budget "
     r"\(4096\)"),
    ({"max_recent_rx_ids": 2**61},
     r"bad memory limits: max_recent_rx_ids \(2305843009213693952\) x 8 bytes must be below "
     r"max_queue_budget \(102400\)"),
    # With the default budget at most 12,799 identities fit.
    ({"max_recent_rx_ids": 12800},
     r"bad memory limits: max_recent_rx_ids \(12800\) x 8 bytes must be below max_queue_budget "
     r"\(102400\)"),
    ({"timesync_role": 3}, "bad timesync_role"),
    # A node needs a name: the empty one is refused.
    ({"hostname": ""}, "empty hostname"),
    # The checks run in this order: e2e_mode before address_mode before the memory limits.
    ({"address_mode": 9, "e2e_mode": 9}, "bad e2e_mode"),
    ({"starting_queue_size": 0, "address_mode": 9}, "bad address_mode"),
])
def test_option_checks(options, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        vrelmox.Router(**options)


@pytest.mark.parametrize("options, exc_type, parameter", [
    ({"e2e_mode": 256}, OverflowError, "e2e_mode"),
    ({"address_mode": -1}, OverflowError, "address_mode"),
    ({"requested_address": 2**32}, OverflowError, "requested_address"),
    ({"timesync_enabled": 1}, TypeError, "timesync_enabled"),
    ({"timesync_consumer_promotion_enabled": None}, TypeError,
     "timesync_consumer_promotion_enabled"),
    ({"timesync_priority": 2**64}, OverflowError, "timesync_priority"),
    ({"hostname": b"node"}, TypeError, "hostname"),
    ({"max_queue_budget": "big"}, TypeError, "max_queue_budget"),
    ({"queue_grow_step": "fast"}, TypeError, "queue_grow_step"),
    # Conversions run before any check: a later bad conversion wins over an earlier bad value.
    ({"e2e_mode": 9, "e2e_key_id": -1}, OverflowError, "e2e_key_id"),
])
def test_conversion_errors_name_the_parameter(options, exc_type, parameter):
    with pytest.raises(exc_type) as info:
        vrelmox.Router(**options)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("args, kwargs, message", [
    ((None,) * 20, {}, "Router() takes at most 19 positional arguments (20 given)"),
    ((), {"clock": None}, "Router() got an unexpected keyword argument 'clock'"),
    ((None,), {"now_ms": None}, "Router() got multiple values for argument 'now_ms'"),
])
def test_argument_matching(args, kwargs, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        vrelmox.Router(*args, **kwargs)


def test_now_ms_is_read_during_construction():
    calls = []
    vrelmox.Router(now_ms=lambda: calls.append(1) or 5)
    assert calls


NOT_A_LIST = "handlers must be list of (endpoint, pkt_cb, ser_cb) tuples"


@pytest.mark.parametrize("handlers, exc_type, message", [
    (((202, None, None),), ValueError, NOT_A_LIST),
    ({}, ValueError, NOT_A_LIST),
    ([(202, print)], ValueError, "tuple arity must be 3"),
    ([[202, print, None]], ValueError, "handler must be a 3-tuple"),
    ([(-1, print, None)], OverflowError, OUT_OF_RANGE),
    ([("202", print, None)], TypeError, None),
])
def test_handler_list_errors(handlers, exc_type, message):
    with pytest.raises(exc_type) as info:
        vrelmox.Router(handlers=handlers)
    if message is not None:
        assert str(info.value) == message
    # The endpoint conversion carries no parameter note.
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize("endpoint", [200, 201])
def test_handlers_on_reserved_endpoints_are_fatal(endpoint):
    # Without callbacks the tuple adds nothing, reserved endpoint or not.
    vrelmox.Router(handlers=[(endpoint, None, None)])
    with pytest.raises(BaseException) as info:
        vrelmox.Router(handlers=[(endpoint, None, print)])
    # The panic exception is not an Exception: `except Exception` does not swallow it.
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "reserved internal endpoint handlers must not be user-registered"


@pytest.fixture
def unregistered_endpoint():
    endpoint = 250
    assert not vrelmox.endpoint_exists(endpoint)
    yield endpoint
    vrelmox.remove_endpoint(endpoint)


def test_handler_endpoint_is_registered_and_stays_after_a_failed_constructor(
        unregistered_endpoint):
    with pytest.raises(ValueError, match="bad e2e_mode"):
        vrelmox.Router(handlers=[(unregistered_endpoint, print, None)], e2e_mode=7)
    name = vrelmox.endpoint_info(unregistered_endpoint)["name"]
    assert name == f"ENDPOINT_{unregistered_endpoint}"


def test_handler_endpoint_registration_failure_is_fatal(unregistered_endpoint, schema):
    # The generated name is taken by another endpoint.
    schema.endpoint(name=f"ENDPOINT_{unregistered_endpoint}")
    with pytest.raises(BaseException) as info:
        vrelmox.Router(handlers=[(unregistered_endpoint, print, None)])
    assert not isinstance(info.value, Exception)
    assert str(info.value).startswith("endpoint handler endpoint registration failed")


def test_singleton(run_python):
    out = run_python("""
        import vrelmox
        R = vrelmox.Router

        def error(**options):
            try:
                R.new_singleton(**options)
            except BaseException as e:
                return f"{type(e).__name__}: {e}"

        # A first call that fails a check leaves the slot empty.
        print(error(e2e_mode=7))
        first = R.new_singleton(hostname="solo", handlers=[(202, print, None)])
        second = R.new_singleton(e2e_mode=255, timesync_role=0, hostname=None)
        print(type(second) is R, second is not first)
        # One core router: side ids continue across the two objects.
        print(first.add_side_packed("a", print), second.add_side_packed("b", print))
        print(error(hostname="other"))
        print(error(max_queue_budget=102400))
        print(error(e2e_mode=7))
        print(error(e2e_mode=-1))
        # A router made by the constructor is independent of the singleton.
        print(R().add_side_packed("c", print))
    """)
    assert out.splitlines() == [
        "ValueError: bad e2e_mode",
        "True True",
        "0 1",
        "RuntimeError: Router singleton already exists; cannot modify constructor options",
        "RuntimeError: Router singleton already exists; cannot modify constructor options",
        "RuntimeError: Router singleton already exists; cannot modify constructor options",
        "OverflowError: out of range integral type conversion attempted",
        "0",
    ]


def test_singleton_slot_filled_while_building(run_python):
    # The clock runs during construction and fills the slot first: the outer call loses.
    out = run_python("""
        import vrelmox
        inner = []

        def clock():
            if not inner:
                inner.append(vrelmox.Router.new_singleton())
            return 0

        try:
            vrelmox.Router.new_singleton(now_ms=clock)
        except RuntimeError as e:
            print(e)
        print(vrelmox.Router.new_singleton().add_side_packed("a", print))
    """)
    assert out.splitlines() == ["Router singleton already exists", "0"]


def test_routers_wired_into_a_cycle_are_collected():
    # Each router's side calls the other: a reference cycle through the core's callbacks.
    a, b = vrelmox.Router(), vrelmox.Router()

    def a_to_b(frame):
        b.receive_packed(frame)

    def b_to_a(frame):
        a.receive_packed(frame)

    a.add_side_packed("a-b", a_to_b)
    b.add_side_packed("b-a", b_to_a)
    gone = [weakref.ref(a_to_b), weakref.ref(b_to_a)]
    del a, b, a_to_b, b_to_a
    gc.collect()
    assert [ref() for ref in gone] == [None, None]


def test_subclasses_construct_their_own_class():
    class Station(vrelmox.Router):
        pass

    station = Station(hostname="station")
    assert type(station) is Station
    assert station.add_side_packed("radio", print) == 0
    del station
    gc.collect()
