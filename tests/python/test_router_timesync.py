"""Router time sync methods: configure_timesync and its argument checks, poll_timesync,
network_time and network_time_ms, every local setter (against Python's datetime as the calendar
oracle), and two Routers agreeing on one network clock."""
import datetime
import inspect

import pytest
from hypothesis import given, settings, strategies as st

import vrelmox

from router_links import Node, link

UTC = datetime.timezone.utc
KEYS = ["unix_time_ms", "year", "month", "day", "hour", "minute", "second", "nanosecond"]


class Clock:
    def __init__(self, ms=1000):
        self.ms = ms

    def __call__(self):
        return self.ms


def router(clock=None, **options):
    return vrelmox.Router(now_ms=clock or Clock(), **options)


def expected_time(moment):
    """The network_time dict of an aware datetime, by Python's own calendar."""
    delta = moment - datetime.datetime(1970, 1, 1, tzinfo=UTC)
    return {"unix_time_ms": delta // datetime.timedelta(milliseconds=1), "year": moment.year,
            "month": moment.month, "day": moment.day, "hour": moment.hour,
            "minute": moment.minute, "second": moment.second,
            "nanosecond": moment.microsecond // 1000 * 1_000_000}


def test_signatures():
    def params(method):
        return list(inspect.signature(method).parameters)[1:]

    assert params(vrelmox.Router.configure_timesync) == [
        "enabled", "role", "priority", "source_timeout_ms", "announce_interval_ms",
        "request_interval_ms", "consumer_promotion_enabled", "max_slew_ppm"]
    assert str(inspect.signature(vrelmox.Router.set_local_network_time)) == (
        "(self, /, year=None, month=None, day=None, hour=None, minute=None, second=None, "
        "nanosecond=None)")
    assert params(vrelmox.Router.set_local_network_datetime_millis) == [
        "year", "month", "day", "hour", "minute", "second", "millisecond"]
    assert params(vrelmox.Router.network_time) == []


def test_configure_timesync_arguments():
    r = router()
    with pytest.raises(ValueError, match="^bad timesync role$"):
        r.configure_timesync(enabled=False, role=3)
    with pytest.raises(OverflowError) as caught:
        r.configure_timesync(role=256)  # refused by the conversion, not the role check
    assert "role" in str(caught.value.__notes__)
    with pytest.raises(TypeError):
        r.configure_timesync(enabled=1)
    r.configure_timesync(max_slew_ppm=2_000_000)  # the core uses 999999
    r.configure_timesync(True, 2, 5, 100, 10, 10, False, 0)
    r.configure_timesync(enabled=False)
    assert r.poll_timesync() is False


def test_reads_of_a_fresh_router():
    r = router()
    assert r.network_time() is None
    assert r.network_time_ms() is None
    assert r.poll_timesync() is False  # a consumer with no time of its own and no source


@settings(max_examples=200, deadline=None)
@given(st.datetimes(min_value=datetime.datetime(1970, 1, 1),
                    max_value=datetime.datetime(9999, 12, 30)),
       st.integers(min_value=0, max_value=10**12))
def test_the_clock_follows_the_calendar(moment, elapsed_ms):
    moment = moment.replace(microsecond=moment.microsecond // 1000 * 1000, tzinfo=UTC)
    clock = Clock(5)
    r = router(clock)
    r.set_local_network_datetime_millis(moment.year, moment.month, moment.day, moment.hour,
                                        moment.minute, moment.second, moment.microsecond // 1000)
    assert r.network_time() == expected_time(moment)
    clock.ms += elapsed_ms
    start = expected_time(moment)["unix_time_ms"]
    # A leap of more than 2 s beyond the time the system saw pass (a few milliseconds here) may
    # be a bad reading: held (the time stands still) until the readings after it ran on for a
    # second, then followed.
    first = r.network_time_ms()
    if elapsed_ms <= 2000:
        assert first == start + elapsed_ms
    elif elapsed_ms >= 60_000:
        assert first == start  # no test stalls a minute between two readings
    else:
        assert first in (start, start + elapsed_ms)
    if first == start and elapsed_ms > 0:
        # Followed a second later: the date-time the host gave runs on as the readings after the
        # step do, not by the step itself.
        clock.ms += 1000
        elapsed_ms = 1000
    assert r.network_time_ms() == start + elapsed_ms
    try:
        later = moment + datetime.timedelta(milliseconds=elapsed_ms)
    except OverflowError:  # past the oracle's last year
        return
    assert r.network_time() == expected_time(later)
    assert list(r.network_time()) == KEYS


@settings(max_examples=200, deadline=None)
@given(st.integers(min_value=1970, max_value=2400), st.integers(min_value=1, max_value=12),
       st.integers(min_value=1, max_value=31))
def test_days_past_the_months_end_count_on(year, month, day):
    r = router()
    r.set_local_network_datetime(year, month, day, 0, 0, 0)
    first = datetime.datetime(year, month, 1, tzinfo=UTC)
    assert r.network_time() == expected_time(first + datetime.timedelta(days=day - 1))


def test_partial_local_times():
    clock = Clock()
    r = router(clock)
    r.set_local_network_time_hm(hour=25, minute=0)  # no range check
    assert r.network_time() == {"hour": 25, "minute": 0}
    r.set_local_network_time_hms(10, 30, 0)
    clock.ms += 60_000
    assert r.network_time() == {"hour": 10, "minute": 30, "second": 0}  # a time alone stays
    assert r.network_time_ms() is None
    r.set_local_network_time_hms_millis(1, 2, 3, 250)
    assert r.network_time()["nanosecond"] == 250_000_000
    r.set_local_network_time_hms_millis(1, 2, 3, 5000)
    assert r.network_time()["nanosecond"] == 4_294_967_295
    r.set_local_network_time_hms_nanos(1, 2, 3, 7)
    assert r.network_time()["nanosecond"] == 7
    r.set_local_network_date(-44, 3, 15)
    assert r.network_time() == {"year": -44, "month": 3, "day": 15, "hour": 1, "minute": 2,
                                "second": 3, "nanosecond": 7}
    assert r.network_time_ms() is None  # before 1970: no Unix time


def test_a_date_and_a_time_of_day_compose():
    clock = Clock()
    r = router(clock)
    r.set_local_network_date(2024, 5, 17)
    r.set_local_network_time_hms(12, 30, 0)
    clock.ms += 1500
    assert r.network_time() == expected_time(datetime.datetime(2024, 5, 17, 12, 30, 1, 500_000,
                                                               tzinfo=UTC))


def test_set_local_network_time_by_fields():
    r = router()
    r.set_local_network_time(year=2024, hour=7)
    assert r.network_time() == {"year": 2024, "hour": 7}
    r.set_local_network_datetime(2024, 5, 17, 12, 30, 0)
    r.set_local_network_time()  # drops the complete time only
    assert r.network_time_ms() == expected_time(
        datetime.datetime(2024, 5, 17, 12, 30, tzinfo=UTC))["unix_time_ms"]  # the clock runs on
    r.set_local_network_time(None, None, None, 3, None, None, 9)
    assert r.network_time()["hour"] == 12  # the clock answers while it is set


def test_invalid_complete_times_set_no_clock():
    r = router()
    r.set_local_network_datetime_millis(2024, 1, 1, 0, 0, 0, 1500)
    assert r.network_time() == {"year": 2024, "month": 1, "day": 1, "hour": 0, "minute": 0,
                                "second": 0, "nanosecond": 1_500_000_000}
    r.set_local_network_datetime_nanos(2024, 13, 1, 0, 0, 0, 0)
    assert r.network_time()["month"] == 13
    assert r.network_time_ms() is None


def test_configure_timesync_forgets_the_local_time():
    r = router()
    r.set_local_network_datetime(2024, 5, 17, 12, 30, 0)
    assert r.network_time_ms() is not None
    r.configure_timesync()
    assert r.network_time() is None


def test_an_own_source_announces_once_per_interval():
    clock = Clock()
    r = router(clock, timesync_role=1)
    assert r.poll_timesync() is True  # a source even without a time of its own
    assert r.poll_timesync() is False
    clock.ms += 1000
    assert r.poll_timesync() is True


def test_setter_arguments():
    r = router()
    with pytest.raises(TypeError):
        r.set_local_network_date(2024, 5)
    with pytest.raises(OverflowError):
        r.set_local_network_time_hm(256, 0)
    with pytest.raises(OverflowError):
        r.set_local_network_date(2**31, 1, 1)
    with pytest.raises(OverflowError):
        r.set_local_network_time_hms_millis(1, 2, 3, 65536)
    with pytest.raises(TypeError):
        r.set_local_network_time(year="2024")
    assert r.network_time() is None


def test_two_routers_agree_on_the_network_clock():
    clock = Clock(5000)
    source = Node("source", now_ms=clock, timesync_role=1, timesync_priority=10)
    consumer = Node("consumer", now_ms=clock)
    link(source, consumer)
    source.router.set_local_network_datetime(2024, 5, 17, 12, 0, 0)
    for _ in range(30):
        clock.ms += 100
        source.router.periodic(0)
        consumer.router.periodic(0)
    assert consumer.router.network_time_ms() == source.router.network_time_ms()
    assert consumer.router.network_time() == expected_time(
        datetime.datetime(2024, 5, 17, 12, 0, 3, tzinfo=UTC))
    # Each knows the other through discovery; the source lists itself as a time source, and the
    # consumer learns it from the source's announcements.
    for node in (source, consumer):
        boards = {b["sender_id"]: b for b in node.router.export_topology()["routers"]}
        assert set(boards) == {"source", "consumer"}
        assert boards["source"]["reachable_timesync_sources"] == ["source"]


class GlitchingClock(Clock):
    """Reads `ms`, except that the readings after `glitch(bad)` give each bad value once (an
    exception is raised)."""

    def __init__(self, ms):
        super().__init__(ms)
        self.pending = []

    def __call__(self):
        if not self.pending:
            return self.ms
        bad = self.pending.pop(0)
        if isinstance(bad, BaseException):
            raise bad
        return bad


def timesync_pair(start_ms):
    clocks = {name: GlitchingClock(start_ms) for name in ("source", "consumer")}
    source = Node("source", now_ms=clocks["source"], timesync_role=1, timesync_priority=10)
    consumer = Node("consumer", now_ms=clocks["consumer"])
    link(source, consumer)
    source.router.set_local_network_datetime(2024, 5, 17, 12, 0, 0)

    def run(rounds, step_ms=10):
        for _ in range(rounds):
            for clock in clocks.values():
                clock.ms += step_ms
            source.router.periodic(0)
            consumer.router.periodic(0)

    run(300)
    return clocks, {"source": source, "consumer": consumer}, run


@pytest.mark.parametrize("bad", [ValueError("clock broken"), None, "junk", -1, 2**64, 0,
                                 4_000_000, 10**13, float("nan")])
@pytest.mark.parametrize("at", ["source", "consumer"])
def test_one_bad_clock_reading_moves_no_network_time(bad, at):
    # Clocks reading about 5,000,000 ms: one failed, junk or implausible reading at either node
    # moves neither node's network time by more than the 1,020 ms that pass.
    clocks, nodes, run = timesync_pair(5_000_000)
    before = {name: node.router.network_time_ms() for name, node in nodes.items()}
    assert before["source"] == before["consumer"]
    clocks[at].pending.append(bad)
    assert abs(nodes[at].router.network_time_ms() - before[at]) <= 1  # reads the bad value
    assert not clocks[at].pending
    run(102)
    for name, node in nodes.items():
        assert abs(node.router.network_time_ms() - before[name] - 1020) <= 5, name


@pytest.mark.parametrize("bad", [ValueError("clock broken"), 0, 5_000_000 + 1_800_000, 10**13])
@pytest.mark.parametrize("stretch", ["one call", "three calls", "a second"])
def test_bad_clock_readings_for_a_call_or_a_second_move_no_network_time(bad, stretch):
    # The source's clock (reading about 5,000,000 ms) fails, returns 0, half an hour ahead or
    # junk, for every reading of a whole periodic call, of three calls or of a second of calls:
    # neither node's network time moves by more than the time that passes.
    clocks, nodes, run = timesync_pair(5_000_000)
    before = {name: node.router.network_time_ms() for name, node in nodes.items()}
    calls = {"one call": 1, "three calls": 3, "a second": 100}[stretch]
    clocks["source"].pending.extend([bad] * 10_000)  # more than the calls read
    for _ in range(calls):
        for clock in clocks.values():
            clock.ms += 10
        nodes["source"].router.periodic(0)
        nodes["consumer"].router.periodic(0)
    assert nodes["source"].router.network_time_ms() - before["source"] <= 10 * calls
    clocks["source"].pending.clear()
    run(300)
    passed = 10 * (calls + 300)
    for name, node in nodes.items():
        assert abs(node.router.network_time_ms() - before[name] - passed) <= 20, name


def test_a_float_clock_is_read_in_whole_milliseconds():
    clock = Clock(1_715_947_200_000.75)
    r = router(clock)
    r.set_local_network_datetime(2024, 5, 17, 12, 0, 0)
    clock.ms += 1500.5
    assert r.network_time_ms() == 1_715_947_200_000 + 1501
