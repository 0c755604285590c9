"""The Debian package and the systemd unit: what the package holds, lintian's verdict
on it, its manual page, the install rules into a prefix, installing and removing the
package on this machine, and the program run under the unit's sandbox.

The package is built from the tests' own build folder (scripts/package <folder>), so
it costs a packaging step and no compilation. Installing it touches /usr and /etc:
the tests that do so need root, stand aside when this machine already has a vandrel
package or any of its files, and purge the package in teardown whatever happened.
"""
import gzip
import os
import pathlib
import re
import stat
import subprocess
import tempfile
import urllib.request
import uuid

import pytest

from conftest import BUILD_DIR, REPO, binary, packaging
from gridfs_docs import put
from local_ports import free_port, wait_for_port

pytestmark = packaging

PACKAGE = "vandrel"
PROGRAM = "/usr/bin/vandrel"
UNIT = "/usr/lib/systemd/system/vandrel.service"
OPTIONS_FILE = "/etc/default/vandrel"
MANUAL = "/usr/share/man/man8/vandrel.8.gz"
DOCS = "/usr/share/doc/vandrel"
DEBIAN_DIR = REPO / "packaging" / "debian"
MAX_EXPOSURE = 2.0
# The unit's lines that start, stop or restart the program; all others are its sandbox.
NOT_SANDBOX = {"Type", "Environment", "EnvironmentFile", "ExecStart", "Restart", "RestartSec",
               "RestartPreventExitStatus", "KillSignal", "TimeoutStopSec"}


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, check=check, timeout=120)


def project_version():
    match = re.search(r"project\(vandrel VERSION (\S+)", (REPO / "CMakeLists.txt").read_text())
    return match.group(1)


def package_version():
    """The version of the Debian changelog's newest entry: the program's and a revision."""
    return re.match(r"vandrel \(([^)]+)\) ", (DEBIAN_DIR / "changelog").read_text()).group(1)


def service_settings(unit_text):
    """The [Service] section's settings as (key, value) pairs, in order."""
    settings, section = [], None
    for line in unit_text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, value = line.split("=", 1)
            settings.append((key, value))
    return settings


def program_defaults():
    """Option name -> default, as the program's usage listing states them ("" for none)."""
    usage = run(binary("vandrel"), "-h").stderr
    entries = re.findall(r"^  -(\w+) \w+\n\s+(.*)$", usage, re.M)
    return {name: (re.search(r"\(default \"?(.*?)\"?\)$", help) or re.match("()", "")).group(1)
            for name, help in entries}


@pytest.fixture(scope="module")
def deb():
    """The package built from the tests' build folder."""
    result = run(str(REPO / "scripts" / "package"), str(BUILD_DIR))
    path = pathlib.Path(result.stdout.strip().splitlines()[-1])
    assert path.is_file(), result.stdout + result.stderr
    return path


def test_package_holds_program_unit_and_private_options_file(deb):
    contents = run("dpkg-deb", "--contents", str(deb)).stdout
    entries = {line.split()[-1]: line.split()[0:2] for line in contents.splitlines()}
    assert entries["." + PROGRAM] == ["-rwxr-xr-x", "root/root"]
    assert entries["." + UNIT] == ["-rw-r--r--", "root/root"]
    assert entries["." + OPTIONS_FILE] == ["-rw-------", "root/root"]
    for document in (MANUAL, f"{DOCS}/copyright", f"{DOCS}/changelog.Debian.gz"):
        assert entries["." + document] == ["-rw-r--r--", "root/root"]

    fields = run("dpkg-deb", "--field", str(deb), "Package", "Version", "Depends", "Maintainer").stdout
    assert f"Package: {PACKAGE}\n" in fields
    assert package_version().startswith(project_version() + "-")
    assert f"Version: {package_version()}\n" in fields
    assert "@localhost" not in fields
    # Found by dpkg-shlibdeps from the libraries the program links, with their versions.
    assert re.search(r"libmongoc-1\.0-0 \(>= [\d.]+\)", fields)
    assert re.search(r"libprometheus-cpp-core1\.0 \(>= [\d.]+\)", fields)
    assert re.search(r"libc6 \(>= [\d.]+\)", fields)
    # /etc/mime.types, which -mimetypes reads.
    assert re.search(r"Depends: (.*, )?media-types(,|\n)", fields)

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        run("dpkg-deb", "--control", str(deb), str(work / "control"))
        conffiles = (work / "control" / "conffiles").read_text().split()
        run("dpkg-deb", "--extract", str(deb), str(work / "root"))
        unit = (work / "root" / UNIT.lstrip("/")).read_text()
        copyright_file = (work / "root" / DOCS.lstrip("/") / "copyright").read_text()
        changelog = gzip.decompress((work / "root" / DOCS.lstrip("/") / "changelog.Debian.gz").read_bytes()).decode()
    assert conffiles == [OPTIONS_FILE]
    assert copyright_file == (DEBIAN_DIR / "copyright").read_text()
    assert changelog == (DEBIAN_DIR / "changelog").read_text()
    assert f"ExecStart={PROGRAM} " in unit
    assert f"EnvironmentFile={OPTIONS_FILE}\n" in unit


def elf_report(program, *options):
    return run("readelf", "--wide", *options, str(program)).stdout


def test_packaged_program_is_hardened_and_carries_the_package_version(deb):
    """Debian's hardening flags, read from the program's ELF headers as hardening-check
    reads them, and -version naming the version the package carries."""
    with tempfile.TemporaryDirectory() as work:
        run("dpkg-deb", "--extract", str(deb), work)
        program = pathlib.Path(work) / PROGRAM.lstrip("/")
        header = elf_report(program, "--file-header")
        segments = elf_report(program, "--program-headers")
        dynamic = elf_report(program, "--dynamic")
        imported = elf_report(program, "--dyn-syms")
        printed = run(str(program), "-version").stdout
    assert re.search(r"Type:\s+DYN ", header) and re.search(r"FLAGS_1\).*\bPIE\b", dynamic), dynamic  # PIE
    assert re.search(r"^\s*GNU_RELRO\s", segments, re.M), segments  # relro
    assert re.search(r"\(FLAGS\)\s.*\bBIND_NOW\b", dynamic) or re.search(r"FLAGS_1\).*\bNOW\b", dynamic), dynamic
    assert re.search(r"\b__stack_chk_fail\b", imported), "no stack protector"
    assert re.search(r"\b__\w+_chk\b", imported), "no fortified function"  # __memcpy_chk and the like
    assert re.fullmatch(rf"vandrel {re.escape(package_version().split('-')[0])}(?: \(\S+\))?\n", printed), printed


def lintian_tags(output):
    """(severity letter, tag) of each line of lintian's report on the package: E error,
    W warning, I info, P pedantic, X experimental, O overridden, N a note."""
    return re.findall(rf"^([A-Z]): {PACKAGE}(?: \w+)?: (\S+)", output, re.M)


def test_package_passes_lintian_with_explained_overrides(deb):
    """No error or warning, an override only where it is used, each with its reason."""
    result = run("lintian", "--fail-on", "error,warning", str(deb), check=False)
    tags = lintian_tags(result.stdout)
    report = result.stdout + result.stderr
    assert [tag for tag in tags if tag[0] in "EW"] == [], report
    assert ("I", "unused-override") not in tags, report
    assert result.returncode == 0, report

    # Shown, the overridden tags count towards --fail-on: this run is for the list alone.
    shown = run("lintian", "--show-overrides", str(deb), check=False)
    report = shown.stdout + shown.stderr

    lines = (DEBIAN_DIR / "lintian-overrides").read_text().splitlines()
    overrides = [i for i, line in enumerate(lines) if line and not line.startswith("#")]
    assert overrides
    for i in overrides:
        assert i > 0 and re.match(r"# \S", lines[i - 1]), f"override without its reason: {lines[i]}"
    overridden = sorted(tag for severity, tag in lintian_tags(shown.stdout) if severity == "O")
    assert overridden == sorted(lines[i].split()[1] for i in overrides), report


def usage_options(program):
    """The option names that the program's usage listing shows, in order."""
    return re.findall(r"^  -(\w+)", run(program, "-h").stderr, re.M)


def render_manual(page):
    """The manual page as plain text; fails on any warning of the formatter."""
    result = subprocess.run(["man", "--warnings", "-E", "ascii", "-l", str(page)], capture_output=True, text=True,
                            env={**os.environ, "MANWIDTH": "80", "MAN_KEEP_FORMATTING": ""}, timeout=60)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    return result.stdout


def manual_sections(text):
    """Section heading -> its body, of a page rendered by render_manual."""
    parts = re.split(r"^([A-Z][A-Z ]+)$", text, flags=re.M)
    return {heading: body for heading, body in zip(parts[1::2], parts[2::2])}


def test_manual_page_in_the_package_documents_every_option(deb):
    with tempfile.TemporaryDirectory() as work:
        run("dpkg-deb", "--extract", str(deb), work)
        text = render_manual(pathlib.Path(work) / MANUAL.lstrip("/"))
    sections = manual_sections(text)
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SIGNALS", "FILES", "EXIT STATUS", "LIMITS",
                    "SEE ALSO"):
        assert heading in sections, text

    # Each option has an entry of its own (a line that starts with "-name"), which
    # states the default that the program states, and a place in the synopsis.
    entries = dict(re.findall(r"^ {7}-(\w+)\b.*\n((?: {14}.*\n|\n)+)", sections["OPTIONS"], re.M))
    options = usage_options(binary("vandrel"))
    assert options and set(options) <= set(entries), text
    for name, default in program_defaults().items():
        entry = " ".join(entries[name].split())
        if default:
            assert f"Default: {default}." in entry, entries[name]
        else:
            assert "Default: none." in entry or "Required" in entry, entries[name]
    for name in options:
        assert f"-{name}" in sections["SYNOPSIS"], sections["SYNOPSIS"]


@pytest.fixture(scope="module")
def prefix_install():
    with tempfile.TemporaryDirectory() as prefix:
        run("cmake", "--install", str(BUILD_DIR), "--prefix", prefix)
        yield pathlib.Path(prefix)


def test_install_into_a_prefix_writes_a_unit_for_that_prefix(prefix_install):
    program = prefix_install / "bin" / "vandrel"
    unit = prefix_install / "lib" / "systemd" / "system" / "vandrel.service"
    options = prefix_install / "etc" / "default" / "vandrel"
    manual = prefix_install / "share" / "man" / "man8" / "vandrel.8.gz"
    assert os.access(program, os.X_OK)
    assert gzip.decompress(manual.read_bytes()) == (REPO / "packaging" / "vandrel.8").read_bytes()
    assert stat.S_IMODE(options.stat().st_mode) == 0o600
    text = unit.read_text()
    assert f"ExecStart={program} -database=${{VANDREL_DATABASE}} " in text
    assert f"EnvironmentFile={options}\n" in text


def test_unit_passes_verify_with_low_exposure(prefix_install):
    unit = prefix_install / "lib" / "systemd" / "system" / "vandrel.service"
    verify = run("systemd-analyze", "verify", str(unit), check=False)
    # verify only warns of an unknown key or a missing program, so any output fails.
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")

    security = run("systemd-analyze", "security", "--offline=true", str(unit), check=False)
    level = re.search(r"Overall exposure level for vandrel\.service: ([\d.]+)", security.stdout)
    assert level, security.stdout + security.stderr
    assert float(level.group(1)) <= MAX_EXPOSURE, security.stdout


def test_options_file_and_unit_hold_the_program_defaults(prefix_install):
    """Every option is in the file and in the unit's fallback, with the program's default;
    the database has none and is left empty."""
    options = dict(re.findall(r"^VANDREL_(\w+)=(.*)$", (prefix_install / "etc/default/vandrel").read_text(), re.M))
    unit = (prefix_install / "lib/systemd/system/vandrel.service").read_text()
    fallback = dict(re.findall(r"VANDREL_(\w+)=(\S*)", re.search(r"^Environment=(.*)$", unit, re.M).group(1)))
    expected = {name.upper(): value for name, value in program_defaults().items()}
    expected["DATABASE"] = ""
    assert options == expected
    assert fallback == expected
    for name in expected:
        assert f"-{name.lower()}=${{VANDREL_{name}}}" in unit


def test_unit_gives_no_capability_and_no_writable_path(prefix_install):
    settings = service_settings((prefix_install / "lib/systemd/system/vandrel.service").read_text())
    assert ("DynamicUser", "yes") in settings
    assert ("CapabilityBoundingSet", "") in settings
    assert ("AmbientCapabilities", "") in settings
    assert ("ProtectSystem", "strict") in settings
    assert ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX") in settings
    # Nothing opened for writing: no ReadWritePaths, no state, cache, log or runtime folder.
    writable = {"ReadWritePaths", "StateDirectory", "CacheDirectory", "LogsDirectory", "RuntimeDirectory"}
    assert not writable & {key for key, _ in settings}


def seconds(duration):
    """A duration of the form "35s" or "1m30s" in seconds."""
    units = {"m": 60, "s": 1}
    parts = re.fullmatch(r"(?:(\d+)m)?(?:(\d+)s)?", duration)
    assert parts and duration, duration
    return sum(int(count) * units[unit] for count, unit in zip(parts.groups(), "ms") if count)


def test_unit_stops_by_the_drain_and_restarts_only_after_a_failure(prefix_install):
    unit = (prefix_install / "lib/systemd/system/vandrel.service").read_text()
    settings = dict(service_settings(unit))
    assert settings["KillSignal"] == "SIGQUIT"
    drain = re.search(r"^Environment=.*\bVANDREL_DRAIN=(\S+)", unit, re.M).group(1)
    # systemd's kill must come after the drain time, not cut it short.
    assert seconds(drain) < seconds(settings["TimeoutStopSec"]) <= seconds(drain) + 10
    assert settings["Restart"] == "on-failure"
    assert settings["RestartPreventExitStatus"] == "255"


def dpkg_status():
    """dpkg's status of the package, or "" when dpkg does not know it."""
    result = run("dpkg-query", "-W", "-f=${Status}", PACKAGE, check=False)
    return result.stdout.strip() if result.returncode == 0 else ""


@pytest.fixture
def installed(deb):
    """The package installed on this machine, purged in teardown."""
    if os.geteuid() != 0:
        pytest.skip("installing the package needs root")
    if dpkg_status() not in ("", "unknown ok not-installed"):
        pytest.skip(f"this machine has a {PACKAGE} package ({dpkg_status()}); the test neither replaces nor removes it")
    present = [path for path in (PROGRAM, UNIT, OPTIONS_FILE) if os.path.lexists(path)]
    if present:
        pytest.skip(f"this machine already has {', '.join(present)}; the test does not overwrite them")
    try:
        run("dpkg", "-i", str(deb))
        yield
    finally:
        if dpkg_status() not in ("", "unknown ok not-installed"):
            run("dpkg", "--purge", PACKAGE, check=False)


def test_installed_package_runs_and_removes_cleanly(installed):
    assert dpkg_status() == "install ok installed"
    usage = run(PROGRAM, "-h")
    assert usage.stdout == ""
    assert usage.stderr.startswith(f"Usage of {PROGRAM}:\n")
    assert re.findall(r"^  -(\w+)", usage.stderr, re.M) == ["accesslog", "bucket", "cache", "chunkreads",
                                                             "cpucores", "database", "drain", "keeprecords", "linkkeys",
                                                             "linkmaxage", "listen", "metrics", "mimetypes",
                                                             "timeout", "uploads", "uri", "urifile", "validators"]

    options = os.stat(OPTIONS_FILE)
    assert (stat.S_IMODE(options.st_mode), options.st_uid, options.st_gid) == (0o600, 0, 0)
    verify = run("systemd-analyze", "verify", UNIT, check=False)
    assert (verify.returncode, verify.stdout + verify.stderr) == (0, "")

    files = [path for path in run("dpkg", "-L", PACKAGE).stdout.splitlines() if os.path.isfile(path)]
    assert {PROGRAM, UNIT, OPTIONS_FILE, MANUAL} <= set(files)
    run("dpkg", "-r", PACKAGE)
    # Removal keeps the conffile, the administrator's options; a purge deletes it.
    assert [path for path in files if os.path.lexists(path)] == [OPTIONS_FILE]
    assert dpkg_status() == "deinstall ok config-files"
    run("dpkg", "--purge", PACKAGE)
    assert not os.path.lexists(OPTIONS_FILE)
    assert dpkg_status() in ("", "unknown ok not-installed")


def systemd_is_running():
    return os.path.isdir("/run/systemd/system")


def test_program_under_the_unit_sandbox_serves_a_file(request, ferret, fresh_db):
    if not systemd_is_running():
        pytest.skip("systemd is not PID 1 on this machine, so systemd-run cannot start a sandboxed service")
    # Installed only now, after the check above, so that a skip installs nothing.
    request.getfixturevalue("installed")
    file_id = put(fresh_db, b"served from the sandbox\n", filename="sandbox.txt", contentType="text/plain")

    sandbox = [f"--property={key}={value}" for key, value in service_settings(pathlib.Path(UNIT).read_text())
               if key not in NOT_SANDBOX]
    unit = f"vandrel-test-{uuid.uuid4().hex[:12]}"
    port = free_port()
    service = subprocess.Popen(
        ["systemd-run", "--wait", "--pipe", "--collect", "--quiet", f"--unit={unit}", *sandbox,
         PROGRAM, "-database", fresh_db.name, "-uri", ferret.uri, "-listen", f"127.0.0.1:{port}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    answer = None
    try:
        if wait_for_port(port, proc=service, timeout=30.0):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/{file_id}/sandbox.txt", timeout=10) as reply:
                answer = (reply.status, reply.read())
    finally:
        run("systemctl", "stop", f"{unit}.service", check=False)
        out, err = service.communicate(timeout=60)
    assert answer == (200, b"served from the sandbox\n"), out + err
    assert f"Connected to: {ferret.uri}\n" in out, out + err
