"""Router.export_topology: the dictionary of the node's view of the network, key for key the
topology document the C interface writes for the same Router."""
import json
import pathlib

import pytest

import vrelmox

EXPECTED = pathlib.Path(__file__).resolve().parents[1] / "data" / "topology_fresh_router.json"
EXPORT_EP = 141  # the endpoint of the shared expected document


@pytest.fixture
def export_endpoint():
    vrelmox.register_endpoint(EXPORT_EP, "EXPORT_EP")
    yield EXPORT_EP
    vrelmox.remove_endpoint(EXPORT_EP)


def fresh_router(handlers=None):
    router = vrelmox.Router(now_ms=lambda: 1000, hostname='ground "A"\t1', handlers=handlers)
    router.add_side_packed("radio", lambda data: None)
    return router


def test_method_signature():
    assert vrelmox.Router.export_topology.__text_signature__ == "($self)"


def test_dict_is_the_topology_document(export_endpoint):
    router = fresh_router([(export_endpoint, lambda packet: None, None)])
    exported = router.export_topology()
    # Same keys in the same order, same values, same escaping.
    text = json.dumps(exported, separators=(",", ":"), ensure_ascii=False)
    assert text == EXPECTED.read_text(encoding="utf-8")
    assert exported == json.loads(EXPECTED.read_text(encoding="utf-8"))


def test_names_follow_the_registry_at_each_call(export_endpoint):
    router = fresh_router([(export_endpoint, lambda packet: None, None)])
    assert router.export_topology()["advertised_endpoints"] == ["EXPORT_EP"]
    vrelmox.remove_endpoint(export_endpoint)
    try:
        exported = router.export_topology()
        assert exported["advertised_endpoints"] == [f"endpoint_{export_endpoint}"]
        assert exported["routers"][0]["reachable_endpoint_ids"] == [export_endpoint]
    finally:
        vrelmox.register_endpoint(export_endpoint, "EXPORT_EP")


def test_a_router_without_handlers():
    exported = vrelmox.Router(now_ms=lambda: 7, hostname="solo").export_topology()
    assert list(exported) == [
        "advertised_endpoints", "advertised_endpoint_ids", "advertised_timesync_sources",
        "routers", "links", "routes", "current_announce_interval_ms", "next_announce_ms"]
    assert exported["routers"] == [{
        "sender_id": "solo", "reachable_endpoints": [], "reachable_endpoint_ids": [],
        "reachable_timesync_sources": [], "connections": []}]
    assert exported["links"] == [] and exported["routes"] == []
    assert exported["current_announce_interval_ms"] == 250
