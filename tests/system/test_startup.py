"""Start-up and shutdown of the real binary: messages, exit statuses, the start-up ping,
-version. The stop on signals is in test_stop.py."""
import pathlib
import re
import socket
import subprocess
import time

import pytest

from conftest import REPO, binary, free_port


def finish(server, timeout):
    server.proc.wait(timeout=timeout)
    return server.proc.returncode, server.stdout(), server.stderr()


def test_no_arguments_asks_for_a_database(start_vandrel):
    server = start_vandrel(wait=False)
    status, out, err = finish(server, 10)
    assert status == 255
    assert out == "Error: You need to specify a database name!\n"


@pytest.mark.parametrize("cores", ["1", "0", "-3"])
def test_start_up_prints_three_lines_and_serves(ferret, start_vandrel, cores):
    server = start_vandrel("-database", "startup", "-uri", ferret.uri, "-cpucores", cores)
    lines = server.stdout().splitlines()
    assert lines == [f"using {cores} CPU cores", f"Connecting: {ferret.uri}...", f"Connected to: {ferret.uri}"]
    assert server.proc.poll() is None


def project_version():
    return re.search(r"project\(vandrel VERSION (\S+)", (REPO / "CMakeLists.txt").read_text()).group(1)


# The driver names its counters segment after the process; this program ends with
# _exit or a signal, never through the driver's cleanup.
def counters_segment(pid):
    return pathlib.Path(f"/dev/shm/mongoc-{pid}")


def test_the_server_keeps_no_counters_segment(vandrel):
    assert vandrel.proc.poll() is None
    assert not counters_segment(vandrel.proc.pid).exists()


def test_a_counters_segment_left_by_an_earlier_process_is_not_reported_and_removed():
    # The shell takes the segment name of its own pid, then becomes vandrel under that pid.
    proc = subprocess.Popen(["sh", "-c", ': > "/dev/shm/mongoc-$$" && exec "$0"', binary("vandrel")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=10)
    assert (proc.returncode, out, err) == (255, "Error: You need to specify a database name!\n", "")
    assert not counters_segment(proc.pid).exists()


def test_unreachable_database_fails_the_start_up_ping(start_vandrel):
    port = free_port()  # nothing listens there
    uri = f"mongodb://127.0.0.1:{port}"
    started = time.monotonic()
    server = start_vandrel("-database", "x", "-uri", uri, wait=False)
    status, out, err = finish(server, 20)
    elapsed = time.monotonic() - started
    assert status == 2
    head = f"using 1 CPU cores\nConnecting: {uri}...\n"
    assert out.startswith(head)
    failure = out[len(head):]
    assert re.fullmatch(
        r"Can't ping MongoDB: server selection error: context deadline exceeded, current topology: "
        r"\{ Type: Unknown, Servers: \[\{ Addr: 127\.0\.0\.1:%d, Type: Unknown, Last error: [^\n]+ \}, \] \}" % port,
        failure), failure
    assert failure.split(": ", 1)[1] in err  # the abnormal end's report holds the failure
    assert 9 <= elapsed < 15  # the 10-second start-up deadline ended it


@pytest.mark.parametrize("uri, failure", [
    ("mongodb://a:1,b:2/?directConnection=true",
     "error validating uri: a direct connection cannot be made if multiple hosts are specified"),
    ("mongodb://a:1/?loadBalanced=true&replicaSet=rs",
     "error validating uri: loadBalanced cannot be set to true if a replica set name is specified"),
    ("mongodb://a:1/?minPoolSize=200",
     "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=200 maxPoolSize=100"),
    ("mongodb://a:1/?readPreference=fastest", "unknown read preference fastest"),
    ("not a uri", "error parsing uri: "),
])
def test_refused_connection_strings(start_vandrel, uri, failure):
    server = start_vandrel("-database", "x", "-uri", uri, wait=False)
    status, out, err = finish(server, 10)
    assert status == 2
    assert "Connected to" not in out
    message = out.split("...\n", 1)[1]
    assert message.startswith("Can't connect to db: " + failure)
    assert not message.endswith("\n")


def test_password_is_masked_everywhere(start_vandrel):
    uri = "mongodb://reader:s3cr3t-pw@a:1,b:2/?directConnection=true"
    server = start_vandrel("-database", "x", "-uri", uri, wait=False)
    status, out, err = finish(server, 10)
    assert status == 2
    assert "Connecting: mongodb://reader:xxxxx@a:1,b:2/?directConnection=true...\n" in out
    assert "s3cr3t" not in out + err


LISTEN_FAILURES = [
    ("in use", None, "bind: address already in use"),
    ("not on this host", "192.0.2.1:{port}", "listen tcp 192.0.2.1:{port}: bind: cannot assign requested address"),
    ("malformed", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"),
]


@pytest.mark.parametrize("label,address,failure", LISTEN_FAILURES, ids=[c[0] for c in LISTEN_FAILURES])
def test_a_listener_that_fails_ends_serving_with_status_1(ferret, start_vandrel, label, address, failure):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        address = address.format(port=port) if address else "127.0.0.1:%d" % port
        server = start_vandrel("-database", "x", "-uri", ferret.uri, "-listen", address, wait=False)
        status, out, err = finish(server, 15)
    lines = out.splitlines()
    assert status == 1
    assert lines[:3] == ["using 1 CPU cores", f"Connecting: {ferret.uri}...", f"Connected to: {ferret.uri}"]
    assert len(lines) == 4 and lines[3].endswith(failure.format(port=port))


def git_commit_exists(name):
    return subprocess.run(["git", "-C", str(REPO), "rev-parse", "--verify", "--quiet", name + "^{commit}"],
                          capture_output=True).returncode == 0


@pytest.mark.parametrize("arguments", [["-version"], ["--version"], ["-version", "-database", "x"],
                                       ["-database", "x", "-version"]])
def test_version_is_printed_without_a_database(arguments):
    proc = subprocess.run([binary("vandrel"), *arguments], capture_output=True, text=True, timeout=10)
    assert (proc.returncode, proc.stderr) == (0, "")
    # The project's version, and the commit of the clone it was built in (with -dirty
    # for uncommitted changes).
    match = re.fullmatch(r"vandrel (\S+)(?: \(([0-9a-f]{7,40})(-dirty)?\))?\n", proc.stdout)
    assert match, proc.stdout
    assert match.group(1) == project_version(), proc.stdout
    if (REPO / ".git").exists():
        assert match.group(2) and git_commit_exists(match.group(2)), proc.stdout


def test_a_bad_drain_time_is_an_option_error():
    proc = subprocess.run([binary("vandrel"), "-database", "x", "-drain", "30"], capture_output=True, text=True,
                          timeout=10)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith('invalid value "30" for flag -drain: parse error\nUsage of ')
    assert "  -drain duration\n    \ttime to finish requests after SIGQUIT (default 30s)\n" in proc.stderr
