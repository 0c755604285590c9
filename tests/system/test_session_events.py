"""What the session tells its observer, seen by a recording observer in the test-only
program session_events, over a real FerretDB: each command of an operation with its
outcome and time, and each wait for a pooled client."""
import json
import subprocess

import pytest

from conftest import binary
from gridfs_docs import put

OPERATION_BOUND_MICROS = 10_000_000  # the tool's operation timeout


def events(ferret, db, file_id, threads, finds, query=""):
    done = subprocess.run([binary("session_events"), ferret.uri + "/" + query, db.name, str(file_id), str(threads),
                           str(finds)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines[-1] == {"done": True}
    return lines[:-1]


@pytest.mark.parametrize("threads, finds, query, waits", [
    (1, 5, "", False),  # one operation at a time: a client is always there
    (4, 5, "?maxPoolSize=1", True),  # four threads on one pooled client: some wait in line
])
def test_each_command_and_each_wait_for_a_client_is_told(ferret, fresh_db, threads, finds, query, waits):
    file_id = put(fresh_db, b"abc")
    told = events(ferret, fresh_db, file_id, threads, finds, query)
    commands = [(event["command"], event["succeeded"]) for event in told if "command" in event]
    # Every file record's find, the count's aggregate, and the find that the server
    # refused; nothing of the monitors' checks or the handshake.
    assert commands == [("find", True)] * (threads * finds) + [("aggregate", True), ("find", False)]
    assert all(0 <= event["micros"] < OPERATION_BOUND_MICROS for event in told if "command" in event)
    waited = [event["waited_ns"] for event in told if "waited_ns" in event]
    assert all(wait > 0 for wait in waited)
    if waits:
        assert 1 <= len(waited) <= threads * finds
    else:
        assert waited == []
    assert not [event for event in told if "lost" in event or "back" in event]
