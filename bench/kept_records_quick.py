"""A quick check of kept records: a hot 4 KiB file and its 304s by wrk, with
-keeprecords off and on, with the database commands that each request cost (from the
metrics page). Every body is checked (bench/paths.lua). FerretDB on SQLite in a
temporary folder; loopback only, about 40 s.

  /usr/bin/python3 bench/kept_records_quick.py --vandrel build-release/vandrel

vandrel runs on --vandrel-cores (two by default, -cpucores 2), FerretDB and wrk on
cores of their own, so that the three do not share a core.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
sys.path.insert(0, str(REPO / "tests" / "system"))
import ferretdb  # noqa: E402  (scripts/ferretdb.py)
import pymongo  # noqa: E402
from gridfs_docs import put  # noqa: E402
from local_ports import free_port, wait_for_port  # noqa: E402

FERRETDB = pathlib.Path(os.environ.get("FERRETDB_BIN", pathlib.Path.home() / ".cache/vandrel/ferretdb-v1.24.2/ferretdb"))
SMALL = 4096
WRK_CONNECTIONS = 16
WRK_SECONDS = 8


def commands_sent(metrics_port):
    page = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10).read().decode()
    return sum(float(n) for n in re.findall(r"^vandrel_db_commands_total\{[^}]*\} (\S+)$", page, re.M))


def wrk(cores, port, list_file, www):
    """A load by wrk through bench/paths.lua, which checks every body against the
    stored bytes under `www`; the answers' rate and count."""
    argv = ["taskset", "-c", cores, "wrk", "-t", "2", "-c", str(WRK_CONNECTIONS), "-d", f"{WRK_SECONDS}s",
            "-s", str(REPO / "bench" / "paths.lua"), f"http://127.0.0.1:{port}", "--", str(list_file), str(www)]
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=WRK_SECONDS + 30).stdout
    figures = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
    failed = sum(figures[key] for key in ("connect_errors", "read_errors", "write_errors", "status_errors",
                                          "timeouts", "wrong"))
    if failed or figures["requests"] == 0:
        raise RuntimeError(f"wrk saw failed or wrong answers: {out}")
    return figures["requests"] / (figures["duration_us"] / 1e6), figures["requests"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--vandrel-cores", default="2,3")
    parser.add_argument("--ferretdb-cores", default="4-7")
    parser.add_argument("--wrk-cores", default="8-11")
    parser.add_argument("--keep", default="1m", help="the -keeprecords of the second run")
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vandrel-kept-records-")
    database_port = free_port()
    with open(f"{folder}/ferretdb.log", "ab") as log:
        database = ferretdb.start(FERRETDB, folder, database_port, log, command=["taskset", "-c", args.ferretdb_cores])
    uri = f"mongodb://127.0.0.1:{database_port}"
    try:
        ferretdb.wait_for_ping(uri, database)
        data = os.urandom(SMALL)
        file_id = put(pymongo.MongoClient(uri)["bench"], data, filename="f.bin", contentType="application/octet-stream")
        path = f"/{file_id}/f.bin"
        www = pathlib.Path(folder, "www")
        (www / str(file_id)).mkdir(parents=True)
        (www / str(file_id) / "f.bin").write_bytes(data)
        lists = {"4 KiB file": pathlib.Path(folder, "small.txt"), "304": pathlib.Path(folder, "revalidate.txt")}
        lists["4 KiB file"].write_text(f"{path}\n")
        lists["304"].write_text(f"{path}\t{file_id}_{'d' * 32}\n")
        print(f"{'-keeprecords':13} {'load':11} {'req/s':>9} {'commands/request':>17}")
        for keep in ("", args.keep):
            port, metrics_port = free_port(), free_port()
            server = subprocess.Popen(
                ["taskset", "-c", args.vandrel_cores, args.vandrel, "-database", "bench", "-uri", uri,
                 "-listen", f"127.0.0.1:{port}", "-cpucores", str(len(args.vandrel_cores.split(","))),
                 "-metrics", f"127.0.0.1:{metrics_port}", *(["-keeprecords", keep] if keep else [])],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                assert wait_for_port(port, proc=server) and wait_for_port(metrics_port, proc=server)
                for load, list_file in lists.items():
                    # The file's chunks into the cache.
                    urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10).read()
                    before = commands_sent(metrics_port)
                    rate, requests = wrk(args.wrk_cores, port, list_file, www)
                    per_request = (commands_sent(metrics_port) - before) / requests
                    print(f"{keep or 'off':13} {load:11} {rate:9.0f} {per_request:17.4f}", flush=True)
            finally:
                server.kill()
                server.wait()
    finally:
        database.kill()
        database.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
