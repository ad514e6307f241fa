"""Shared fixtures: scratch schema entries that are removed again, tuning settings restored
after each test, fresh interpreters for import-time behaviour, and nodes in processes of their
own (process_node.py) that end with the test."""
import itertools
import os
import subprocess
import sys
import textwrap

import pytest

import vrelmox

# Ids no test document or built-in uses; each scratch entry takes the next one. The ranges are
# cycled: every test's entries are removed at its teardown, so an id is free again when it comes
# round. They end well below the wire's limits (endpoint 255, data type 4095), so that the ids
# the registry hands to documents' records after them stay within what the wire carries.
_endpoint_ids = itertools.cycle(range(120, 200))
_type_ids = itertools.cycle(range(3000, 4000))

ELEMENT_KINDS = {
    "Float64": 0, "Float32": 1, "UInt8": 2, "UInt16": 3, "UInt32": 4, "UInt64": 5,
    "UInt128": 6, "Int8": 7, "Int16": 8, "Int32": 9, "Int64": 10, "Int128": 11,
    "Bool": 12, "String": 13, "Binary": 14, "NoData": 15,
}


class Schema:
    """Registers endpoints and data types under fresh ids and names; removes them at teardown."""

    def __init__(self):
        self._endpoints = []
        self._types = []
        self._endpoint = None

    def endpoint(self, **fields):
        eid = next(_endpoint_ids)
        fields.setdefault("name", f"TEST_EP_{eid}")
        vrelmox.register_endpoint(eid, **fields)
        self._endpoints.append(eid)
        return eid

    def data_type(self, kind, count=None, endpoints=None, **fields):
        """A Static type of `count` elements of `kind` ("UInt16", ...), Dynamic when count is None."""
        ty = next(_type_ids)
        if endpoints is None:
            if self._endpoint is None:
                self._endpoint = self.endpoint()
            endpoints = [self._endpoint]
        fields.setdefault("name", f"TEST_TYPE_{ty}")
        vrelmox.register_data_type(
            ty, fields.pop("name"), count is not None, count or 0, ELEMENT_KINDS[kind],
            0, endpoints, **fields)
        self._types.append(ty)
        return ty

    def cleanup(self):
        for ty in self._types:
            vrelmox.remove_data_type(ty)
        for eid in self._endpoints:
            vrelmox.remove_endpoint(eid)


@pytest.fixture
def schema():
    s = Schema()
    yield s
    s.cleanup()


@pytest.fixture(autouse=True)
def restore_tuning():
    saved = vrelmox.runtime_tuning_config()
    yield
    vrelmox.set_runtime_tuning_config(**saved)


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter with extra environment variables; returns its stdout."""

    def run(code, **env):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env={**os.environ, **env}, capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run


@pytest.fixture
def spawn():
    """Starts a node in a process of its own (process_node.ProcessNode: kind, name, number of
    sides, settings); every node started is ended after the test."""
    from process_node import ProcessNode
    nodes = []

    def make(kind, name, sides, **settings):
        node = ProcessNode(kind, name, sides, **settings)
        nodes.append(node)
        return node

    yield make
    for node in nodes:
        node.close()
