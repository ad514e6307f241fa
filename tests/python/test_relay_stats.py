"""Relay.client_stats, export_runtime_stats and export_memory_layout_json, and the golden documents
of tests/data/stats_golden for a Relay between the two Routers of script.json."""
import json

import pytest

import vrelmox
from stats_golden import assert_same_order, golden, golden_schema, script_frames  # noqa: F401


class RelayLine:
    """sensor-one - relay-one - ground-one as the C++ test network joins them: one plain packed
    link from each Router to the Relay (sides "to-<peer's index>", the nodes' indexes 0, 1 and 2),
    frames waiting on the link until they are delivered, and every node's own announcements kept
    off its links."""

    def __init__(self):
        self.clock = [1000]
        now = lambda: self.clock[0]  # noqa: E731
        self.desk = []
        self.sensor = vrelmox.Router(now_ms=now, hostname="sensor-one")
        self.relay = vrelmox.Relay(now_ms=now)
        self.relay.set_sender_id("relay-one")
        self.ground = vrelmox.Router(now_ms=now, hostname="ground-one",
                                     handlers=[(230, self.desk.append, None)])
        self.links = [self.join(self.sensor, "to-1", self.relay, "to-0"),
                      self.join(self.relay, "to-2", self.ground, "to-1")]

    @staticmethod
    def add(node, name, tx):
        side = node.add_side_packed(name, tx)
        node.set_typed_route(None, 7, side, False)
        return side

    def join(self, a, a_name, b, b_name):
        """A link: the frames waiting for b and for a, and how each end receives."""
        link = {"to_b": [], "to_a": []}
        a_side = self.add(a, a_name, lambda frame: link["to_b"].append(bytes(frame)))
        b_side = self.add(b, b_name, lambda frame: link["to_a"].append(bytes(frame)))
        link["receive_b"] = self.receiver(b, b_side)
        link["receive_a"] = self.receiver(a, a_side)
        return link

    @staticmethod
    def receiver(node, side):
        if isinstance(node, vrelmox.Relay):
            return lambda frame: node.rx_packed_from_side(side, frame)
        return lambda frame: node.receive_packed_from_side(side, frame)

    def run_until_quiet(self):
        while True:
            for link in self.links:
                for towards in ("b", "a"):
                    batch, link[f"to_{towards}"][:] = list(link[f"to_{towards}"]), []
                    for frame in batch:
                        link[f"receive_{towards}"](frame)
            for node in (self.sensor, self.relay, self.ground):
                node.periodic(0)
            if not any(link["to_b"] or link["to_a"] for link in self.links):
                return


def test_golden_documents(golden_schema):
    frames = script_frames(golden_schema)
    line = RelayLine()
    line.sensor.transmit_packed_message(frames["reading_a"])
    line.sensor.transmit_packed_message(frames["reading_b"])
    line.run_until_quiet()
    line.links[0]["to_b"].append(frames["announce"])
    line.run_until_quiet()
    assert [p.payload for p in line.desk] == [frames["reading_a"][-8:-4],
                                              frames["reading_b"][-8:-4]]
    assert line.ground.client_stats("sensor-one") is not None
    line.clock[0] = 1250

    layout = line.relay.export_memory_layout_json()
    schema_bytes = json.loads(layout)["schema_bytes_used"]
    assert layout == golden("relay_memory_layout.json", schema_bytes)
    for exported, name in [
        (line.relay.client_stats("sensor-one"), "relay_client_stats.json"),
        (line.relay.export_runtime_stats(), "relay_runtime_stats.json"),
        (line.relay.export_topology(), "relay_topology.json"),
    ]:
        assert_same_order(exported, json.loads(golden(name, schema_bytes)))
    assert line.relay.client_stats("ground-one") is None


def test_a_new_relays_exports():
    relay = vrelmox.Relay(now_ms=lambda: 10)
    relay.add_side_packet("radio", lambda packet: None)
    assert relay.client_stats("nobody") is None
    assert relay.client_stats(sender_id="") is None
    with pytest.raises(TypeError) as raised:
        relay.client_stats(5)
    assert raised.value.__notes__ == ["while processing 'sender_id'"]
    stats = relay.export_runtime_stats()
    assert [side["side_name"] for side in stats["sides"]] == ["radio"]
    assert stats["queues"]["replay_len"] == 0
    assert stats["reliable"]["end_to_end_pending_count"] == 0
    layout = json.loads(relay.export_memory_layout_json())
    assert list(layout)[:2] == ["kind", "shared_queue_bytes_used"]
    assert layout["kind"] == "relay"
    assert "isr_rx_queue_len" not in layout and "network_variable_cache_len" not in layout
