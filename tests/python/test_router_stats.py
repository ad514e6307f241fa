"""Router.client_stats, export_runtime_stats and export_memory_layout_json: the dictionaries and
text of the statistics exports, and the golden documents of tests/data/stats_golden for the same
traffic the C++ test runs."""
import json
import zlib

import pytest

import vrelmox
from stats_golden import assert_same_order, golden, golden_schema, script_frames  # noqa: F401

U64_MAX = 2**64 - 1


def test_method_signatures():
    assert vrelmox.Router.client_stats.__text_signature__ == "($self, sender_id)"
    assert vrelmox.Router.export_runtime_stats.__text_signature__ == "($self)"
    assert vrelmox.Router.export_memory_layout_json.__text_signature__ == "($self)"


def test_client_stats_of_a_sender_never_heard_is_none():
    router = vrelmox.Router(now_ms=lambda: 5, hostname="solo")
    router.add_side_packed("radio", lambda frame: None)
    assert router.client_stats("nobody") is None
    assert router.client_stats(sender_id="") is None
    with pytest.raises(TypeError):
        router.client_stats(5)
    with pytest.raises(TypeError):
        router.client_stats()


class GoldenNetwork:
    """The two Routers of script.json joined by one link whose frames wait until delivered."""

    def __init__(self, script):
        self.clock = [1000]
        self.desk = []
        now = lambda: self.clock[0]  # noqa: E731
        self.sensor = vrelmox.Router(now_ms=now, hostname="sensor-one")
        self.ground = vrelmox.Router(now_ms=now, hostname="ground-one",
                                     handlers=[(230, self.desk.append, None)])
        self.to_ground, self.to_sensor = [], []
        self.sensor_side = self.sensor.add_side_packed(
            "to-1", lambda frame: self.to_ground.append(bytes(frame)))
        self.ground_side = self.ground.add_side_packed(
            "to-0", lambda frame: self.to_sensor.append(bytes(frame)))
        # The node's own announcements stay off the link.
        self.sensor.set_typed_route(None, 7, self.sensor_side, False)
        self.ground.set_typed_route(None, 7, self.ground_side, False)

    def run_until_quiet(self):
        while True:
            batch_ground, self.to_ground[:] = list(self.to_ground), []
            batch_sensor, self.to_sensor[:] = list(self.to_sensor), []
            for frame in batch_ground:
                self.ground.receive_packed_from_side(self.ground_side, frame)
            for frame in batch_sensor:
                self.sensor.receive_packed_from_side(self.sensor_side, frame)
            self.sensor.periodic(0)
            self.ground.periodic(0)
            if not self.to_ground and not self.to_sensor:
                return


def test_golden_documents(golden_schema):
    ty = golden_schema["schema"]["data_type"]
    frames = script_frames(golden_schema)

    net = GoldenNetwork(golden_schema)
    net.ground.enable_network_variable(ty["id"], True, True)
    net.sensor.transmit_packed_message(frames["reading_a"])
    net.sensor.transmit_packed_message(frames["reading_b"])
    net.to_ground.append(frames["announce"])
    net.run_until_quiet()
    assert [p.payload for p in net.desk] == [frames["reading_a"][-8:-4], frames["reading_b"][-8:-4]]
    net.clock[0] = 1250

    layout = net.ground.export_memory_layout_json()
    schema_bytes = json.loads(layout)["schema_bytes_used"]
    assert layout == golden("ground_memory_layout.json", schema_bytes)
    for exported, name in [
        (net.ground.client_stats("sensor-one"), "ground_client_stats.json"),
        (net.ground.export_runtime_stats(), "ground_runtime_stats.json"),
        (net.sensor.export_runtime_stats(), "sensor_runtime_stats.json"),
    ]:
        assert_same_order(exported, json.loads(golden(name, schema_bytes)))
    assert net.sensor.client_stats("ground-one") is None


def test_side_dict_key_order_and_values():
    router = vrelmox.Router(now_ms=lambda: 10, hostname="solo")
    router.add_side_packed_profile("radio", lambda frame: None, profile="ipv4_like",
                                   max_frame_bytes=64)
    side = router.export_runtime_stats()["sides"][0]
    assert len(side) == 43
    assert side["side_transport_unknown_template_drops"] == 0
    keys = list(side)
    assert keys[keys.index("total_handler_retries"):][:3] == [
        "total_handler_retries", "reliable_frames_given_up", "reliable_gaps_skipped"]
    assert side["reliable_frames_given_up"] == 0
    assert list(side)[-3:] == ["max_side_transport_templates", "adaptive", "data_types"]
    assert side["side_transport_profile"] == "ipv4_like"
    assert side["max_frame_bytes"] == 64
    assert side["side_transport_min_compact_overhead_bytes"] is None
    for switch in ("reliable_enabled", "link_local_enabled", "header_template_enabled",
                   "ingress_enabled", "egress_enabled"):
        assert type(side[switch]) is bool
    assert side["adaptive"] == {
        "auto_balancing_enabled": True, "estimated_capacity_bps": 1, "peak_capacity_bps": 1,
        "current_usage_bps": 0, "peak_usage_bps": 0, "available_headroom_bps": 1,
        "effective_weight": 1, "last_observed_ms": 0, "sample_count": 0}


def test_route_rows_and_modes():
    router = vrelmox.Router(now_ms=lambda: 10, hostname="solo")
    for name in ("a", "b", "c"):
        router.add_side_packed(name, lambda frame: None)
    for source, mode in ((None, 0), (2, 1), (0, 2)):
        router.set_source_route_mode(source, mode)
    router.set_route_weight(None, 1, 7)
    router.set_route_weight(1, 0, 3)
    router.set_route(None, 0, False)
    router.set_route(2, 1, True)
    stats = router.export_runtime_stats()
    assert stats["route_modes"] == [
        {"src_side_id": 0, "selection_mode": "Failover", "cursor": 0},
        {"src_side_id": 2, "selection_mode": "Weighted", "cursor": 0},
        {"src_side_id": None, "selection_mode": "Fanout", "cursor": 0}]
    assert [r["src_side_id"] for r in stats["route_weights"]] == [1, None]
    assert stats["route_overrides"] == [
        {"src_side_id": 2, "dst_side_id": 1, "enabled": True},
        {"src_side_id": None, "dst_side_id": 0, "enabled": False}]
    assert list(stats) == ["sides", "route_modes", "route_overrides", "typed_route_overrides",
                           "route_weights", "route_priorities", "queues", "reliable",
                           "discovery", "total_handler_failures", "total_handler_retries"]


def test_memory_layout_text():
    router = vrelmox.Router(now_ms=lambda: 10, hostname="solo")
    layout = json.loads(router.export_memory_layout_json())
    assert list(layout)[:2] == ["kind", "shared_queue_bytes_used"]
    assert layout["kind"] == "router"
    assert layout["recent_rx_bytes_allocated"] == 1024
    assert layout["rx_queue_bytes_allocated"] == 102400
    assert layout["shared_queue_bytes_used"] == layout["schema_bytes_used"] + 1024


def chunk_frame(transfer, index, count, data):
    """A side frame of kind 3 (one piece of a chunked transfer), with its CRC-32."""
    head = b"VDT\x03" + transfer.to_bytes(4, "little") + index.to_bytes(2, "little")
    body = head + count.to_bytes(2, "little") + data
    return body + zlib.crc32(body).to_bytes(4, "little")


def test_unfinished_chunk_transfers_are_charged_and_shown():
    for node in (vrelmox.Router(now_ms=lambda: 10, hostname="solo"), vrelmox.Relay()):
        side = node.add_side_packed("radio", lambda frame: None)
        receive = getattr(node, "receive_packed_from_side", None) or node.rx_packed_from_side
        before = json.loads(node.export_memory_layout_json())
        receive(side, chunk_frame(7, 0, 2, bytes(100)))
        layout = json.loads(node.export_memory_layout_json())
        assert layout["side_reassembly_bytes_used"] == 116
        assert layout["side_reassembly_len"] == 1
        assert layout["shared_queue_bytes_used"] == before["shared_queue_bytes_used"] + 116
        # Removing the side lets go of the unfinished transfer.
        node.remove_side(side)
        layout = json.loads(node.export_memory_layout_json())
        assert layout["side_reassembly_bytes_used"] == 0
        assert layout["shared_queue_bytes_used"] == before["shared_queue_bytes_used"]
