"""The metrics page on its own listener, read with a real parser of the Prometheus text
exposition format, and its counters moved by the requests sent to the file service."""
import http.client
import re
import socket
import subprocess
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import binary, free_port, raw_exchange, wait_for_port
from gridfs_docs import put

DATA = b"metrics " * 1000
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def get(port, path, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    conn.request(method, path)
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, dict(response.getheaders()), body


def scrape(port):
    """Every sample of the page, by (name, sorted labels)."""
    status, headers, body = get(port, "/metrics")
    assert status == 200 and headers["Content-Type"] == CONTENT_TYPE
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def settled(port, timeout=5.0):
    """A scrape once every connection to the file service has closed (the start-up's
    probe of its port included), so that every exchange it answered has been counted."""
    deadline = time.monotonic() + timeout
    while True:
        samples = scrape(port)
        if (value(samples, "vandrel_http_connections_open") == 0 and
                value(samples, "vandrel_http_connections_total") >= 1) or time.monotonic() > deadline:
            return samples
        time.sleep(0.05)


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


ROUTES = ("/", "/ping", "none")
CODES = ("none", "1xx", "2xx", "3xx", "4xx", "5xx")
COMMANDS = ("find", "getMore", "aggregate", "killCursors", "ping", "endSessions")


def start_metered(ferret, fresh_db, start_vandrel, *options):
    metrics_port = free_port()
    started = time.time()
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-metrics", f"127.0.0.1:{metrics_port}",
                           *options)
    assert wait_for_port(metrics_port, proc=server.proc)
    server.metrics_port = metrics_port
    server.started = started
    server.db = fresh_db
    return server


@pytest.fixture
def metered(ferret, fresh_db, start_vandrel):
    return start_metered(ferret, fresh_db, start_vandrel)


def test_counters_move_by_the_requests_sent(metered):
    file_id = put(metered.db, DATA, chunk_size=1024, contentType="text/plain")
    before = settled(metered.metrics_port)
    for _ in range(3):
        assert get(metered.port, f"/{file_id}/a.txt")[0] == 200
    for _ in range(2):
        assert get(metered.port, "/ping")[0] == 200
    assert get(metered.port, "/5f1d7a2b9c8e4f0012345678/x")[0] == 404
    after = settled(metered.metrics_port)

    def moved(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert moved("vandrel_http_requests_total", route="/", code="2xx") == 3
    assert moved("vandrel_http_requests_total", route="/", code="4xx") == 1
    assert moved("vandrel_http_requests_total", route="/ping", code="2xx") == 2
    assert moved("vandrel_http_response_body_bytes_total", route="/") == 3 * len(DATA)
    assert moved("vandrel_http_response_body_bytes_total", route="/ping") == 2 * len(b"ack")
    assert moved("vandrel_http_request_duration_seconds_count", route="/") == 4
    assert moved("vandrel_http_request_duration_seconds_bucket", route="/", le="+Inf") == 4
    assert moved("vandrel_http_connections_total") == 6
    assert value(after, "vandrel_http_connections_open") == 0
    assert value(after, "vandrel_deliveries_open") == 0
    # The file's one batch came from the database once, and from the cache twice.
    assert moved("vandrel_chunk_cache_fetches_total") == 1
    assert moved("vandrel_chunk_cache_misses_total") == 1
    assert moved("vandrel_chunk_cache_hits_total") == 2
    assert value(after, "vandrel_chunk_cache_bytes") >= len(DATA)
    # Each request read its file record; the first delivery the file's one batch of chunks.
    assert moved("vandrel_db_commands_total", command="find") == 3 + 1 + 1
    assert moved("vandrel_db_command_duration_seconds_count", command="find") == 5
    assert moved("vandrel_db_commands_total", command="ping") == 2
    assert moved("vandrel_db_command_failures_total", command="find") == 0
    assert value(after, "vandrel_db_up") == 1
    assert value(after, "process_resident_memory_bytes") > 1 << 20
    assert value(after, "process_threads") >= 2
    assert 3 <= value(after, "process_open_fds") <= value(after, "process_max_fds")
    assert metered.started - 2 <= value(after, "process_start_time_seconds") <= time.time()


def test_connections_and_deliveries_in_progress_are_counted(metered):
    file_id = put(metered.db, b"x" * (8 << 20), chunk_size=255 * 1024, contentType="video/mp4")
    with socket.create_connection(("127.0.0.1", metered.port)) as slow:
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.sendall(f"GET /{file_id}/v.mp4 HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert slow.recv(4096).startswith(b"HTTP/1.1 200")
        samples = scrape(metered.metrics_port)
        assert value(samples, "vandrel_http_connections_open") == 1
        assert value(samples, "vandrel_deliveries_open") == 1

@pytest.mark.parametrize("method, path, status", [
    ("GET", "/", 404), ("GET", "/metrics/x", 404), ("POST", "/metrics", 405), ("HEAD", "/metrics", 200)])
def test_the_page_answers_only_its_own_route(metered, method, path, status):
    before = settled(metered.metrics_port)
    assert get(metered.metrics_port, path, method)[0] == status
    # The page's own requests are not counted as the file service's.
    after = scrape(metered.metrics_port)
    for name in "vandrel_http_connections_total", "vandrel_http_connections_open":
        assert value(after, name) == value(before, name)


def test_a_metrics_address_in_use_ends_the_program_as_a_listener_failure(ferret, fresh_db, start_vandrel):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-metrics", f"127.0.0.1:{port}",
                               wait=False)
        assert server.proc.wait(timeout=15) == 1
    assert server.stdout().endswith(f"listen tcp 127.0.0.1:{port}: bind: address already in use\n")


def wait_for_value(port, name, wanted, timeout=30.0):
    deadline = time.monotonic() + timeout
    while value(scrape(port), name) != wanted and time.monotonic() < deadline:
        time.sleep(0.2)
    return value(scrape(port), name)


def test_the_database_going_away_and_coming_back_shows(metered, ferret):
    before = settled(metered.metrics_port)
    ferret.stop()
    try:
        # A request meets the outage: its commands fail, and the monitors look again soon.
        assert get(metered.port, "/ping")[2] == b"nak"
        assert wait_for_value(metered.metrics_port, "vandrel_db_up", 0) == 0
        failed = value(scrape(metered.metrics_port), "vandrel_db_command_failures_total", command="ping")
        assert failed - value(before, "vandrel_db_command_failures_total", command="ping") >= 1
    finally:
        ferret.start()
    assert wait_for_value(metered.metrics_port, "vandrel_db_up", 1) == 1
    assert get(metered.port, "/ping")[2] == b"ack"


def test_every_route_code_and_command_series_exists_before_its_first_use(metered):
    samples = scrape(metered.metrics_port)  # before any request
    for route in ROUTES:
        for code in CODES:
            assert samples[("vandrel_http_requests_total", (("code", code), ("route", route)))] == 0
        assert samples[("vandrel_http_request_duration_seconds_count", (("route", route),))] == 0
        assert samples[("vandrel_http_response_body_bytes_total", (("route", route),))] == 0
    for command in COMMANDS:
        assert ("vandrel_db_commands_total", (("command", command),)) in samples
        assert ("vandrel_db_command_failures_total", (("command", command),)) in samples
        assert ("vandrel_db_command_duration_seconds_count", (("command", command),)) in samples
    # Only the start-up's ping and its look for a file in the bucket have run.
    for command in ("getMore", "aggregate", "killCursors", "endSessions"):
        assert samples[("vandrel_db_commands_total", (("command", command),))] == 0


def test_build_info_names_the_version_that_runs(metered):
    printed = subprocess.run([binary("vandrel"), "-version"], capture_output=True, text=True, timeout=10).stdout
    version, commit = re.fullmatch(r"vandrel (\S+)(?: \((\S+)\))?\n", printed).groups()
    infos = [(labels, v) for (name, labels), v in scrape(metered.metrics_port).items() if name == "vandrel_build_info"]
    expected = (("revision", commit), ("version", version)) if commit else (("version", version),)
    assert infos == [(expected, 1.0)]


def test_route_labels_of_refusals_redirects_and_paths_that_name_no_file(metered):
    cases = [  # (request head, route, code)
        (b"GET / HTTP/1.1\r\nHost: x\r\n", "/", "4xx"),  # the file route takes every path but /ping
        (b"GET /a/b/c HTTP/1.1\r\nHost: x\r\n", "/", "4xx"),
        (b"GET /ping HTTP/2.5\r\nHost: x\r\n", "none", "5xx"),  # refused by the server itself: 505
        (b"GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n", "none", "4xx"),  # 400
        (b"GET /a/../ping HTTP/1.1\r\nHost: x\r\n", "none", "3xx"),  # a redirect to the cleaned path
    ]
    for head, route, code in cases:
        before = settled(metered.metrics_port)
        assert raw_exchange(metered.port, head + b"Connection: close\r\n\r\n").startswith(b"HTTP/1.1 ")
        after = settled(metered.metrics_port)
        moved = {(r, c): value(after, "vandrel_http_requests_total", route=r, code=c) -
                 value(before, "vandrel_http_requests_total", route=r, code=c) for r in ROUTES for c in CODES}
        assert {key: n for key, n in moved.items() if n} == {(route, code): 1}, head


def test_operations_that_get_no_server_count_as_failed_commands(ferret, fresh_db, start_vandrel):
    server = start_metered(ferret, fresh_db, start_vandrel, "-timeout", "1s")
    file_id = put(server.db, DATA)
    ferret.stop()
    try:
        assert get(server.port, "/ping")[2] == b"nak"
        assert wait_for_value(server.metrics_port, "vandrel_db_up", 0) == 0
        # The monitors know that no server answers: these operations never send a command.
        before = scrape(server.metrics_port)
        statuses = [get(server.port, path)[0] for path in ["/ping"] * 3 + [f"/{file_id}/a"] * 2]
        after = scrape(server.metrics_port)
    finally:
        ferret.start()
    assert statuses == [404] * 3 + [503] * 2
    for command, requests in (("ping", 3), ("find", 2)):
        failed = (value(after, "vandrel_db_command_failures_total", command=command) -
                  value(before, "vandrel_db_command_failures_total", command=command))
        assert failed == requests, command
