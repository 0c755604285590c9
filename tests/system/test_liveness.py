"""The liveness page (/live on the -metrics listener): it answers 200 while the
process serves, touching no database, so it stays 200 while FerretDB is stopped and
/ping says "nak", and through a SIGQUIT's drain, while the service's listener
already refuses connections (the readiness that a balancer sees)."""
import signal

import pytest

from conftest import fetch
from test_metrics import get, start_metered
from test_stop import SLACK, check_body, file_data, refuses_connections, start_download


@pytest.fixture
def live(ferret, fresh_db, start_vandrel):
    return start_metered(ferret, fresh_db, start_vandrel, "-timeout", "2s")


def assert_live(server):
    status, headers, body = get(server.metrics_port, "/live")
    assert (status, headers["Content-Type"], body) == (200, "text/plain", b"live")


@pytest.mark.parametrize("method, status, body, allow", [
    ("GET", 200, b"live", None),
    ("HEAD", 200, b"", None),
    ("POST", 405, b"", "GET, HEAD"),
    ("DELETE", 405, b"", "GET, HEAD"),
])
def test_the_page_answers_reads_only(live, method, status, body, allow):
    answer = get(live.metrics_port, "/live", method)
    assert (answer[0], answer[2], answer[1].get("Allow")) == (status, body, allow)
    if method == "HEAD":
        assert answer[1]["Content-Length"] == "4"


def test_the_main_listener_has_no_such_page(live):
    # Its answers are those of every path that names no file.
    assert fetch(live.port, "/live")[0] == 404
    assert get(live.metrics_port, "/live/x")[0] == 404


def test_it_answers_while_the_database_is_away_and_ping_says_nak(live, ferret):
    assert fetch(live.port, "/ping")[2] == b"ack"
    ferret.stop()
    try:
        for _ in range(3):
            # The service's port still takes connections: the readiness of an
            # instance that can answer from what it holds.
            status, _, body = fetch(live.port, "/ping")
            assert (status, body) == (404, b"nak")
            assert_live(live)
    finally:
        ferret.start()
    assert fetch(live.port, "/ping")[2] == b"ack"
    assert_live(live)


def test_it_answers_through_the_drain_while_the_service_refuses_connections(live):
    data = file_data(43)
    download = start_download(live, data, pause=0.02)
    live.proc.send_signal(signal.SIGQUIT)
    assert refuses_connections(live.port)
    assert_live(live)
    download.join(120)
    check_body(download.received, data, f" ({download.story()})")
    assert live.proc.wait(SLACK + 30) == 0
