"""Runs the demo: FerretDB over a throwaway PostgreSQL cluster in a temporary folder
(the database the benchmarks use, with the same indexes), the demo files in GridFS,
and vandrel serving them in the foreground. When vandrel ends (Ctrl-C) or a step
fails, the database's processes are stopped and the folder is deleted.

Usage: demo_run.py --vandrel <program> --ferretdb <program> --db-port <port> --listen <host:port>
"""
import argparse
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pymongo

import demo_files
import ferretdb
import postgres
from local_ports import free_port

DATABASE = "demo"
# Files stored without a type are typed by their name's extension (media-types).
MIME_TYPES = "/etc/mime.types"
# Lines of the database's logs shown when a step fails.
LOG_TAIL_LINES = 20


def tail(path):
    try:
        return "".join(path.read_text(errors="replace").splitlines(keepends=True)[-LOG_TAIL_LINES:])
    except OSError:
        return ""


class Database:
    """FerretDB on 127.0.0.1:port over a PostgreSQL cluster, both in `folder`, with
    the demo files in GridFS and the indexes that make their reads index scans."""

    def __init__(self, folder, ferretdb_binary, port, log):
        self.uri = f"mongodb://127.0.0.1:{port}"
        self.server = None
        self.cluster = postgres.Cluster(folder / "postgres", free_port(), log)
        try:
            (folder / "ferretdb").mkdir()
            self.server = ferretdb.start(ferretdb_binary, folder / "ferretdb", port, log, self.cluster.url)
            ferretdb.wait_for_ping(self.uri, self.server)
        except BaseException:
            self.stop()
            raise

    def fill(self):
        """Writes the demo files; returns (id, name) of each."""
        with pymongo.MongoClient(self.uri) as client:
            # The GridFS indexes create the collections, which the containment indexes need.
            postgres.create_gridfs_indexes(client, DATABASE)
            self.cluster.add_gridfs_containment_indexes(DATABASE)
            return demo_files.write(client, DATABASE)

    def stop(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
        self.cluster.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--ferretdb", required=True)
    parser.add_argument("--db-port", type=int, required=True)
    parser.add_argument("--listen", required=True)
    args = parser.parse_args()

    # A termination ends the demo as Ctrl-C does: through the cleanup below.
    for ending in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(ending, lambda number, frame: sys.exit(128 + number))
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vandrel-demo-"))
    log_path = folder / "database.log"
    database = None
    try:
        with open(log_path, "wb") as log:
            database = Database(folder, args.ferretdb, args.db_port, log)
            written = database.fill()
            base = f"http://{args.listen}"
            demo_files.print_guide(written, database.uri, DATABASE, base)
            return subprocess.run([args.vandrel, "-database", DATABASE, "-uri", database.uri,
                                   "-listen", args.listen, "-mimetypes", MIME_TYPES]).returncode
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except (RuntimeError, OSError, subprocess.CalledProcessError, pymongo.errors.PyMongoError) as failure:
        print(f"demo: {failure}; the end of the database's logs:", file=sys.stderr)
        print(tail(log_path) + tail(folder / "postgres" / "server.log"), end="", file=sys.stderr)
        return 1
    finally:
        if database is not None:
            database.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
