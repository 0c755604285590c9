"""The connection string from a file (-urifile): with a password user on FerretDB it
connects and serves, the password shows neither on the command line (`ps`,
/proc/<pid>/cmdline) nor in any output, and a missing, unreadable or empty file ends
the start-up with status 2 and a line that names the file."""
import os
import subprocess

import pytest

from test_connect import (DATABASE, FILE_BYTES, FILE_ID, USER_PASSWORD, assert_no_password, connection_string,
                          databases, escaped, fetch, pki)  # noqa: F401  (fixtures)

USERS = "mongodb://{user}:{password}@127.0.0.1:{port}/" + DATABASE


def write_uri(tmp_path, text, mode=0o600):
    path = tmp_path / "mongo-uri"
    path.write_text(text)
    os.chmod(path, mode)
    return path


def test_the_connection_string_from_a_file_connects_with_no_password_in_ps(databases, pki, start_vandrel, tmp_path):
    uri = connection_string(databases, pki, "users", USERS)
    path = write_uri(tmp_path, uri + "\n")
    server = start_vandrel("-database", DATABASE, "-urifile", str(path))
    assert fetch(server, f"/{FILE_ID}/f.txt") == (200, FILE_BYTES)

    with open(f"/proc/{server.proc.pid}/cmdline", "rb") as cmdline:
        arguments = cmdline.read().decode()
    ps = subprocess.run(["ps", "-ww", "-o", "args=", "-p", str(server.proc.pid)], capture_output=True, text=True,
                        check=True).stdout
    assert str(path) in arguments and str(path) in ps
    assert_no_password(arguments, ps, server.stdout(), server.stderr())
    lines = server.stdout().splitlines()
    shown = uri.replace(escaped(USER_PASSWORD), "")
    assert lines[1].startswith("Connecting: ") and lines[2].startswith("Connected to: ")
    assert shown.split("@")[1] in lines[1] and "owner:" in lines[1]
    assert "warning" not in server.stderr()


def test_a_file_others_can_read_is_a_warning(databases, pki, start_vandrel, tmp_path):
    path = write_uri(tmp_path, connection_string(databases, pki, "users", USERS), mode=0o644)
    server = start_vandrel("-database", DATABASE, "-urifile", str(path))
    assert fetch(server, f"/{FILE_ID}/f.txt") == (200, FILE_BYTES)
    assert f"warning: connection string file {path} can be read by every user of this host" in server.stderr()


@pytest.mark.parametrize("label, text, mode, cause", [
    ("missing", None, None, "No such file or directory"),
    ("empty", "", 0o600, "empty"),
    ("blank lines alone", "\n \n", 0o600, "empty"),
    ("two lines", "mongodb://a\nmongodb://b\n", 0o600, "more than one line"),
    ("unreadable", "mongodb://127.0.0.1:1", 0o000, "Permission denied"),
    ("a folder", "folder", None, "not a regular file"),
])
def test_a_faulty_file_ends_the_start_up_with_status_2(start_vandrel, tmp_path, label, text, mode, cause):
    path = tmp_path / "mongo-uri"
    if label == "a folder":
        path.mkdir()
    elif text is not None:
        path = write_uri(tmp_path, text, mode)
    if mode == 0 and os.geteuid() == 0:
        pytest.skip("root reads every file")
    server = start_vandrel("-database", DATABASE, "-urifile", str(path), wait=False)
    assert server.proc.wait(timeout=15) == 2
    assert server.stderr() == f"vandrel: start-up failed: connection string file {path}: {cause}\n"
    assert server.stdout() == "using 1 CPU cores\n"
