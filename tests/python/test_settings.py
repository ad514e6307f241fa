"""Module functions over the runtime tuning settings and the device identifier."""
import pytest

import vrelmox

DEFAULTS = {
    "payload_compress_threshold": 128, "static_string_length": 1024, "static_hex_length": 1024,
    "string_precision": 8, "max_handler_retries": 3, "reliable_retransmit_ms": 200,
    "reliable_max_retries": 8, "reliable_max_pending": 32, "reliable_max_return_routes": 128,
    "reliable_max_end_to_end_pending": 32, "reliable_max_end_to_end_ack_cache": 128,
}


def test_defaults_in_a_fresh_process(run_python):
    out = run_python("""
        import vrelmox
        print(list(vrelmox.runtime_tuning_config().items()))
        print(vrelmox.runtime_device_identifier())
    """)
    settings, identifier = out.splitlines()
    assert settings == repr(list(DEFAULTS.items()))
    assert identifier == "TEST_PLATFORM"


def test_set_replaces_given_values_and_returns_all():
    assert vrelmox.set_runtime_tuning_config() == vrelmox.runtime_tuning_config()
    result = vrelmox.set_runtime_tuning_config(payload_compress_threshold=0, string_precision=0,
                                               reliable_retransmit_ms=2**32 - 1)
    assert list(result) == list(DEFAULTS)
    assert result == vrelmox.runtime_tuning_config()
    assert (result["payload_compress_threshold"], result["string_precision"],
            result["reliable_retransmit_ms"]) == (0, 0, 2**32 - 1)
    # Positional arguments follow the signature.
    assert vrelmox.set_runtime_tuning_config(None, 77)["static_string_length"] == 77


@pytest.mark.parametrize("zeroed", [k for k in DEFAULTS
                                    if k not in ("payload_compress_threshold",
                                                 "string_precision")])
def test_zero_is_refused_and_nothing_changes(zeroed):
    before = vrelmox.runtime_tuning_config()
    with pytest.raises(RuntimeError, match=r"^Telemetry error: BadArg$"):
        vrelmox.set_runtime_tuning_config(payload_compress_threshold=5, **{zeroed: 0})
    assert vrelmox.runtime_tuning_config() == before


@pytest.mark.parametrize("arguments, exc_type", [
    ({"reliable_retransmit_ms": 2**32}, OverflowError),
    ({"reliable_max_retries": -1}, OverflowError),
    ({"max_handler_retries": -1}, OverflowError),
    ({"static_hex_length": "16"}, TypeError),
])
def test_conversion_failure_changes_nothing(arguments, exc_type):
    before = vrelmox.runtime_tuning_config()
    with pytest.raises(exc_type):
        vrelmox.set_runtime_tuning_config(static_string_length=5, **arguments)
    assert vrelmox.runtime_tuning_config() == before


def test_device_identifier(run_python):
    out = run_python("""
        import vrelmox
        print(vrelmox.set_runtime_device_identifier("bench-node"))
        try:
            vrelmox.set_runtime_device_identifier(value="")
        except RuntimeError as error:
            print(error)
        print(vrelmox.runtime_device_identifier())
    """)
    assert out.splitlines() == ["bench-node", "Telemetry error: BadArg", "bench-node"]
