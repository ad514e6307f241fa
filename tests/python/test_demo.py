"""The demo of the README delivers everything it sends: the sensor prints the operator's message,
the recorder's SD card holds every reading the sensor logged for it, and the ground station
prints every battery reading."""
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_delivers_everything_it_sends():
    run = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120,
                         check=True)
    lines = run.stdout.splitlines()

    def counts(marker):
        line = next(line for line in lines if marker in line)
        return dict((k, int(v)) for k, v in re.findall(r"([A-Z_]+) (\d+)", line.split(marker)[1]))

    sent = counts("sensor   sent ")
    held = counts("SD card holds ")
    assert sent["BATTERY_STATUS"] >= 1
    # GPS fixes, IMU samples and battery readings are all for the SD card (heartbeats, for the
    # radio only, are not counted).
    assert held == sent
    batteries = [line for line in lines if "ground   battery" in line]
    assert len(batteries) == sent["BATTERY_STATUS"]
    assert any("sensor   operator says 'hold altitude'" in line for line in lines)
