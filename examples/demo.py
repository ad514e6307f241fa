"""A small telemetry network in one process.

Three Routers on a line, joined by in-process links:

    sensor --(packed bytes)--> recorder --(radio frames, ipv4_like profile)--> ground

The sensor board logs GPS fixes, IMU samples, battery readings and heartbeats; the flight
recorder forwards everything and keeps what is addressed to its SD card; the ground station
prints the first packet of each type and the battery readings, and sends one operator message
back up to the sensor's debug port. Once a second each Router's runtime statistics give a short
summary: packets per second in and out of each side, transmit retries and bytes queued. The run
ends by itself after a few seconds.
"""
import collections
import math
import pathlib
import struct
import time

import vrelmox

RUN_SECONDS = 3.0
TICK_SECONDS = 0.02  # the sensor's IMU rate: 50 Hz
FLOAT = vrelmox.ElemKind.FLOAT

schema_path = pathlib.Path(__file__).with_name("schema.json")
vrelmox.register_schema_json_file(str(schema_path))
ty = {name: vrelmox.data_type_info_by_name(name)["id"]
      for name in ("GPS_DATA", "IMU_DATA", "BATTERY_STATUS", "HEARTBEAT", "MESSAGE_DATA")}
name_of = {v: k for k, v in ty.items()}
ep = {name: vrelmox.endpoint_info_by_name(name)["id"]
      for name in ("SD_CARD", "RADIO", "GROUND_STATION", "DEBUG_PORT")}
start = time.monotonic()


def stamp():
    return f"[{time.monotonic() - start:4.2f}s]"


class Ground:
    """The radio handler prints the first packet of each type; the console handler shows what an
    operator reads (battery, messages)."""

    def __init__(self):
        self.seen = set()

    def on_radio(self, packet):
        kind = name_of.get(packet.ty, str(packet.ty))
        if kind not in self.seen:
            self.seen.add(kind)
            print(f"{stamp()} ground   first {packet.header_string()}")

    def on_console(self, packet):
        if packet.ty == ty["BATTERY_STATUS"]:
            volts, amps = packet.data_as_f32()
            print(f"{stamp()} ground   battery {volts:.2f} V {amps:.2f} A from {packet.sender}")


class Summary:
    """Once a second, one line per Router from its runtime statistics: the packets each side took
    in and sent out per second since the last line, the transmit retries so far and the bytes
    waiting in its queues."""

    def __init__(self, routers):
        self.routers = routers
        self.last = {}
        self.window_start = time.monotonic()

    def report(self, final=False):
        elapsed = time.monotonic() - self.window_start
        if elapsed < 1.0 and not final:
            return
        for name, router in self.routers.items():
            stats = router.export_runtime_stats()
            sides = []
            for side in stats["sides"]:
                counts = (side["rx_packets"], side["tx_packets"])
                before = self.last.get((name, side["side_id"]), (0, 0))
                self.last[(name, side["side_id"])] = counts
                rx, tx = ((now - then) / elapsed for now, then in zip(counts, before))
                sides.append(f"{side['side_name']} {rx:3.0f} in {tx:3.0f} out")
            retries = sum(side["tx_retries"] for side in stats["sides"])
            queued = stats["queues"]["rx_bytes"] + stats["queues"]["tx_bytes"]
            print(f"{stamp()} {name:8} packets/s: {', '.join(sides)}; "
                  f"{retries} retries, {queued} bytes queued")
        self.window_start = time.monotonic()


ground_station = Ground()
sd_card = collections.Counter()
sent = collections.Counter()  # what the sensor logged, by type

# No keys in this demo, so end-to-end sealing is off (mode 0 seals only types that require it).
sensor = vrelmox.Router(hostname="sensor", e2e_mode=0, handlers=[
    (ep["DEBUG_PORT"], lambda p: print(f"{stamp()} sensor   operator says {p.data_as_string()!r}"),
     None)])
recorder = vrelmox.Router(hostname="recorder", e2e_mode=0, handlers=[
    (ep["SD_CARD"], lambda p: sd_card.update([name_of.get(p.ty, p.ty)]), None)])
ground = vrelmox.Router(hostname="ground", e2e_mode=0, handlers=[
    (ep["RADIO"], ground_station.on_radio, None),
    (ep["GROUND_STATION"], ground_station.on_console, None)])


def connect(a, b, **profile):
    """An in-process link: each side's transmit callable hands the frame to the peer's side,
    which only queues it; the peer's own processing handles it."""
    sides = {}
    add_a = a.add_side_packed_profile if profile else a.add_side_packed
    add_b = b.add_side_packed_profile if profile else b.add_side_packed
    sides["a"] = add_a(f"to {b.sender_id}",
                       lambda frame: b.receive_packed_queue_from_side(sides["b"], frame), **profile)
    sides["b"] = add_b(f"to {a.sender_id}",
                       lambda frame: a.receive_packed_queue_from_side(sides["a"], frame), **profile)


summary = Summary({"sensor": sensor, "recorder": recorder, "ground": ground})
connect(sensor, recorder)
connect(recorder, ground, profile="ipv4_like", max_frame_bytes=64)
print("network: sensor --packed--> recorder --ipv4_like radio, 64-byte frames--> ground")

tick = 0
deadline = start + RUN_SECONDS
while time.monotonic() < deadline:
    t = tick * TICK_SECONDS
    # IMU at 50 Hz, queued: it leaves with the sensor's periodic processing.
    imu = [math.sin(t), math.cos(t), 9.81, 0.01 * tick, -0.02, 0.5]
    sensor.log_f32(ty["IMU_DATA"], imu, queue=True)
    sent["IMU_DATA"] += 1
    if tick % 10 == 0:  # GPS at 5 Hz, sent at once
        fix = struct.pack("<3d", 52.52 + 1e-5 * tick, 13.405, 34.0 + t)
        sensor.log(ty["GPS_DATA"], fix, 8, FLOAT)
        sent["GPS_DATA"] += 1
    if tick % 10 == 5:  # heartbeat at 5 Hz
        sensor.log_bytes(ty["HEARTBEAT"], b"")
    if tick % 50 == 0:  # battery at 1 Hz
        sensor.log_f32(ty["BATTERY_STATUS"], [12.6 - 0.002 * tick, 1.8])
        sent["BATTERY_STATUS"] += 1
    if tick == 50:
        ground.log(ty["MESSAGE_DATA"], "hold altitude", 1, vrelmox.ElemKind.UNSIGNED)
    for router in (sensor, recorder, ground):
        router.periodic(5)
    summary.report()
    tick += 1
    time.sleep(max(0.0, start + tick * TICK_SECONDS - time.monotonic()))

for _ in range(3):
    for router in (sensor, recorder, ground):
        router.process_all_queues()
summary.report(final=True)
print(f"{stamp()} sensor   sent " + ", ".join(f"{k} {v}" for k, v in sorted(sent.items())))
print(f"{stamp()} recorder SD card holds " +
      ", ".join(f"{k} {v}" for k, v in sorted(sd_card.items())))
