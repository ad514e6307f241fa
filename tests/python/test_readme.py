"""README.md is the user's only guide: what it shows must work as written. The programs and
commands are taken from the file itself, so it cannot drift from what works: the first Python
program, the advised settings (Python and C), the C section's commands (configure, build,
install into a fresh prefix, compile the program with the README's line, run it), the schema
document, the way Python's log calls fit data; and every Python name the README uses exists
where it says."""
import builtins
import importlib
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import vrelmox

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
HEADER = (ROOT / "include" / "vrelmox.h").read_text()


def headings():
    """(level, title, offset of the line after it) of every heading outside the code blocks."""
    found, fenced, offset = [], False, 0
    for line in README.splitlines(keepends=True):
        offset += len(line)
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and (match := re.match(r"(#+) (.*)\n", line)):
            found.append((len(match.group(1)), match.group(2), offset))
    return found


def section(title):
    """The text of the README section whose heading is `title` (any level), up to the next
    heading of the same or a higher level."""
    found = headings()
    for i, (level, name, start) in enumerate(found):
        if name == title:
            end = next((s - len(f"{'#' * lv} {n}\n") for lv, n, s in found[i + 1:]
                        if lv <= level), len(README))
            return README[start:end]
    raise AssertionError(f"no section {title!r}")


def code_blocks(text, language):
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.M | re.S)


def prose(text):
    """The text outside the code blocks."""
    return re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, **kwargs)


# ---- the programs ------------------------------------------------------------------------------

def test_the_first_python_program_runs_as_written():
    program = code_blocks(section("A first Python program"), "python")[0]
    result = run_python(program)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ground got 21.5 C from sensor\n"


def test_the_advised_python_settings_run_as_written():
    program = code_blocks(section("Advised settings for lossy multi-hop paths"), "python")[0]
    check = """
config = vrelmox.runtime_tuning_config()
assert config["reliable_max_retries"] == 40 and config["reliable_max_end_to_end_pending"] == 2048
assert config["reliable_max_return_routes"] == 2048
layout = __import__("json").loads(board.export_memory_layout_json())
assert layout["shared_queue_bytes_allocated"] == 4 << 20, layout
"""
    result = run_python(program + check)
    assert result.returncode == 0, result.stderr


def c_block_as_program(block):
    return ("#include <stddef.h>\n#include \"vrelmox.h\"\nint main(void) {\n" + block +
            "  if (board == NULL || relay == NULL) return 1;\n"
            "  vrel_router_free(board);\n  vrel_relay_free(relay);\n  return 0;\n}\n")


def test_the_c_commands_build_install_and_run_from_a_fresh_prefix(tmp_path):
    """The C section's commands as written, with the prefix a fresh directory and the build
    folder one of the test's own (kept between runs, so a second run only checks)."""
    commands = code_blocks(section("Using vrelmox from C"), "sh")[0]
    prefix_line = re.search(r'^prefix="[^"]*".*$', commands, re.M)
    assert prefix_line, commands
    prefix = tmp_path / "prefix"
    script = commands.replace(prefix_line.group(0), f'prefix="{prefix}"')
    assert "build/release" in script
    script = script.replace("build/release", "build/readme-c")
    env = dict(os.environ)
    if "VRELMOX_JOBS" in env:
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", env["VRELMOX_JOBS"])
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=1800)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert result.stdout.endswith("ground got 21.5 C from sensor\n"), output
    # A Release build of the library and the examples shows no warning, and builds no test.
    assert "warning:" not in output, output
    assert not (ROOT / "build" / "readme-c" / "tests").exists()
    assert (prefix / "include" / "vrelmox.h").is_file()

    # The advised settings' C block compiles against the installed header and runs.
    source = tmp_path / "advised.c"
    source.write_text(c_block_as_program(
        code_blocks(section("Advised settings for lossy multi-hop paths"), "c")[0]))
    line = re.search(r"^cc .*?-lvrelmox$", commands.replace("\\\n", ""), re.M).group(0)
    line = line.replace("examples/c/first_packet.c", str(source))
    line = line.replace("build/first_packet", str(tmp_path / "advised"))
    compiled = subprocess.run(["bash", "-c", f'prefix="{prefix}"; {line} -Wall -Werror'],
                              cwd=ROOT, capture_output=True, text=True, timeout=300)
    assert compiled.returncode == 0, compiled.stderr
    ran = subprocess.run([str(tmp_path / "advised")], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr


def test_the_schema_document_loads_as_described():
    document = code_blocks(section("Writing a schema document"), "json")[0]
    program = f"""
import vrelmox
vrelmox.register_schema_json_bytes({document.encode()!r})
t = vrelmox.data_type_info_by_name
e = vrelmox.endpoint_info_by_name
assert e("RADIO")["id"] == 101  # a fixed id by its "rust" key
assert e("GROUND_STATION")["description"] == "Operator console"  # "doc" beside "description"
assert e("BENCH_CONSOLE")["link_local_only"] and e("CAMERA")["link_local_only"]
assert t("BATTERY_STATUS")["id"] == 102
assert t("BATTERY_STATUS")["endpoints"] == [101, e("GROUND_STATION")["id"]]
assert (t("BATTERY_STATUS")["is_static"], t("BATTERY_STATUS")["element_count"]) == (True, 2)
assert t("BATTERY_STATUS")["reliable"] == 1 and t("BATTERY_STATUS")["priority"] == 50
assert t("ALARM")["reliable"] == 1 and t("ALARM")["element_count"] == 1  # "reliable": true
assert t("ALARM")["message_class"] == 1
assert t("OPERATOR_TEXT")["reliable"] == 2 and not t("OPERATOR_TEXT")["is_static"]
assert t("SNAPSHOT")["reliable"] == 0
"""
    result = run_python(program)
    assert result.returncode == 0, result.stderr


def test_the_limits_of_numbered_ids_hold_as_stated():
    """The README's figures for the ids a document's records without a fixed key take: how many
    endpoints a process numbers and from where, the error of the next one, and the fixed ids the
    complete document's numbered types take, which a later document's fixed keys then meet."""
    text = " ".join(prose(section("Writing a schema document")).split())
    count, first, last = map(int, re.search(
        r"a process numbers at most (\d+) endpoints itself \((\d+) to (\d+);", text).groups())
    refusal = re.search(r'fails its document with GenericError \("([^"]+)"\)', text).group(1)
    numbered = re.search(r"ALARM, OPERATOR_TEXT and SNAPSHOT the next ids, (\d+) to (\d+), which "
                         r'are the fixed ids of `"(\w+)"`, `"(\w+)"` and `"(\w+)"`', text)
    assert last - first + 1 == count
    helpers = """
import json, vrelmox
def document(endpoints=(), types=()):
    return json.dumps({"endpoints": list(endpoints), "types": list(types)}).encode()
def refusal(data):
    try:
        vrelmox.register_schema_json_bytes(data)
    except RuntimeError as error:
        return str(error)
"""
    endpoints = helpers + f"""
vrelmox.register_schema_json_bytes(document([{{"name": f"AUTO_{{i}}"}} for i in range({count})]))
ids = [vrelmox.endpoint_info_by_name(f"AUTO_{{i}}")["id"] for i in range({count})]
assert ids == list(range({first}, {last} + 1)), ids
got = refusal(document([{{"name": "ONE_TOO_MANY"}}]))
assert got == 'Telemetry error: GenericError(Some("{refusal}"))', got
"""
    result = run_python(endpoints)
    assert result.returncode == 0, result.stderr

    low, high = int(numbered.group(1)), int(numbered.group(2))
    keys = numbered.groups()[2:]
    complete = code_blocks(section("Writing a schema document"), "json")[0]
    types = helpers + f"""
vrelmox.register_schema_json_bytes({complete.encode()!r})
ids = [vrelmox.data_type_info_by_name(name)["id"] for name in ("ALARM", "OPERATOR_TEXT", "SNAPSHOT")]
assert ids == list(range({low}, {high} + 1)), ids
for key in {keys!r}:
    record = {{"rust": key, "name": key.upper(), "class": "Data",
              "element": {{"kind": "Dynamic", "data_type": "UInt8"}}, "endpoints": []}}
    got = refusal(document(types=[record]))
    assert got == "Telemetry error: BadArg", (key, got)
"""
    result = run_python(types)
    assert result.returncode == 0, result.stderr


def test_the_variables_the_getting_started_scripts_read_are_named():
    """scripts/test.sh and scripts/demo.sh (with the progress reporter it runs) read settings from
    the environment: the README names each, where it tells how to run them."""
    scripts = ("test.sh", "demo.sh", "with_progress.sh")
    read = set()
    for script in scripts:
        read |= set(re.findall(r"\$\{(VRELMOX_[A-Z_]+):-", (ROOT / "scripts" / script).read_text()))
    assert {"VRELMOX_JOBS", "VRELMOX_TEST_BUILD", "VRELMOX_PROGRESS_SECONDS"} <= read
    started = section("Getting started")
    assert [name for name in sorted(read) if f"`{name}" not in started] == []


def test_python_log_fits_data_as_described(schema):
    """9 Float32 values to a type of 8 arrive as 8; 3 bytes logged with 8-byte elements to a type
    of one UInt64 arrive as one number, 197121."""
    sink = schema.endpoint()
    eight = schema.data_type("Float32", 8, endpoints=[sink])
    one = schema.data_type("UInt64", 1, endpoints=[sink])
    got = []
    ground = vrelmox.Router(hostname="fit-ground", handlers=[(sink, got.append, None)])
    sensor = vrelmox.Router(hostname="fit-sensor")
    sensor.add_side_packed("radio", ground.receive_packed)
    nine = [float(i) for i in range(9)]
    sensor.log(eight, vrelmox_f32_bytes(nine), 4, vrelmox.ElemKind.FLOAT)
    sensor.log_f32(eight, nine)
    sensor.log(one, b"\x01\x02\x03", 8, vrelmox.ElemKind.UNSIGNED)
    assert [p.data_as_f32() for p in got[:2]] == [nine[:8], nine[:8]]
    assert got[2].data_as_u64() == [197121]


def vrelmox_f32_bytes(values):
    import struct
    return struct.pack(f"<{len(values)}f", *values)


# ---- the names ---------------------------------------------------------------------------------

def parameters(callable_object):
    signature = getattr(callable_object, "__text_signature__", None) or ""
    return set(re.findall(r"(\w+)=", signature)) | set(re.findall(r"[(,]\s*(\w+)", signature))


def dict_keys(value):
    """Every key of a nested structure of dicts and lists."""
    keys = set()
    if isinstance(value, dict):
        for key, item in value.items():
            keys.add(key)
            keys |= dict_keys(item)
    elif isinstance(value, list):
        for item in value:
            keys |= dict_keys(item)
    return keys


@pytest.fixture(scope="module")
def known_names():
    """The Python names a README may use: the module's, the classes' attributes and every
    keyword they take, and the keys of every report they hand out."""
    router = vrelmox.Router(hostname="names",
                            handlers=[(vrelmox.VRELMOX_ERROR, lambda p: None, None)])
    relay = vrelmox.Relay()
    for node in (router, relay):
        node.add_side_packed("side", lambda frame: None)
    names = set(dir(vrelmox))
    for cls in (vrelmox.Router, vrelmox.Relay, vrelmox.Packet):
        names |= set(dir(cls)) | parameters(cls)
        for attribute in dir(cls):
            names |= parameters(getattr(cls, attribute))
    for attribute in dir(vrelmox):
        names |= parameters(getattr(vrelmox, attribute))
    for node in (router, relay):
        names |= dict_keys(node.export_runtime_stats()) | dict_keys(node.export_topology())
        names |= set(json.loads(node.export_memory_layout_json()))
    names |= dict_keys(router.client_stats("names") or {})
    names |= dict_keys(router.resolve_hostname("names"))
    names |= set(vrelmox.runtime_tuning_config())
    return names


def inline_code(text):
    return re.findall(r"`([^`\n]+)`", prose(text))


def c_name_known(name):
    if "*" in name:
        return re.search(r"\b" + re.escape(name.split("*")[0]), HEADER) is not None
    return re.search(rf"\b{re.escape(name)}\b", HEADER) is not None


def dotted_known(name):
    """A dotted name resolves: vrelmox.X.Y, or a standard module's attribute (sys.x)."""
    first, *rest = name.split(".")
    try:
        value = vrelmox if first == "vrelmox" else importlib.import_module(first)
    except ImportError:
        return False
    for part in rest:
        if not hasattr(value, part):
            return False
        value = getattr(value, part)
    return True


def repository_mentions(word):
    """An upper-case name (environment variable, CMake option) the code or scripts use."""
    for folder in ("src", "include", "tests", "scripts", "bench"):
        for path in (ROOT / folder).rglob("*"):
            if path.is_file() and path.suffix in (".cpp", ".hpp", ".h", ".c", ".py", ".sh",
                                                  ".txt") and word in path.read_text(
                                                      errors="replace"):
                return True
    return word in (ROOT / "CMakeLists.txt").read_text()


# C interface records and error kinds the prose names.
ERROR_KINDS = {"GenericError", "InvalidType", "SizeMismatch", "SizeMismatchError",
               "EmptyEndpoints", "TimestampInvalid", "MissingPayload", "HandlerError", "BadArg",
               "PermissionDenied", "Pack", "Unpack", "Io", "InvalidUtf8", "TypeMismatch",
               "InvalidLinkId", "PacketTooLarge"}


# Words in code spans that name no Python, C or repository thing.
PLAIN_WORDS = {"vrelmox", "libvrelmox", "ldconfig"}


def path_known(span):
    if (ROOT / span).exists():
        return True
    return any(ROOT.glob(f"*/**/{span}")) if "/" not in span else False


def cpp_name_known(name):
    """A name of the C++ code (the README's developer sections name its types and helpers)."""
    for folder in ("src", "tests/cpp/support"):
        for path in (ROOT / folder).rglob("*.[ch]pp"):
            if re.search(rf"\b{re.escape(name)}\b", path.read_text()):
                return True
    return False


def name_known(span, known_names, developer):
    """Whether a code span names something that exists; True for spans that are no name (a
    command, an expression, a JSON text)."""
    if re.fullmatch(r"[\w./-]+", span) and (ROOT / span).exists():
        return True  # a file or folder of the repository
    if re.fullmatch(r"[\w./-]+\.(py|c|h|hpp|cpp|json|sh|md)", span) or span.endswith("/"):
        return path_known(span)
    match = re.fullmatch(r"(-D)?([A-Za-z_][\w.*]*)(\(.*\)|=.*)?", span.strip())
    if not match:
        return True
    name = match.group(2)
    if name in PLAIN_WORDS:
        return True
    if match.group(1) or re.fullmatch(r"[A-Z][A-Z0-9_]+", name):
        return repository_mentions(name)
    if name.startswith("vrel_") or name.endswith("_t"):
        return c_name_known(name)
    if "." in name:
        return dotted_known(name)
    if "*" in name or name.endswith("_"):
        prefix = name.rstrip("*")
        return any(known.startswith(prefix) for known in known_names)
    if name.startswith("_"):
        return any(known.endswith(name) for known in known_names)
    if name[0].isupper():
        return (name in ERROR_KINDS or hasattr(vrelmox, name) or hasattr(builtins, name) or
                name in vrelmox.ElemKind.__members__ or c_name_known(name) or
                (developer and cpp_name_known(name)))
    if name in known_names or any(known.startswith(name + "_") for known in known_names):
        return True
    return developer and cpp_name_known(name)


def test_every_name_the_readme_uses_exists(known_names):
    """Every name in a code span of the README's text exists: a Python name in the module, its
    classes, their keywords or their reports; a C name in the header; a path in the repository;
    an upper-case name in the code or scripts. The developer sections (from "Layout" on) may also
    name the C++ code's own types and helpers."""
    schema = json.loads(code_blocks(section("Writing a schema document"), "json")[0])
    known = known_names | dict_keys(schema)
    split = README.index("\n## Layout\n")
    unknown = [span for part, developer in ((README[:split], False), (README[split:], True))
               for span in inline_code(part) if not name_known(span, known, developer)]
    assert not unknown, f"names the README uses that do not exist: {unknown}"


def table_rows(text):
    return [[cell.strip() for cell in line.strip().strip("|").split("|")]
            for line in text.splitlines() if line.startswith("| ") and "---" not in line]


def test_the_method_table_names_each_class_own_methods():
    """Every method the reference lists for the Router exists on the Router, and those listed
    for the Relay on the Relay (a Router has process_received_queue, a Relay process_rx_queue);
    "(and `_millis`)" names a method of the name before it with that ending, and "each with its
    `clear_` twin" a clear_ method for each set_ method of the cell."""
    reference = section("Python reference")
    table = reference[reference.index("| family |"):]
    table = table[:table.index("\n\n")]
    wrong = []
    for family, router_cell, relay_cell in table_rows(table)[1:]:
        for cls, cell in ((vrelmox.Router, router_cell), (vrelmox.Relay, relay_cell)):
            if cell == "the same":
                cell = router_cell
            names, base = [], None
            for token in re.findall(r"`(\w+)", cell):
                if token.startswith("_"):
                    names.append(base + token)
                elif token == "clear_":
                    names += ["clear_" + n[len("set_"):] for n in names if n.startswith("set_")]
                else:
                    names.append(token)
                    base = token
            wrong += [f"{cls.__name__}.{name}" for name in names if not hasattr(cls, name)]
    assert not wrong


def test_the_constructor_table_gives_the_real_keywords_and_defaults():
    reference = section("Python reference")
    table = reference[reference.index("| keyword |"):]
    table = table[:table.index("\n\n")]
    signature = dict(re.findall(r"(\w+)=([^,)]+)", vrelmox.Router.__text_signature__))
    listed = []
    for keywords, default, _ in table_rows(table)[1:]:
        names = re.findall(r"`(\w+)`", keywords)
        defaults = [d.strip().split(" ")[0] for d in default.split(", ")]
        assert len(names) == len(defaults), keywords
        for name, value in zip(names, defaults):
            assert signature[name] == value, (name, signature[name], value)
            listed.append(name)
    assert sorted(listed) == sorted(signature)


def test_the_settings_table_gives_the_real_defaults():
    table = section("Settings that decide capacity")
    table = table[table.index("| Setting |"):]
    table = table[:table.index("\n\n")]
    layout = json.loads(vrelmox.Router(hostname="defaults").export_memory_layout_json())
    defaults = dict(vrelmox.runtime_tuning_config(),
                    max_queue_budget=layout["shared_queue_bytes_allocated"],
                    max_recent_rx_ids=layout["recent_rx_bytes_allocated"] // 8,
                    max_frame_bytes=0)
    for setting, default, *_ in table_rows(table)[1:]:
        names = re.findall(r"`(\w+)`", setting)
        numbers = [int(n.replace(",", "")) for n in re.findall(r"\d[\d,]*", default)]
        assert len(names) == len(numbers), setting
        for name, number in zip(names, numbers):
            assert defaults[name] == number, (name, defaults[name], number)
