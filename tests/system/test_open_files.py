"""The limit on open files: the server raises its soft limit to the hard one at start-up,
and prints nothing about it."""
import subprocess
import tempfile

import pytest

from conftest import binary, free_port, wait_for_port
from gridfs_docs import put


def open_files_limits(pid):
    """(soft, hard) limit on open files of a running process, as the kernel reports it."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError(f"no open files limit for {pid}")


@pytest.mark.parametrize("soft, hard, serving", [
    (64, 4096, 4096),  # raised to the hard limit
    (64, 64, 64),  # nothing to raise: the server starts all the same
    (4096, 4096, 4096),
])
def test_the_soft_limit_on_open_files_is_raised_to_the_hard_one(ferret, fresh_db, soft, hard, serving):
    put(fresh_db, b"x")  # a bucket with a file: start-up has nothing to say of it
    port = free_port()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # prlimit sets the limits on itself and then becomes vandrel, under the same pid.
        proc = subprocess.Popen(["prlimit", f"--nofile={soft}:{hard}", binary("vandrel"), "-database", fresh_db.name,
                                 "-uri", ferret.uri, "-listen", f"127.0.0.1:{port}"], stdout=out, stderr=err)
        try:
            assert wait_for_port(port, proc=proc, timeout=15.0), "vandrel did not start"
            assert open_files_limits(proc.pid) == (serving, hard)
        finally:
            proc.kill()
            proc.wait()
        out.seek(0)
        err.seek(0)
        assert out.read().decode().splitlines() == ["using 1 CPU cores", f"Connecting: {ferret.uri}...",
                                                    f"Connected to: {ferret.uri}"]
        assert err.read() == b""
