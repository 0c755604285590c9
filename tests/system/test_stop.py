"""Stopping the real binary: SIGQUIT's graceful stop (the drain) and the signals that
end the process at once.

On SIGQUIT the server refuses new connections, closes its idle kept-alive ones, lets
the downloads in flight run to their end and closes their connections after them,
then writes "stopped on SIGQUIT" and ends with status 0. The downloads here read a
file larger than what the sockets' buffers hold between the server and the client,
slowly, so that the server is still writing it when the signal comes.
"""
import os
import random
import signal
import socket
import subprocess
import threading
import time
import types

import pytest

from conftest import binary
from gridfs_docs import put
from local_ports import free_port, wait_for_port
from test_access_log import LINE as LOG_LINE

KIB = 1024
MIB = 1024 * KIB
STOP_LINE = "stopped on SIGQUIT"
CLIENT_BUFFER = 64 * KIB
# The signal comes once the client has read this much: the server is then in the
# middle of the answer.
READ_BEFORE_SIGNAL = 1 * MIB
SLACK = 5.0  # for the process to notice the signal and end, on a busy machine
ANSWER_BOUND = 10.0
# The database's time for each of a delivery's reads (-timeout), for the downloads
# that must arrive whole: a read of the database that fails in the middle of a body
# ends that body, short, on a connection that closes as after a whole one, silently.
# The default (10 s) is within reach of a database on a starved machine, and such a
# test would then fail on the database's pace rather than on the drain.
DATABASE_TIME = "1m"


def largest_send_buffer():
    with open("/proc/sys/net/ipv4/tcp_wmem") as limits:
        return int(limits.read().split()[2])


def file_data(seed):
    """Random bytes, so that a byte out of place shows; more than the server's largest
    send buffer plus the client's, by a margin that the slow reader needs seconds to take."""
    return random.Random(seed).randbytes(largest_send_buffer() + 4 * MIB)


def first_difference(received, expected):
    """The offset of the first byte where `received` and `expected` differ (the
    shorter one's length when one is a prefix of the other)."""
    low, high = 0, min(len(received), len(expected))
    if received[:high] == expected[:high]:
        return high
    while high - low > 1:  # received[:low] matches, received[:high] does not
        middle = (low + high) // 2
        if received[low:middle] == expected[low:middle]:
            low = middle
        else:
            high = middle
    return low


def check_body(received, expected, about=""):
    """Fails unless `received` holds exactly the bytes of `expected`, saying how long
    each is and where they first differ (a short body, or wrong bytes)."""
    received = bytes(received)
    if received != expected:
        raise AssertionError(f"the body differs: {len(received)} bytes received, {len(expected)} expected, "
                             f"first difference at offset {first_difference(received, expected)}{about}")


class SlowDownload(threading.Thread):
    """Downloads a file over a connection kept alive (HTTP/1.1 without Connection:
    close), `CLIENT_BUFFER` bytes at a time with a pause after each, and reads on to
    the connection's end."""

    def __init__(self, port, file_id, pause):
        super().__init__(daemon=True)
        self.port, self.file_id, self.pause = port, file_id, pause
        self.received = bytearray()
        self.length = None
        self.reached = threading.Event()  # READ_BEFORE_SIGNAL bytes of the body are in
        self.body_done_at = None  # when the whole body was in
        self.closed = False  # the server closed the connection (rather than a timeout)
        self.reset = False  # that close was a reset
        self.failure = None

    def run(self):
        try:
            self.download()
        except Exception as failure:  # reported by the test that reads it
            self.failure = failure
        finally:
            self.reached.set()

    def download(self):
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_BUFFER)
            sock.settimeout(60)
            sock.connect(("127.0.0.1", self.port))
            sock.sendall(f"GET /{self.file_id}/big HTTP/1.1\r\nHost: t\r\n\r\n".encode())
            head = b""
            while b"\r\n\r\n" not in head:
                piece = sock.recv(4096)
                assert piece, "the connection closed before the answer's head"
                head += piece
            head, rest = head.split(b"\r\n\r\n", 1)
            assert head.startswith(b"HTTP/1.1 200 OK\r\n"), head
            fields = dict(line.split(b": ", 1) for line in head.split(b"\r\n")[1:])
            self.length = int(fields[b"Content-Length"])
            self.received += rest
            while True:
                try:
                    piece = sock.recv(CLIENT_BUFFER)
                except ConnectionResetError:
                    self.reset = True
                    piece = b""
                if not piece:
                    self.closed = True
                    return
                self.received += piece
                if len(self.received) >= READ_BEFORE_SIGNAL:
                    self.reached.set()
                if self.body_done_at is None and len(self.received) >= self.length:
                    self.body_done_at = time.monotonic()
                elif self.body_done_at is None:
                    time.sleep(self.pause)

    def story(self):
        """How the download ended, for a failed check of its body."""
        if self.is_alive():
            return "the download was still reading"
        ended = "reset" if self.reset else "closed" if self.closed else "not closed"
        return f"the connection was {ended}, the whole body {'came' if self.body_done_at else 'never came'}"


def start_downloads(server, data, pause, count):
    """Starts `count` downloads of files of `data` together and returns them once each
    is in the middle of its answer. Together, so that none has run far ahead while
    another was still reaching that point (on a busy machine, seconds)."""
    downloads = [SlowDownload(server.port, put(server.db, data), pause) for _ in range(count)]
    for download in downloads:
        download.start()
    for download in downloads:
        assert download.reached.wait(60) and download.failure is None, download.failure
    for download in downloads:
        assert download.body_done_at is None, "the download ended before the signal"
    return downloads


def start_download(server, data, pause):
    return start_downloads(server, data, pause, 1)[0]


def idle_kept_connection(port):
    """A connection that got an answer and is kept alive, waiting for its next request."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_BOUND)
    sock.sendall(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
    answer = b""
    while not answer.endswith(b"\r\n\r\nack"):
        piece = sock.recv(4096)
        assert piece, "the ping's connection closed"
        answer += piece
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and b"Connection: close" not in answer
    return sock


def refuses_connections(port, bound=SLACK):
    """Whether a new connection is refused within `bound` seconds."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        try:
            # Longer than the client's first SYN retransmission (1 s): a SYN that
            # reaches the listener while it is being shut is dropped unanswered, and
            # the one sent again is refused.
            socket.create_connection(("127.0.0.1", port), timeout=3.0).close()
        except (ConnectionRefusedError, ConnectionResetError):
            # A reset: the connection was still in the listener's queue when the
            # listener closed, and was never accepted.
            return True
        except TimeoutError:
            continue  # neither answered nor refused: ask again until the bound
        time.sleep(0.05)
    return False


@pytest.fixture
def serve(ferret, fresh_db, start_vandrel):
    """Starts vandrel on the test's fresh database with the given options."""
    def start(*options):
        server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, *options)
        server.db = fresh_db
        return server
    return start


def ended_lines(server, bound):
    server.proc.wait(timeout=bound)
    return server.stdout().splitlines()


def test_sigquit_lets_a_download_finish_and_refuses_and_closes_everything_else(serve):
    server = serve("-drain", "30s", "-timeout", DATABASE_TIME)
    data = file_data(1)
    download = start_download(server, data, pause=0.03)  # about 2 MiB/s
    idle = idle_kept_connection(server.port)

    signalled = time.monotonic()
    server.proc.send_signal(signal.SIGQUIT)
    try:
        assert refuses_connections(server.port)
        assert idle.recv(1) == b""  # closed by the server, without an answer
    finally:
        idle.close()
    download.join(60)

    assert download.failure is None, download.failure
    assert download.length == len(data)
    check_body(download.received, data, f"; {download.story()}")
    assert download.closed  # the connection ends after the answer, not kept for another
    lines = ended_lines(server, 30 + SLACK)
    assert server.proc.returncode == 0
    assert lines[3:] == [STOP_LINE]
    assert "cut" not in server.stderr()
    # It ended once the download had: the drain time was not spent waiting.
    assert time.monotonic() - download.body_done_at < SLACK
    assert time.monotonic() - signalled < 30


def test_downloads_that_outlast_the_drain_are_cut_at_its_end_and_logged_as_sent(serve, tmp_path):
    log = tmp_path / "access.log"
    server = serve("-drain", "2s", "-accesslog", str(log))
    data = file_data(2)
    # Two downloads at about 640 KiB/s each: far longer than 2 s.
    downloads = start_downloads(server, data, pause=0.1, count=2)

    signalled = time.monotonic()
    server.proc.send_signal(signal.SIGQUIT)
    lines = ended_lines(server, 2 + SLACK)
    took = time.monotonic() - signalled
    for download in downloads:
        download.join(60)

    assert server.proc.returncode == 0
    assert lines[3:] == [STOP_LINE]
    assert 2 - 0.5 <= took <= 2 + SLACK
    assert "2 connections still open at the end of the drain, cut" in server.stderr(), (
        server.stderr(), log.read_text(), [f"{len(d.received)} bytes, {d.story()}" for d in downloads])
    for download in downloads:
        assert download.failure is None, download.failure
        assert download.closed and len(download.received) < len(data)
        check_body(download.received, data[:len(download.received)], f"; {download.story()}")
    # Each cut exchange has its line, written before the process ended: the status
    # sent and the body bytes handed to the connection, at least what the client got.
    logged = [LOG_LINE.match(line) for line in log.read_text().splitlines()]
    assert all(logged) and len(logged) == 2, log.read_text()
    by_path = {line["request"]: line for line in logged}
    for download in downloads:
        line = by_path[f"GET /{download.file_id}/big HTTP/1.1"]
        assert (line["status"], line["cut"]) == ("200", "drain")
        assert len(download.received) <= int(line["bytes"]) < len(data)


def test_a_second_sigquit_ends_the_drain_at_once(serve):
    server = serve("-drain", "1m")
    data = file_data(3)
    download = start_download(server, data, pause=0.1)

    server.proc.send_signal(signal.SIGQUIT)
    assert refuses_connections(server.port)
    time.sleep(0.5)
    assert server.proc.poll() is None, "the drain ended before the download did"
    second = time.monotonic()
    server.proc.send_signal(signal.SIGQUIT)
    lines = ended_lines(server, SLACK)
    took = time.monotonic() - second
    download.join(60)

    assert server.proc.returncode == 0
    assert lines[3:] == [STOP_LINE]
    assert took <= SLACK
    assert download.closed and len(download.received) < len(data)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_other_stop_signals_end_the_process_at_once_with_a_download_in_flight(serve, signum):
    server = serve("-drain", "1m")
    data = file_data(4)
    download = start_download(server, data, pause=0.1)

    server.proc.send_signal(signum)
    lines = ended_lines(server, SLACK)
    download.join(60)

    assert server.proc.returncode == -signum  # ended by the signal itself
    assert len(lines) == 3 and STOP_LINE not in lines
    assert download.closed and len(download.received) < len(data)


def test_sigquit_with_nothing_in_flight_stops_at_once(serve):
    server = serve()  # the default drain time, 30 s, is not waited for
    idle = idle_kept_connection(server.port)
    with idle:
        server.proc.send_signal(signal.SIGQUIT)
        lines = ended_lines(server, SLACK)
        assert idle.recv(1) == b""
    assert server.proc.returncode == 0
    assert lines[3:] == [STOP_LINE]


# Parents that leave the stop signals ignored: a non-interactive shell starts its
# background jobs with SIGINT and SIGQUIT ignored; nohup ignores SIGHUP.
IGNORED_BY_PARENT = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGTERM)


def ignore_stop_signals():
    for signum in IGNORED_BY_PARENT:
        signal.signal(signum, signal.SIG_IGN)


def ignored_signals(pid):
    with open(f"/proc/{pid}/status") as status:
        mask = next(int(line.split()[1], 16) for line in status if line.startswith("SigIgn:"))
    return {signum for signum in IGNORED_BY_PARENT if mask & (1 << (signum - 1))}


def unshare_pid_works():
    try:
        return subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.fixture
def serve_as(ferret, fresh_db, tmp_path):
    """Starts vandrel on the test's fresh database under a given way of starting it:
    `ignoring` (its parent left the stop signals ignored) or `pid1` (process 1 of a
    new PID namespace, through `unshare --pid --fork`). Returns the launched process
    (whose status is the server's), the server's own process id, and its port."""
    started = []

    def start(how):
        port = free_port()
        command = [binary("vandrel"), "-database", fresh_db.name, "-uri", ferret.uri,
                   "-listen", f"127.0.0.1:{port}", "-drain", "1m", "-timeout", DATABASE_TIME]
        if how == "pid1":
            if not unshare_pid_works():
                pytest.skip("cannot make a PID namespace here (unshare --pid needs root)")
            # --kill-child: the server goes with unshare when the teardown kills it.
            command = ["unshare", "--pid", "--fork", "--kill-child", *command]
        err = tmp_path / f"stderr-{len(started)}"
        with err.open("w") as sink:
            proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=sink, text=True,
                                    preexec_fn=ignore_stop_signals if how == "ignoring" else None)
        started.append(proc)
        if not wait_for_port(port, proc=proc, timeout=15.0):
            pytest.fail(f"vandrel did not start: {proc.stdout.read()}")
        pid = proc.pid
        if how == "pid1":
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as children:
                pid = int(children.read().split()[0])
            with open(f"/proc/{pid}/status") as status:
                nspid = next(line.split()[1:] for line in status if line.startswith("NSpid:"))
            assert nspid[-1] == "1", nspid  # process 1 in its own namespace
        server = types.SimpleNamespace(proc=proc, pid=pid, port=port, db=fresh_db, stderr=err.read_text)
        return server

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


# How each way of starting ends on a signal: by the signal itself, or (as process 1,
# where the kernel delivers no signal left at its default) with 128 + its number.
ENDINGS = {"ignoring": lambda signum: -signum, "pid1": lambda signum: 128 + signum}


@pytest.mark.parametrize("how", ["ignoring", "pid1"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=lambda s: s.name)
def test_an_ending_signal_ends_the_process_whatever_its_parent_left_and_its_pid(serve_as, how, signum):
    server = serve_as(how)
    if how == "ignoring":
        assert ignored_signals(server.pid) == set()  # nothing the parent ignored stays so

    # Nothing in flight: a drain would end at once too, but with status 0 and the
    # stop line (the test above shows the end with a download in flight).
    os.kill(server.pid, signum)
    server.proc.wait(timeout=SLACK)

    assert server.proc.returncode == ENDINGS[how](signum)
    assert STOP_LINE not in server.proc.stdout.read()


@pytest.mark.parametrize("how", ["ignoring", "pid1"])
def test_sigquit_still_drains_whatever_its_parent_left_and_its_pid(serve_as, how):
    server = serve_as(how)
    data = file_data(6)
    download = start_download(server, data, pause=0.03)

    os.kill(server.pid, signal.SIGQUIT)
    download.join(60)
    server.proc.wait(timeout=30 + SLACK)
    out = server.proc.stdout.read()

    assert download.failure is None, download.failure
    check_body(download.received, data, f"; {download.story()}; the server ended with status "
                                        f"{server.proc.returncode}, its output {out!r} and {server.stderr()!r}")
    assert download.closed
    assert server.proc.returncode == 0
    assert out.splitlines()[3:] == [STOP_LINE]
