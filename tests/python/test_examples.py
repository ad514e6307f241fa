"""The Python programs in examples/ run as the README shows them."""
import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_first_packet():
    result = subprocess.run([sys.executable, str(EXAMPLES / "first_packet.py")],
                            capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout == "ground got 21.5 C from sensor\n"


def test_readme_shows_the_first_programs():
    readme = (EXAMPLES.parent / "README.md").read_text()
    for program in (EXAMPLES / "first_packet.py", EXAMPLES / "c" / "first_packet.c"):
        assert program.read_text() in readme, program.name
