"""A database outage that the session already knows, against the real FerretDB stopped
and started again: once every server has been silent for longer than the grace, a new
request that needs the database gets its 503 (or its nak) at once instead of after
the whole -timeout, while a request that was already waiting keeps its own deadline,
and good answers come back as soon as the database does.

Run with -s to see the times it measured."""
import threading
import time

from gridfs_docs import put
from test_faults import get, outage, timed_get  # noqa: F401
from test_metrics import scrape, value, wait_for_value
from conftest import free_port, wait_for_port

TIMEOUT = 10.0  # the -timeout
GRACE = 3.0  # the session's grace, counted from the check that found the database gone
AT_ONCE = 2.0  # a generous bound for an answer that waits for nothing
BACK_BOUND = 5.0  # from the database's return to good answers
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def test_a_known_outage_is_answered_at_once_until_the_database_answers(outage, fresh_db, start_vandrel):
    data = b"served again once the database is back"
    file_id = put(fresh_db, data)
    metrics_port = free_port()
    server = start_vandrel("-database", fresh_db.name, "-uri", outage.uri, "-timeout", f"{TIMEOUT:g}s",
                           "-metrics", f"127.0.0.1:{metrics_port}")
    assert wait_for_port(metrics_port, proc=server.proc)
    path = f"/{file_id}/a.txt"
    assert get(server.port, path).body == data

    outage.stop()
    try:
        # A request that meets the outage before it is known waits its whole timeout,
        # also once the outage becomes known meanwhile.
        waiting = {}
        waiter = threading.Thread(target=lambda: waiting.update(zip(("answer", "took"), timed_get(server.port, path))))
        waiter.start()
        assert wait_for_value(metrics_port, "vandrel_db_up", 0) == 0
        noticed = time.monotonic()
        time.sleep(GRACE + 0.5)

        answers = []
        for target in (path, "/ping", path, "/ping"):
            answer, took = timed_get(server.port, target)
            answers.append((target, answer.status, answer.body, took))
        failed_at_once = value(scrape(metrics_port), "vandrel_db_failed_at_once_total")
        waiter.join(TIMEOUT + 10)
    finally:
        outage.start()
    back_at = time.monotonic()

    for target, status, body, took in answers:
        assert (status, body) == ((503, b"") if target == path else (404, b"nak")), target
        assert took < AT_ONCE, (target, took)
    assert waiting["answer"].status == 503
    assert waiting["took"] >= TIMEOUT - 0.5, "a request that was waiting lost its own deadline"
    assert time.monotonic() - noticed < GRACE + 0.5 + 4 * AT_ONCE + TIMEOUT + 10
    # Each file request fails its one find at once, each ping its ping.
    assert failed_at_once >= len(answers)
    lines = server.stderr()
    assert "database: no server answers: " in lines
    said = lines.index("requests that need it fail at once until one does")
    assert lines.index("database: no server answers: ") < said

    # Good answers come back with the database, well within one timeout.
    while True:
        answer = get(server.port, "/ping")
        if answer.body == b"ack" or time.monotonic() - back_at > BACK_BOUND:
            break
        time.sleep(0.1)
    print(f"\n[known outage] answers at once: {', '.join(f'{took:.3f}s' for *_, took in answers)}; "
          f"a request already waiting: {waiting['took']:.3f}s; ack {time.monotonic() - back_at:.3f}s after the "
          f"database was back")
    assert answer.body == b"ack", "the database's return was not seen"
    again, took = timed_get(server.port, path)
    assert (again.status, again.body) == (200, data) and took < AT_ONCE
    assert "database: answering again after " in server.stderr()[said:]
