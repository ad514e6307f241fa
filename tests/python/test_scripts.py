"""The set-up scripts a newcomer runs first: a long build shows that it is making progress, and a
failed one shows why."""
import os
import pathlib
import re
import subprocess
import sys
import tomllib

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROGRESS = ROOT / "scripts" / "with_progress.sh"


def run_with_progress(tmp_path, command, interval=1):
    env = dict(os.environ, VRELMOX_PROGRESS_SECONDS=str(interval))
    return subprocess.run(["bash", str(PROGRESS), "build", str(tmp_path), "3",
                           str(tmp_path / "log"), "--", "bash", "-c", command],
                          capture_output=True, text=True, timeout=60, env=env)


def test_a_long_build_reports_its_progress(tmp_path):
    # Three objects written 1.5 s apart: a line at least every second while it runs, each with
    # the objects written so far out of the total, and nothing of the command's own output.
    command = f"for i in 1 2 3; do sleep 1.5; echo chatter; touch {tmp_path}/f$i.o; done"
    result = run_with_progress(tmp_path, command)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    progress = [line for line in lines if line.startswith("build: ") and "files compiled" in line]
    assert len(progress) >= 3, lines
    assert progress[0].startswith("build: 0 of 3 files compiled")
    assert any(line.startswith("build: 2 of 3 files compiled") for line in progress), lines
    assert lines[-1].startswith("build: done in ")
    assert "chatter" not in result.stdout


def test_a_failed_build_shows_its_output_and_status(tmp_path):
    result = run_with_progress(tmp_path, "echo 'error: it broke' >&2; exit 3")
    assert result.returncode == 3
    assert "build: failed (exit status 3)" in result.stderr
    assert "error: it broke" in result.stderr


def test_the_demo_script_builds_with_progress():
    # The demo's module build (pip install -q, silent for minutes the first time) runs under the
    # progress reporter.
    demo = (ROOT / "scripts" / "demo.sh").read_text()
    assert 'bash scripts/with_progress.sh "demo: building" build/wheel' in demo
    assert demo.index("with_progress.sh") < demo.index("examples/demo.py")


def test_the_demo_counts_the_files_its_build_compiles(tmp_path):
    # The demo's progress says "n of TOTAL files compiled": TOTAL is what the module's build
    # (pip install . with the project's settings) compiles, no more and no fewer. The build is
    # configured as that install configures it and asked what it would run.
    demo = (ROOT / "scripts" / "demo.sh").read_text()
    command = re.search(r'^sources="\$\((.*)\)"$', demo, re.M).group(1)
    total = int(subprocess.run(["bash", "-c", command], cwd=ROOT, capture_output=True, text=True,
                               check=True).stdout)
    settings = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]
    defines = [f"-D{name}={value}" for name, value in settings["cmake"]["define"].items()]
    configure = subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja",
         f"-DCMAKE_BUILD_TYPE={settings['cmake']['build-type']}",
         f"-DPython_EXECUTABLE={sys.executable}", *defines],
        capture_output=True, text=True, timeout=300)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    # The commands of the default build, one line each: the compilations name one source.
    commands = subprocess.run(["ninja", "-C", str(tmp_path), "-t", "commands"],
                              capture_output=True, text=True, timeout=300)
    assert commands.returncode == 0, commands.stdout + commands.stderr
    compiled = re.findall(r" -c \S+\.(?:c|cpp)$", commands.stdout, re.M)
    assert len(compiled) == total
