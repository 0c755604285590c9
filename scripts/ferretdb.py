"""Starting the local FerretDB (SQLite backend in a folder of its own, or a PostgreSQL
database) and waiting until it answers a ping: shared by the system tests, the
benchmarks and the demo."""
import subprocess
import time

import pymongo


def start(binary, folder, port, log, postgresql_url=None, flags=(), command=()):
    """Starts FerretDB on 127.0.0.1:port and returns the process. Its data is in SQLite
    files in `folder`, or in the PostgreSQL database at `postgresql_url` when given;
    `folder` holds its state either way. `flags` are further FerretDB options (a TLS
    listener, a user); `command` comes before the binary (such as `ip netns exec`)."""
    backend = (["--handler=postgresql", f"--postgresql-url={postgresql_url}"] if postgresql_url
               else ["--handler=sqlite", f"--sqlite-url=file:{folder}/"])
    return subprocess.Popen(
        [*command, str(binary), *backend, f"--listen-addr=127.0.0.1:{port}", "--debug-addr=-", "--telemetry=disable",
         f"--state-dir={folder}", "--log-level=warn", *flags],
        stdout=log, stderr=subprocess.STDOUT)


def wait_for_ping(uri, proc=None, timeout=30):
    """Waits until the server at `uri` answers a ping; fails when it does not in time
    or when `proc`, if given, has ended."""
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=500)
    deadline = time.monotonic() + timeout
    try:
        while True:
            try:
                client.admin.command("ping")
                return
            except pymongo.errors.PyMongoError:
                if time.monotonic() > deadline or (proc is not None and proc.poll() is not None):
                    raise RuntimeError(f"the database at {uri} did not answer a ping")
                time.sleep(0.1)
    finally:
        client.close()
