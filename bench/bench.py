"""vandrel's benchmarks against its peer and the limits, in one run.

Builds the world, starts the systems, checks that each answers correctly, runs
every scenario in rounds (the systems taking turns within each round) and prints
one table of medians, one of ratios and targets, one of vandrel's memory, and
the access log's cost with a check of its lines.

  vandrel    the release build, -cpucores 2
  vandrel+log  the same with -accesslog to a file, in the scenarios of request
             rates (bench/access_log.py)
  vandrel+kept the same with -keeprecords 1h, in the scenarios by wrk and /ping
             (bench/kept_records.py)
  peer       Node.js on the official mongodb driver (bench/peers/server.js)
  db limit   bench/dblimit: the same database work with no HTTP in front
  nginx      the same bytes from local files: the HTTP limit

The world is a fresh FerretDB on a throwaway PostgreSQL cluster (scripts/postgres.py)
holding 1,000 files of 4 KiB, one of 1 MiB and one of 64 MiB, all with md5, 200
files of 4 KiB without md5 (as today's GridFS writers store them), all with the two
indexes every GridFS writer creates, and the same bytes as local files for nginx.
The small files are in one database, the two larger ones in another and the
digest-less ones in a third,
as in earlier runs on FerretDB's SQLite backend (which pushes down no filter but
_id, so that the 64 MiB file beside the small files made each 4 KiB delivery cost
seconds); each GridFS server runs once per database. The database's CPU is
FerretDB's and PostgreSQL's together. Before the loads, `explain` shows which of
the queries of a delivery, a revalidation and a ping are pushed down to SQL and
which plan PostgreSQL chooses for them.

Two kinds of load:
  duration   wrk for a fixed time (/ping, the small files and 304s by wrk, and
             nginx everywhere): the database, if any, answers in milliseconds, so
             a few seconds hold thousands of requests.
  work       each of C connections makes K requests, all starting together, and
             the round lasts until the last answer (files and revalidation on the
             GridFS systems). A 64 MiB file takes FerretDB seconds, and a range of
             it as long (it reads the whole file), so a fixed-time window of a few
             seconds would hold a fraction of one wave of requests and measure
             where the wave stood when the clock ran out. K is set so that a round
             of small files or revalidations lasts a few seconds.

Scenarios of their own come last: the large files (bench/large_files.py: a 1 GiB
file's first byte, seeks into it and its whole read, and 40 clients starting 8 MiB
files at once, on vandrel with chunk lookups and with the sorted query, and nginx),
then each GridFS server in turn: the slow readers (bench/slow_readers.py), and the
viewers (bench/viewers.py: thousands of clients reading one file at 16 KiB/s beside
pings and small files, on nginx too; VIEWERS and VIEWERS_*_SECONDS set its size).
Then what each open connection costs, on vandrel and nginx: the crowd
(bench/viewers.py: 15,000 clients of a 2 MiB file at 4 KiB/s), and 15,000 idle
keep-alive connections and 15,000 slowloris ones (bench/connections.py), each
held until the server's time limits close them. BENCH_SCENARIOS=crowd (or idle,
slowloris, viewers, seeks, slow, or any of the SCENARIOS below, comma-separated)
runs the named ones alone. The scenario links (bench/links.py) measures what checking
signed links costs a small file, and refused links against favicon.ico 404s. The
scenario tail (bench/long_tail.py) draws requests from a Zipf mix over 20,000 files,
more than vandrel's chunk cache holds, with kept records off and on, and nginx.

Every load checks what it receives against the stored bytes (bench/bodies.py,
scripts/body_check.py): each table prints its wrong and cut bodies per system, and
a run that saw one wrong body says so and ends with a non-zero status.

bench/run sets up everything and calls this with /usr/bin/python3 (Debian's
pymongo). Only loopback addresses are used; every load stops by itself. The
BENCH_* variables below shorten a run while developing.
"""
import argparse
import hashlib
import http.client
import json
import os
import pathlib
import random
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import bson
import gridfs
import pymongo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import access_log  # noqa: E402  (bench/access_log.py)
import body_sample  # noqa: E402  (bench/body_sample.py)
from processes import (Server, cpu_seconds, log, memory_kib, raise_open_files, reset_peak_rss,  # noqa: E402
                       wait_until_idle)
import bodies  # noqa: E402  (bench/bodies.py)
import connections  # noqa: E402  (bench/connections.py)
import kept_records  # noqa: E402  (bench/kept_records.py)
import large_files  # noqa: E402  (bench/large_files.py)
import links  # noqa: E402  (bench/links.py)
import long_tail  # noqa: E402  (bench/long_tail.py)
import body_check  # noqa: E402  (scripts/body_check.py)
import ferretdb as ferretdb_server  # noqa: E402  (scripts/ferretdb.py)
from local_ports import free_port  # noqa: E402
import postgres  # noqa: E402  (scripts/postgres.py)
import slow_readers  # noqa: E402  (bench/slow_readers.py)
import viewers  # noqa: E402  (bench/viewers.py)

BENCH = pathlib.Path(__file__).resolve().parent
SMALL_DB = "bench_small"
LARGE_DB = "bench_large"
NODIGEST_DB = "bench_nodigest"
DATABASES = (SMALL_DB, LARGE_DB, NODIGEST_DB)
CONTENT_TYPE = "application/octet-stream"
CACHE_CONTROL = "max-age=2629000, public"

SMALL_COUNT = 1000
SMALL_SIZE = 4 * 1024
# The slow-readers scenario reads a file of its own, and its small-file requests go
# to small files beside it, in the same database, so that all of them reach the same
# server process. FerretDB sorts a chunks query's whole result in its own memory
# (it pushes no sort down to PostgreSQL), so each of the 200 slow downloads costs
# the database the file's size until it ends: 16 MiB keeps that within the machine
# and still lasts the whole window at a slow reader's rate.
SLOW_SIZE = 16 * 1024 * 1024
NEIGHBOUR_COUNT = 20
# The crowd's file, beside the same small files: at 4 KiB/s a viewer reads a
# tenth of it in its minute, so that every connection stays open for its window.
CROWD_SIZE = 2 * 1024 * 1024
MEDIUM_SIZE = 1024 * 1024
LARGE_SIZE = 64 * 1024 * 1024
NODIGEST_COUNT = 200
# The range scenario asks for this many bytes at random places of the 64 MiB file.
RANGE_SIZE = 64 * 1024
RANGE_COUNT = 1000
# pymongo's GridFS default.
CHUNK_SIZE = 255 * 1024

SECONDS = float(os.environ.get("BENCH_SECONDS", "8"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
WARMUP_SECONDS = float(os.environ.get("BENCH_WARMUP", "2"))
# 32 downloads of 64 MiB take about a minute per system on this database; three
# rounds of them would not fit the run's 15 minutes.
LARGE32_ROUNDS = int(os.environ.get("BENCH_LARGE32_ROUNDS", "1"))
# After a load, how long the servers get to close connections and free memory
# before "RSS after" is read.
SETTLE_SECONDS = 2.0
# No single round of work may take longer than this.
WORK_CAP_SECONDS = 240.0
WRK_THREADS = 2
# vandrel's operation timeout in the benchmarks. Its default (10 s) bounds the
# chunks query too, and FerretDB answers the first batch of 32 concurrent 64 MiB
# files only after about a minute: the default would turn that load into errors.
VANDREL_TIMEOUT = "5m"
# The scenarios of fixed work and time must end within 30 minutes (the small files'
# and the 304s by wrk take about 4 of them): past this, they get one
# round, and past the hard limit the remaining ones are not run. The slow readers and
# the viewers (up to about 11 minutes for three servers) come after them.
SOFT_BUDGET_SECONDS = 21 * 60
HARD_BUDGET_SECONDS = 25 * 60
# How long the slow readers read, per server: long enough for the loads beside them.
SLOW_WINDOW_SECONDS = 90

# vandrel's target on /ping: its CPU per request at most this many times the db
# limit tool's per ping and nginx's per request together.
PING_CPU_OVER_FLOOR = 1.2

SYSTEMS = ["vandrel", access_log.SYSTEM, kept_records.SYSTEM, "peer", "db limit", "nginx"]
# The scenarios whose figure is a rate of requests, each costing the server its own
# work: where a line per request could show. The ranges and large files make 1 to 32
# requests a round.
LOGGED_KINDS = ("small", "revalidate", "revalidate-nodigest", "ping")
MiB = 1024 * 1024
# The systems of the scenarios where every HTTP server is loaded by wrk.
WRK_SYSTEMS = ("vandrel", kept_records.SYSTEM, "db limit", "nginx")


class Scenario:
    def __init__(self, name, label, connections, kind, op, unit, per_connection=0, rounds=None, warmup=True,
                 systems=None, sampled=False):
        self.name = name                      # for BENCH_SCENARIOS
        self.label = label
        self.connections = connections
        self.kind = kind                      # small, large, range, revalidate, revalidate-nodigest, ping
        self.op = op                          # the db limit's operation
        self.unit = unit                      # "req/s" or "MB/s"
        self.per_connection = per_connection  # K of a work load; 0: a duration load
        self.rounds = rounds or ROUNDS
        self.warmup = warmup                  # False when the scenario before warmed the same servers
        self.systems = systems                # the systems that take part, when not all
        self.sampled = sampled                # wrk's bodies checked by list, and a sample of them whole
        self.database = {"large": LARGE_DB, "range": LARGE_DB, "revalidate-nodigest": NODIGEST_DB}.get(kind, SMALL_DB)

    def takes_part(self, system):
        if self.systems:
            return system in self.systems
        if system == kept_records.SYSTEM:
            return self.kind in kept_records.KINDS
        return system != access_log.SYSTEM or self.kind in LOGGED_KINDS


# The longest scenario goes last, so that a run short of time loses the fewest rounds.
SCENARIOS = [
    Scenario("small", "small files, 64 conn", 64, "small", "download", "req/s", per_connection=16),
    Scenario("revalidate", "revalidation (304), 64 conn", 64, "revalidate", "count", "req/s", per_connection=40),
    Scenario("revalidate-nodigest", "revalidation (304) without md5, 64 conn", 64, "revalidate-nodigest", "count",
             "req/s", per_connection=40),
    Scenario("ping", "/ping, 64 conn", 64, "ping", "ping", "req/s"),
    # The small files and the 304s again with wrk on every HTTP system, as nginx's
    # rows above are, so that vandrel's rates compare with nginx's by the same tool,
    # with kept records off and on; the db limit tool's beside them for a fixed time.
    Scenario("small-wrk", "small files by wrk, 64 conn", 64, "small", "download", "req/s",
             systems=WRK_SYSTEMS, sampled=True),
    Scenario("revalidate-wrk", "revalidation (304) by wrk, 64 conn", 64, "revalidate", "count", "req/s",
             systems=WRK_SYSTEMS, sampled=True),
    # A range's chunks query costs the database what FerretDB does not push down of
    # its filter and sort (see the explain table): the whole file, about 27 s for 16
    # of them at once. One request per connection and one round.
    Scenario("range", "64 KiB ranges of the 64 MiB file, 16 conn", 16, "range", "range", "req/s", per_connection=1,
             rounds=1),
    # One download alone: what one stream costs. With more connections, downloads of the
    # file that start together share one chunks query.
    Scenario("large1", "64 MiB file, 1 conn", 1, "large", "download", "MB/s", per_connection=1),
    Scenario("large4", "64 MiB file, 4 conn", 4, "large", "download", "MB/s", per_connection=1),
    Scenario("large32", "64 MiB file, 32 conn", 32, "large", "download", "MB/s", per_connection=1,
             rounds=LARGE32_ROUNDS, warmup=False),
]


# ---- the world ----

class File:
    def __init__(self, file_id, name, md5, size, database):
        self.id = file_id
        self.name = name
        self.md5 = md5
        self.size = size
        self.database = database

    @property
    def path(self):
        return f"/{self.id}/{self.name}"

    @property
    def tag(self):
        return f"{self.id}_{self.md5}"


class World:
    """FerretDB on PostgreSQL with the files in GridFS, and the same files under www/
    for nginx."""

    def __init__(self, root, ferretdb):
        self.root = root
        self.www = root / "www"
        self.db_dir = root / "ferretdb"
        self.db_dir.mkdir()
        self.port = free_port()
        self.uri = f"mongodb://127.0.0.1:{self.port}"
        self.log = open(root / "ferretdb.log", "wb")
        self.postgres = None
        self.proc = None
        self.postgres = postgres.Cluster(root / "postgres", free_port(), self.log)
        self.proc = ferretdb_server.start(ferretdb, self.db_dir, self.port, self.log, self.postgres.url)
        self.small = []
        self.neighbours = []
        self.medium = None
        self.large = None
        self.slow = None
        self.crowd = None
        self.nodigest = []

    def wait_ready(self):
        ferretdb_server.wait_for_ping(self.uri, self.proc)

    def db_cpu(self):
        """CPU seconds of the database so far: FerretDB, and PostgreSQL's postmaster
        with its backends (those that have ended included)."""
        postmaster, *backends = self.postgres.pids()
        return cpu_seconds([self.proc.pid]) + cpu_seconds([postmaster], reaped=True) + cpu_seconds(backends)

    def db_peak_kib(self):
        return memory_kib(self.proc.pid, "VmHWM")

    def fill(self):
        client = pymongo.MongoClient(self.uri)
        rng = random.Random(1)
        for database in DATABASES:
            postgres.create_gridfs_indexes(client, database)

        def put(database, name, size, digest=True):
            data = rng.randbytes(size)
            file_id = gridfs.GridFS(client[database], disable_md5=not digest).put(data, filename=name,
                                                                                 contentType=CONTENT_TYPE)
            record = client[database]["fs.files"].find_one({"_id": file_id})
            if record.get("md5") != (hashlib.md5(data).hexdigest() if digest else None):
                raise RuntimeError("GridFS stored no md5, a wrong one, or one it was told not to store")
            folder = self.www / str(file_id)
            folder.mkdir(parents=True)
            (folder / name).write_bytes(data)
            return File(str(file_id), name, record.get("md5", ""), size, database)

        self.small = [put(SMALL_DB, f"small-{i:04d}.bin", SMALL_SIZE) for i in range(SMALL_COUNT)]
        self.neighbours = [put(LARGE_DB, f"neighbour-{i:02d}.bin", SMALL_SIZE) for i in range(NEIGHBOUR_COUNT)]
        self.slow = put(LARGE_DB, "slow.bin", SLOW_SIZE)
        self.crowd = put(LARGE_DB, "crowd.bin", CROWD_SIZE)
        self.medium = put(LARGE_DB, "medium.bin", MEDIUM_SIZE)
        self.large = put(LARGE_DB, "large.bin", LARGE_SIZE)
        self.nodigest = [put(NODIGEST_DB, f"nodigest-{i:04d}.bin", SMALL_SIZE, digest=False)
                         for i in range(NODIGEST_COUNT)]
        client.close()
        # nginx's workers run as an unprivileged user: the tree must be readable.
        for path in [self.root, self.www, *self.www.rglob("*")]:
            path.chmod(0o755 if path.is_dir() else 0o644)

    def nginx_tag(self, file):
        """nginx's own entity tag: hex modification time and hex size."""
        stat = (self.www / file.id / file.name).stat()
        return f'"{int(stat.st_mtime):x}-{stat.st_size:x}"'

    def add_containment_indexes(self):
        """GIN indexes for the filters FerretDB pushes down (scripts/postgres.py says why)."""
        for database in DATABASES:
            self.postgres.add_gridfs_containment_indexes(database)

    def explain(self):
        """For each query of a delivery, a revalidation and a ping: whether FerretDB
        pushes its filter and sort down to SQL, and PostgreSQL's plan for it."""
        client = pymongo.MongoClient(self.uri)
        small, large = self.small[0], self.large
        queries = [
            ("delivery: fs.files find by _id", SMALL_DB,
             {"find": "fs.files", "filter": {"_id": bson.ObjectId(small.id)}}),
            ("delivery: fs.chunks find by files_id, sorted by n", LARGE_DB,
             {"find": "fs.chunks", "filter": {"files_id": bson.ObjectId(large.id)}, "sort": {"n": 1}}),
            ("range or resumption: fs.chunks find by files_id and n >= k, sorted by n", LARGE_DB,
             {"find": "fs.chunks", "filter": {"files_id": bson.ObjectId(large.id), "n": {"$gte": 100}},
              "sort": {"n": 1}}),
            ("revalidation: fs.files aggregate $match {_id, md5}, $group", SMALL_DB,
             {"aggregate": "fs.files", "pipeline": [
                 {"$match": {"_id": bson.ObjectId(small.id), "md5": small.md5}},
                 {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}}),
            ("revalidation without md5: fs.files aggregate $match {_id, md5 $in [null, \"\"]}, $group", NODIGEST_DB,
             {"aggregate": "fs.files", "pipeline": [
                 {"$match": {"_id": bson.ObjectId(self.nodigest[0].id), "md5": {"$in": [None, ""]}}},
                 {"$group": {"_id": 1, "n": {"$sum": 1}}}], "cursor": {}}),
        ]
        found = []
        for label, database, command in queries:
            reply = client[database].command("explain", command)
            plan = reply.get("queryPlanner", {}).get("Plan", {})
            nodes = []

            def walk(node):
                nodes.append(node.get("Node Type", "?") + (f" using {node['Index Name']}" if "Index Name" in node
                                                           else ""))
                for child in node.get("Plans", []):
                    walk(child)
            walk(plan)
            found.append({"query": label, "filter pushdown": reply.get("filterPushdown"),
                          "sort pushdown": reply.get("sortPushdown"), "plan": " > ".join(nodes),
                          "sql filter": plan.get("Filter") or plan.get("Recheck Cond") or plan.get("Index Cond") or ""})
        found.append({"query": "ping", "filter pushdown": None, "sort pushdown": None,
                      "plan": "no SQL (answered by FerretDB itself)", "sql filter": ""})
        client.close()
        return found

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait()
        if self.postgres:
            self.postgres.stop()
        self.log.close()


class Targets:
    """What the loads ask for: (path, headers) pairs, and the same as list files for wrk and dblimit."""

    def __init__(self, world, folder):
        self.folder = folder
        rng = random.Random(2)
        starts = [rng.randrange(0, LARGE_SIZE - RANGE_SIZE + 1) for _ in range(RANGE_COUNT)]
        self.requests = {
            "small": [(f.path, {}) for f in world.small],
            "neighbours": [(f.path, {}) for f in world.neighbours],
            "large": [(world.large.path, {})],
            "range": [(world.large.path, {"Range": f"bytes={a}-{a + RANGE_SIZE - 1}"}) for a in starts],
            "revalidate": [(f.path, {"If-None-Match": f.tag}) for f in world.small],
            "revalidate-nginx": [(f.path, {"If-None-Match": world.nginx_tag(f)}) for f in world.small],
            "revalidate-nodigest": [(f.path, {"If-None-Match": f.tag}) for f in world.nodigest],
            "revalidate-nodigest-nginx": [(f.path, {"If-None-Match": world.nginx_tag(f)}) for f in world.nodigest],
            "ping": [("/ping", {})],
        }
        self.wrk_lists = {kind: self._write(f"{kind}.txt", [
            "\t".join([path, headers.get("If-None-Match", ""), headers.get("Range", "")]).rstrip("\t")
            for path, headers in requests])
            for kind, requests in self.requests.items()}
        # What each answer must bring: every body of the loads is checked.
        self.www = world.www
        self.expected = bodies.Expected(world.www)
        self.ids = {
            "small": self.write_ids("ids-small.txt", world.small),
            "large": self.write_ids("ids-large.txt", [world.large]),
            "neighbours": self.write_ids("ids-neighbours.txt", world.neighbours),
            "nodigest": self._write("ids-nodigest.txt", [f.id for f in world.nodigest]),
        }

    def write_ids(self, name, files):
        """A list of files for dblimit's --ids."""
        return self._write(name, [f"{f.id} {f.md5}" for f in files])

    def _write(self, name, lines):
        path = self.folder / name
        path.write_text("".join(line + "\n" for line in lines))
        return str(path)

    def kind_for(self, scenario, system):
        nginx_kinds = {"revalidate": "revalidate-nginx", "revalidate-nodigest": "revalidate-nodigest-nginx"}
        return nginx_kinds.get(scenario.kind, scenario.kind) if system == "nginx" else scenario.kind

    def ids_for(self, scenario):
        return self.ids[{"large": "large", "range": "large", "revalidate-nodigest": "nodigest"}.get(scenario.kind,
                                                                                                  "small")]


# ---- the servers ----

NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 2;
worker_rlimit_nofile {open_files};
pid {root}/nginx.pid;
error_log {root}/nginx-error.log warn;
events {{ worker_connections {worker_connections}; }}
http {{
  access_log off;
  # vandrel's read timeout, 60 s, bounds a request's head and the idle wait
  # between requests: the same limits here (nginx's default keep-alive wait is
  # 75 s), so that the connection scenarios' closes compare.
  client_header_timeout 60s;
  keepalive_timeout 60s;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type {content_type};
  client_body_temp_path {root}/nginx-body;
  proxy_temp_path {root}/nginx-proxy;
  fastcgi_temp_path {root}/nginx-fastcgi;
  uwsgi_temp_path {root}/nginx-uwsgi;
  scgi_temp_path {root}/nginx-scgi;
  server {{
    listen 127.0.0.1:{port};
    root {www};
    add_header Cache-Control "{cache_control}";
    location = /ping {{ default_type text/plain; return 200 "ack"; }}
  }}
}}
"""


def vandrel_argv(args, world, database, port):
    return [args.vandrel, "-database", database, "-uri", world.uri, "-listen", f"127.0.0.1:{port}",
            "-cpucores", "2", "-timeout", VANDREL_TIMEOUT]


def start_servers(args, world, root, systems):
    """The servers by (system, database); nginx serves both databases' files."""
    servers = {}
    for database in DATABASES:
        if "vandrel" in systems:
            port = free_port()
            servers[("vandrel", database)] = Server(
                "vandrel", vandrel_argv(args, world, database, port), port, root / f"vandrel-{database}.log")
        if access_log.SYSTEM in systems:
            port = free_port()
            path = root / f"access-{database}.log"
            servers[(access_log.SYSTEM, database)] = Server(
                access_log.SYSTEM, vandrel_argv(args, world, database, port) + ["-accesslog", str(path)], port,
                root / f"vandrel-accesslog-{database}.log", access_log.Reader(path))
        if kept_records.SYSTEM in systems and database == SMALL_DB:
            port, metrics_port = free_port(), free_port()
            server = Server(kept_records.SYSTEM, vandrel_argv(args, world, database, port)
                            + kept_records.options(metrics_port), port, root / f"vandrel-kept-{database}.log")
            server.metrics_port = metrics_port
            servers[(kept_records.SYSTEM, database)] = server
        if "peer" in systems:
            port = free_port()
            servers[("peer", database)] = Server(
                "peer", ["node", str(BENCH / "peers" / "server.js"), world.uri, database, str(port)],
                port, root / f"peer-{database}.log")
    if "nginx" in systems:
        port = free_port()
        conf = root / "nginx.conf"
        # A worker holds a connection and the file it sends: half the open files
        # each, so that a worker that is full leaves the next connections to the other.
        open_files = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        conf.write_text(NGINX_CONF.format(root=root, port=port, www=world.www, content_type=CONTENT_TYPE,
                                          cache_control=CACHE_CONTROL, open_files=open_files,
                                          worker_connections=open_files // 2))
        nginx = Server("nginx", ["nginx", "-p", str(root), "-c", str(conf), "-e", str(root / "nginx-error.log")],
                       port, root / "nginx.log")
        for database in DATABASES:
            servers[("nginx", database)] = nginx
    return servers


# ---- checks before any load: every system gives the right answers ----

def fetch(port, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("GET", path, headers=headers or {})
    response = connection.getresponse()
    body = response.read()
    connection.close()
    return response.status, {k.lower(): v for k, v in response.getheaders()}, body


def check(condition, what):
    if not condition:
        raise RuntimeError(f"check failed: {what}")


def check_servers(world, servers, targets, args):
    for (name, database), server in servers.items():
        files = {SMALL_DB: [world.small[0]], LARGE_DB: [world.medium, world.large],
                 NODIGEST_DB: [world.nodigest[0]]}[database]
        for file in files:
            status, headers, body = fetch(server.port, file.path)
            stored = (world.www / file.id / file.name).read_bytes()
            check(status == 200 and body == stored, f"{name} delivers {file.path}")
            if name != "nginx":
                check(headers.get("etag") == file.tag, f"{name} ETag")
                check(headers.get("content-md5") == (file.md5 or None), f"{name} Content-MD5")
                check(headers.get("content-length") == str(file.size), f"{name} Content-Length")
                check(headers.get("cache-control") == CACHE_CONTROL, f"{name} Cache-Control")
                check(headers.get("content-type") == CONTENT_TYPE, f"{name} Content-Type")
        if database == LARGE_DB:
            path, headers = targets.requests["range"][0]
            first = int(headers["Range"].split("=")[1].split("-")[0])
            stored = (world.www / world.large.id / world.large.name).read_bytes()[first:first + RANGE_SIZE]
            status, answer, body = fetch(server.port, path, headers)
            check(status == 206 and body == stored, f"{name} delivers a range")
            check(answer.get("content-range") == f"bytes {first}-{first + RANGE_SIZE - 1}/{LARGE_SIZE}",
                  f"{name} Content-Range")
        if database in (SMALL_DB, NODIGEST_DB):
            file = world.small[1] if database == SMALL_DB else world.nodigest[1]
            tag = world.nginx_tag(file) if name == "nginx" else file.tag
            status, _, body = fetch(server.port, file.path, {"If-None-Match": tag})
            check(status == 304 and body == b"", f"{name} answers 304 to a current tag")
            status, _, body = fetch(server.port, "/ping")
            check(status == 200 and body == b"ack", f"{name} answers /ping with ack")
    if "db limit" in args.systems:
        for op in ("count", "ping"):
            result = run_dblimit(args, world, SMALL_DB, op, 1, 0.2, 0, targets.ids["small"])
            check(result["ops"] > 0 and result["errors"] == 0, f"db limit {op}")
        # One operation each: a range's chunks query alone can take longer than 0.2 s.
        for database, op, ids in ((NODIGEST_DB, "count", "nodigest"), (LARGE_DB, "range", "large")):
            result = run_dblimit(args, world, database, op, 1, WORK_CAP_SECONDS, 1, targets.ids[ids])
            check(result["ops"] == 1 and result["errors"] == 0, f"db limit {op} on {database}")


# ---- the loads ----

def run_wrk(port, list_file, connections, seconds, timeout, www=None):
    """A duration load by wrk; with `www`, bench/paths.lua checks every body against
    the stored bytes under it (the signed links' lists, whose paths carry queries,
    have none)."""
    # wrk takes whole seconds.
    seconds = max(1, round(seconds))
    argv = ["wrk", "-t", str(min(WRK_THREADS, connections)), "-c", str(connections), "-d", f"{seconds}s",
            "--timeout", f"{round(timeout)}s", "-s", str(BENCH / "paths.lua"), f"http://127.0.0.1:{port}", "--", list_file,
            *([str(www)] if www else [])]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise RuntimeError(f"wrk failed: {done.stdout}{done.stderr}")
    r = json.loads(lines[-1])
    errors = r["connect_errors"] + r["read_errors"] + r["write_errors"] + r["status_errors"] + r["timeouts"]
    # An answer that a connection's end cut short is counted by wrk nowhere: each
    # connection may have one request in flight when the load stops, the others
    # sent and never answered were cut. wrk also asks the first thread's script for
    # one request at its start (to count a pipeline's) that it never sends.
    checks = {"checked": r["checked"], "wrong": r["wrong"],
              "cut": r["read_errors"] + max(0, r["sent"] - 1 - r["requests"] - connections)}
    if r["requests"] == 0:
        # Nothing was answered within the load's time: wrk counts such requests
        # nowhere, so every connection counts as one error and the latencies as
        # longer than the load.
        return {"requests": 0, "responses": 0, "bytes": 0, "seconds": r["duration_us"] / 1e6,
                "p50_ms": float("inf"), "p99_ms": float("inf"), "errors": errors + connections, **checks}
    # wrk's requests are the answers it received, of any status.
    return {"requests": r["requests"], "responses": r["requests"], "bytes": r["bytes"],
            "seconds": r["duration_us"] / 1e6, "p50_ms": r["p50_us"] / 1000, "p99_ms": r["p99_us"] / 1000,
            "errors": errors, **checks}


def run_work(port, requests, connections, per_connection, expected):
    """Each connection makes `per_connection` requests; all start together and the
    round ends with the last answer. Each body's status, length and digest are
    checked against `expected` (bench/bodies.py) as it is read, then dropped."""
    start = threading.Barrier(connections + 1)
    results = [None] * connections

    def connection(number):
        rng = random.Random(number)
        buffer = bytearray(1024 * 1024)
        latencies, size, errors, responses = [], 0, 0, 0
        tally = body_check.Tally()
        client = http.client.HTTPConnection("127.0.0.1", port, timeout=WORK_CAP_SECONDS)
        client.connect()
        start.wait()
        for _ in range(per_connection):
            path, headers = rng.choice(requests)
            began = time.monotonic()
            status, length, digest = expected.of(path, headers)
            received = 0
            try:
                client.request("GET", path, headers=headers)
                response = client.getresponse()
                responses += 1
                hasher = body_check.hasher()
                view = memoryview(buffer)
                while n := response.readinto(buffer):
                    size += n
                    received += n
                    hasher.update(view[:n])
                if response.status in (200, 206, 304):
                    latencies.append(time.monotonic() - began)
                    good = response.status == status and received == length and hasher.digest() == digest
                    tally.add(body_check.GOOD if good else body_check.WRONG,
                              f"{path} {headers}: status {response.status}, {received} bytes")
                else:
                    errors += 1
            except http.client.IncompleteRead:
                # The connection ended before the declared length.
                errors += 1
                tally.add(body_check.CUT)
                client.close()
            except (OSError, http.client.HTTPException):
                errors += 1
                if received:
                    tally.add(body_check.CUT)
                client.close()
        client.close()
        results[number] = (latencies, size, errors, time.monotonic(), responses, tally)

    threads = [threading.Thread(target=connection, args=(n,), daemon=True) for n in range(connections)]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.monotonic()
    for thread in threads:
        thread.join(WORK_CAP_SECONDS + 10)
    finished = [r for r in results if r is not None]
    latencies = sorted(l for r in finished for l in r[0])
    return {"requests": len(latencies), "responses": sum(r[4] for r in finished),
            "bytes": sum(r[1] for r in finished),
            "seconds": max((r[3] for r in finished), default=time.monotonic()) - began,
            "p50_ms": percentile(latencies, 0.50) * 1000, "p99_ms": percentile(latencies, 0.99) * 1000,
            "errors": sum(r[2] for r in finished) + (connections - len(finished)) * per_connection,
            "checked": sum(r[5].checked for r in finished), "wrong": sum(r[5].wrong for r in finished),
            "cut": sum(r[5].cut for r in finished)}


def percentile(ordered, fraction):
    if not ordered:
        return float("nan")
    rank = int(fraction * (len(ordered) - 1) + 0.5)
    return ordered[min(rank, len(ordered) - 1)]


def run_dblimit(args, world, database, op, threads, seconds, per_thread, ids):
    argv = [args.dblimit, "--uri", world.uri, "--database", database, "--op", op,
            "--threads", str(threads), "--seconds", str(seconds), "--per-thread", str(per_thread)]
    if op != "ping":
        argv += ["--ids", ids]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 120)
    if done.returncode != 0:
        raise RuntimeError(f"dblimit failed: {done.stdout}{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def load(system, scenario, args, world, servers, targets, seconds):
    """One load on one system; returns its raw figures. `seconds` is the length of
    a duration load, or for a work load 0 for a full round and anything else for a
    warm-up (one request on each of up to four connections)."""
    kind = targets.kind_for(scenario, system)
    warmup = seconds > 0 and scenario.per_connection > 0
    connections = min(scenario.connections, 4) if warmup else scenario.connections
    if system == "db limit":
        ids = targets.ids_for(scenario)
        if scenario.per_connection:
            r = run_dblimit(args, world, scenario.database, scenario.op, connections, WORK_CAP_SECONDS,
                            1 if warmup else scenario.per_connection, ids)
        else:
            r = run_dblimit(args, world, scenario.database, scenario.op, connections, seconds or SECONDS, 0, ids)
        return {"requests": r["ops"], "responses": r["ops"], "bytes": r["bytes"], "seconds": r["seconds"],
                "p50_ms": r["p50_ms"],
                "p99_ms": r["p99_ms"], "errors": r["errors"], "cpu": r["cpu_s"],
                "rss_growth_kib": r["rss_peak_kib"] - r["rss_start_kib"]}
    server = servers[(system, scenario.database)]
    if system == "nginx" or not scenario.per_connection:
        # nginx answers from local files at once: a duration load, like /ping.
        length = seconds or SECONDS
        timeout = WORK_CAP_SECONDS if scenario.kind == "large" else 10
        if not scenario.sampled:
            return run_wrk(server.port, targets.wrk_lists[kind], scenario.connections, length, timeout, targets.www)
        with body_sample.Sampler(server.port, targets.requests[kind], targets.expected) as sample:
            result = run_wrk(server.port, targets.wrk_lists[kind], scenario.connections, length, timeout,
                             targets.www)
        return body_sample.merge(result, sample)
    return run_work(server.port, targets.requests[kind], connections, 1 if warmup else scenario.per_connection,
                    targets.expected)


def measure(system, scenario, args, world, servers, targets):
    """One round on one system, with the CPU of its process(es) and of the database;
    for a server that writes an access log, also the lines the round added to it."""
    server = servers.get((system, scenario.database))
    pids = [] if system == "db limit" else server.pids
    access = server.access if server else None
    lines_before = access.settled() if access else 0
    metrics_port = getattr(server, "metrics_port", None)
    commands_before = kept_records.commands(metrics_port) if metrics_port else 0
    cpu_before, db_before = cpu_seconds(pids), world.db_cpu()
    result = load(system, scenario, args, world, servers, targets, 0)
    result["db_cpu"] = world.db_cpu() - db_before
    if metrics_port:
        result["db_commands"] = kept_records.commands(metrics_port) - commands_before
    if access:
        # The log's writer thread writes the round's last lines after the load: its
        # CPU for them counts too.
        result["log_lines"] = access.settled() - lines_before
    if system != "db limit":
        result["cpu"] = cpu_seconds(pids) - cpu_before
    return result


def figures(result, scenario):
    """The figures of one round, in the scenario's units."""
    seconds = result["seconds"]
    if scenario.unit == "MB/s":
        amount = result["bytes"] / 1e9           # CPU per GB
        rate = result["bytes"] / 1e6 / seconds
    else:
        amount = result["requests"] / 1e4        # CPU per 10,000 requests
        rate = result["requests"] / seconds
    per = (lambda cpu: cpu / amount) if amount > 0 else (lambda cpu: float("nan"))
    return {"rate": rate, "p50_ms": result["p50_ms"], "p99_ms": result["p99_ms"],
            "cpu_per": per(result["cpu"]), "db_cpu_per": per(result["db_cpu"]),
            "cores": result["cpu"] / seconds, "db_cores": result["db_cpu"] / seconds,
            "errors": result["errors"], "seconds": seconds, "responses": result["responses"],
            "log_lines": result.get("log_lines", float("nan")),
            "rss_growth_mib": result.get("rss_growth_kib", float("nan")) / 1024,
            "checked": result.get("checked", float("nan")), "wrong": result.get("wrong", float("nan")),
            "cut": result.get("cut", float("nan")), "sampled": result.get("sampled", 0),
            "db_commands": result.get("db_commands", float("nan"))}


def median_figures(rounds):
    """The median of each figure over the rounds, and the rounds themselves."""
    medians = {key: statistics.median(r[key] for r in rounds) for key in rounds[0]}
    medians["rounds"] = rounds
    return medians


# ---- the run ----

def run_scenario(scenario, systems, args, world, servers, targets, started):
    systems = [s for s in systems if scenario.takes_part(s)]
    vandrel = servers.get(("vandrel", scenario.database))
    memory = None
    if vandrel:
        pid = vandrel.proc.pid
        memory = {"before": memory_kib(pid, "VmRSS")}
        reset_peak_rss(pid)
        reset_peak_rss(world.proc.pid)
    # A short load first, so that connection pools are full and the files are in
    # the page cache; nginx's files are there since the checks.
    if WARMUP_SECONDS > 0 and scenario.warmup:
        for system in systems:
            if system != "nginx":
                load(system, scenario, args, world, servers, targets, WARMUP_SECONDS)
                wait_until_idle(world)
    rounds = {system: [] for system in systems}
    planned = scenario.rounds if time.monotonic() - started < SOFT_BUDGET_SECONDS else 1
    if planned < scenario.rounds:
        log(f"{scenario.label}: time budget nearly spent, one round only")
    for number in range(planned):
        for system in systems:
            result = measure(system, scenario, args, world, servers, targets)
            rounds[system].append(figures(result, scenario))
            f = rounds[system][-1]
            log(f"{scenario.label} | {system} | round {number + 1}: {f['rate']:.1f} {scenario.unit} in "
                f"{f['seconds']:.1f} s, p50 {f['p50_ms']:.1f} ms, p99 {f['p99_ms']:.1f} ms, "
                f"server {f['cores']:.2f} cores, db {f['db_cores']:.2f} cores, errors {f['errors']}, bodies wrong "
                f"{fmt(f['wrong'], 0)} / cut {fmt(f['cut'], 0)} of {fmt(f['checked'], 0)}")
            wait_until_idle(world)
    if vandrel:
        memory["peak"] = memory_kib(pid, "VmHWM")
        memory["db_peak"] = memory_kib(world.proc.pid, "VmHWM")
        time.sleep(SETTLE_SECONDS)
        memory["after"] = memory_kib(pid, "VmRSS")
    return {system: median_figures(r) for system, r in rounds.items() if r}, memory, planned


def predicted_seconds(scenario, results):
    """How long a scenario will take, from an earlier one of the same kind: a work
    load's round grows with the requests it makes; a duration load takes its
    duration. 0 when nothing earlier tells."""
    if not scenario.per_connection:
        return 0.0
    for earlier, (by_system, _, _) in results:
        if earlier.kind != scenario.kind or not earlier.per_connection:
            continue
        scale = (scenario.connections * scenario.per_connection) / (earlier.connections * earlier.per_connection)
        work = sum(f["seconds"] * scale for system, f in by_system.items() if system != "nginx")
        return scenario.rounds * (work + (SECONDS if "nginx" in by_system else 0))
    return 0.0


def fmt(value, digits=1):
    if value != value:  # NaN
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def render_explain(explained):
    """One row per query: pushdown, and PostgreSQL's plan with the GridFS indexes alone
    and with the GIN indexes added."""
    plain, indexed = explained["GridFS indexes only"], explained["with the GIN indexes"]
    lines = ["", "What FerretDB sends PostgreSQL for each query (`explain` on the filled world):", "",
             "| query | filter pushed down | sort pushed down | plan, GridFS indexes only | "
             "plan, with the GIN indexes | SQL condition |",
             "|---|---|---|---|---|---|"]
    for p, i in zip(plain, indexed):
        condition = f"`{i['sql filter']}`" if i["sql filter"] else "-"
        lines.append(f"| {p['query']} | {p['filter pushdown']} | {p['sort pushdown']} | {p['plan']} | "
                     f"{i['plan']} | {condition} |")
    return lines


def render_slow(slow):
    lines = ["", f"Slow readers: {slow_readers.READERS} downloads of a 16 MiB file at {slow_readers.RATE}B/s "
             f"each, to the same server process as {slow_readers.SMALL_CONNECTIONS}×"
             f"{slow_readers.SMALL_PER_CONNECTION} small-file requests and wrk pings ({SECONDS:g} s, 64 conn); "
             "db limit: the same pings and small-file reads made directly on the database, alone and under "
             "the same readers (the database's own slowdown).", "",
             "| system | load | p50 ms alone | p99 ms alone | errors alone | p50 ms with readers | "
             "p99 ms with readers | errors with readers | p99 growth | db limit p99 growth | readers whole | "
             "bodies wrong / cut (checked) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for system, f in slow.items():
        for kind in ("ping", "small"):
            a, r = f["alone"][kind], f["readers"][kind]
            lines.append(f"| {system} | {kind} | {fmt(a['p50_ms'])} | {fmt(a['p99_ms'])} | {a['errors']} | "
                         f"{fmt(r['p50_ms'])} | {fmt(r['p99_ms'])} | {r['errors']} | "
                         f"{slow_readers.growth(f, kind):.2f}× | {slow_readers.growth(f, 'db ' + kind):.2f}× | "
                         f"{f['readers_healthy']}/{slow_readers.READERS} | "
                         f"{bodies.cell([a, r], 'wrk' if kind == 'ping' else 'whole')} |")
        lines.append(f"| {system} | readers | | | | | | | | | | {bodies.cell([f['readers_bodies']], 'whole')} |")
    return lines


def run_slow_readers(args, world, servers, targets):
    """The slow-readers scenario for each GridFS server (bench/slow_readers.py)."""
    ids = targets.ids["neighbours"]

    def on_db(op):
        if op == "ping":
            r = run_dblimit(args, world, LARGE_DB, "ping", 64, SECONDS, 0, ids)
        else:
            r = run_dblimit(args, world, LARGE_DB, "download", slow_readers.SMALL_CONNECTIONS, WORK_CAP_SECONDS,
                            slow_readers.SMALL_PER_CONNECTION, ids)
        return {"p50_ms": r["p50_ms"], "p99_ms": r["p99_ms"], "errors": r["errors"]}

    found = {}
    for system in ("vandrel", "peer"):
        server = servers.get((system, LARGE_DB))
        if not server:
            continue
        loads = {
            "ping": lambda: run_wrk(server.port, targets.wrk_lists["ping"], 64, SECONDS, 10, targets.www),
            "small": lambda: run_work(server.port, targets.requests["neighbours"], slow_readers.SMALL_CONNECTIONS,
                                      slow_readers.SMALL_PER_CONNECTION, targets.expected),
            "db ping": lambda: on_db("ping"),
            "db small": lambda: on_db("download"),
        }
        log(f"slow readers | {system}")
        found[system] = slow_readers.measure(loads, f"http://127.0.0.1:{server.port}{world.slow.path}",
                                             SLOW_WINDOW_SECONDS, (world.www / world.slow.path[1:]).read_bytes())
        wait_until_idle(world)
        f = found[system]
        log(f"slow readers | {system}: ping p99 {f['alone']['ping']['p99_ms']:.1f} -> "
            f"{f['readers']['ping']['p99_ms']:.1f} ms, small p99 {f['alone']['small']['p99_ms']:.1f} -> "
            f"{f['readers']['small']['p99_ms']:.1f} ms, readers whole {f['readers_healthy']}")
    return found


def run_viewers(load, args, world, servers, targets):
    """A viewers load on its systems in turn (bench/viewers.py)."""
    file = getattr(world, load.file)
    chunks = -(-file.size // CHUNK_SIZE)
    found = {}
    with viewers.bounded_send_buffers(load.send_buffer_max) as bound:
        if bound is None:
            log(f"{load.name}: no network namespace of its own; servers' send buffers grow unbounded")
        for system in load.systems:
            found[system] = run_viewers_on(load, system, args, world, servers, targets, file, chunks)
    # What vandrel's chunk cache can hold in the load: the file and the small files
    # beside it, up to its bound.
    cache_bytes = min(viewers.CACHE_BOUND, file.size + sum(f.size for f in world.neighbours))
    # The database work of the viewers' requests alone, with no HTTP in front: one
    # find of the file's record each (their chunks come from the cache), 64 at once.
    record_finds = None
    if load is viewers.CROWD and "vandrel" in found:
        wait_until_idle(world)
        ids = targets.write_ids(f"ids-{load.name}.txt", [file])
        per_thread = -(-load.viewers // 64)
        r = run_dblimit(args, world, LARGE_DB, "record", 64, WORK_CAP_SECONDS, per_thread, ids)
        record_finds = {"finds": r["ops"], "cpu_s": r["cpu_s"], "errors": r["errors"]}
        log(f"{load.name} | db limit: {r['ops']:,} finds of the file's record, CPU {r['cpu_s']:.1f} s")
    return {"send_buffer_max": bound, "file_size": file.size, "cache_bytes": cache_bytes,
            "record_finds": record_finds, "systems": {s: f for s, f in found.items() if f}}


def run_viewers_on(load, system, args, world, servers, targets, file, chunks):
    """A viewers load on one system; None where it does not run."""
    server = servers.get((system, LARGE_DB))
    if not server:
        return None
    wait_until_idle(world)
    time.sleep(SETTLE_SECONDS)
    if system == "nginx":
        def chunk_rows():
            return None
    else:
        def chunk_rows():
            return world.postgres.rows_fetched(LARGE_DB, "fs.chunks")
    log(f"{load.name} | {system}: {load.viewers:,} viewers over {load.arrive_seconds:g} s, each reading "
        f"{load.read_seconds:g} s at {load.rate // 1024} KiB/s")
    f = viewers.measure(load, system, server, args.viewers_tool, file, chunks, targets.wrk_lists["neighbours"],
                        world, chunk_rows, None, cpu_seconds,
                        warm=lambda: [fetch(server.port, small.path) for small in world.neighbours],
                        chunk_scans=None if system == "nginx" else lambda: world.postgres.scans(LARGE_DB, "fs.chunks"))
    reads = viewers.reads_text(f)
    if f["chunk_scans"] is not None:
        reads += f" ({f['chunk_rows']} rows, {f['chunk_scans']} scans)"
    log(f"{load.name} | {system}: served {f['served']}/{f['viewers']}, failures {f['failures']}, RSS idle "
        f"{f['idle_mib']:.0f} peak {f['peak_mib']:.0f} after {f['after_mib']:.0f} MiB, threads "
        f"{f['peak_threads']}, file reads {reads}, server CPU {f['server_cpu_s']:.1f} s, ping p99 "
        f"{viewers.fmt_ms(f['ping']['p99_ms'])} ms, load's own CPU {f['tool_cpu_s']:.0f} s, the machine's TCP "
        f"memory peak (all users) {f['tcp_memory_peak_mib']:.0f} MiB")
    return f


def run_connections(mode, args, world, servers):
    """A connection scenario (bench/connections.py) on vandrel and nginx in turn."""
    found = {}
    for system in connections.SYSTEMS:
        server = servers.get((system, LARGE_DB))
        if not server:
            continue
        wait_until_idle(world)
        time.sleep(SETTLE_SECONDS)
        log(f"{mode} | {system}: {connections.CONNECTIONS:,} connections over {connections.ARRIVE_SECONDS} s, "
            f"each held up to {connections.HOLD_SECONDS} s")
        f = connections.measure(mode, system, server, args.viewers_tool, world, None, cpu_seconds)
        found[system] = f
        log(f"{mode} | {system}: opened {f['opened']}, most at once {f['peak_open']}, failures {f['failures']}, "
            f"threads {f['peak_threads']}, RSS idle {f['idle_mib']:.0f} peak {f['peak_mib']:.0f} after "
            f"{f['after_mib']:.0f} MiB, server CPU {f['server_cpu_s']:.1f} s, ping p50/p99 "
            f"{viewers.fmt_ms(f['ping']['p50_ms'])}/{viewers.fmt_ms(f['ping']['p99_ms'])} ms, closed by the server: "
            f"{connections.closes_text(f)}")
    return found


def render(results, machine, idle, batches, logs):
    lines = [
        f"Machine: {machine['cpu']}, {machine['nproc']} cores, {machine['memory_gib']:.1f} GiB; load average "
        f"{machine['load_before']} at the start, {machine['load_after']} at the end. Medians of the rounds shown; "
        f"wrk loads {SECONDS:g} s.",
        "",
        "| scenario | system | load | rounds | rate | p50 ms | p99 ms | server CPU s | DB CPU s | server cores | "
        "DB cores | errors | bodies wrong / cut (checked) |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|",
    ]
    for scenario, (by_system, _, planned) in results:
        per = "/GB" if scenario.unit == "MB/s" else "/10k"
        for system, f in by_system.items():
            if system == "nginx" or not scenario.per_connection:
                how = f"wrk {SECONDS:g} s"
            else:
                how = f"{scenario.connections}×{scenario.per_connection} req"
            lines.append(
                f"| {scenario.label} | {system} | {how} | {planned} | {fmt(f['rate'])} {scenario.unit} | "
                f"{fmt(f['p50_ms'])} | {fmt(f['p99_ms'])} | {fmt(f['cpu_per'], 2)}{per} | "
                f"{fmt(f['db_cpu_per'], 2)}{per} | {fmt(f['cores'], 2)} | {fmt(f['db_cores'], 2)} | "
                f"{fmt(f['errors'], 0)} | {bodies.cell(f['rounds'], how)} |")
    lines += [
        "",
        "rate: requests/s, or MB/s (10^6 bytes). Server CPU: user+sys of the front process(es) (vandrel; node; nginx "
        "master and workers; for the db limit the tool itself, its client work) per GB or per 10,000 requests. "
        "DB CPU: FerretDB's. Cores: CPU seconds per second of the load. `C×K req`: each of C connections makes K "
        "requests, all starting together; the round lasts until the last answer. Bodies: wrong and cut ones over "
        "every round, of those checked; `C×K req` checks each body whole (status, length and digest against the "
        "stored bytes of what it asked for); wrk checks every body against the bodies its list can ask for (it does "
        "not tell which request an answer is for), and counts as cut the requests sent and never answered; in the "
        "scenarios by wrk on every HTTP system, a connection beside wrk's also checks a sample of the same requests "
        "whole (bench/body_sample.py; `N of them whole`); the db limit tool reads no HTTP body (-).",
        "",
        "| scenario | vandrel / peer rate | vandrel / db limit rate | vandrel / nginx rate | p99 ms vandrel vs peer | "
        "CPU vandrel / peer | targets |",
        "|---|---:|---:|---:|---:|---:|---|",
    ]
    for scenario, (by_system, _, _) in results:
        v, p, d, n = (by_system.get(s) for s in ("vandrel", "peer", "db limit", "nginx"))

        def ratio(a, b, key):
            return a[key] / b[key] if a and b and b[key] else float("nan")

        targets = []
        if scenario.kind == "ping" and v and d and n:
            # The HTTP side's cost beside one database round trip: the db limit's
            # ping and nginx's request are what any server must spend.
            floor = d["cpu_per"] + n["cpu_per"]
            met = v["cpu_per"] <= PING_CPU_OVER_FLOOR * floor
            targets.append(f"CPU/request ≤ {PING_CPU_OVER_FLOOR:g}× (db limit's + nginx's) = "
                           f"{fmt(PING_CPU_OVER_FLOOR * floor, 2)}/10k: {'met' if met else 'MISSED'}")
        if v:
            wrong = sum(r["wrong"] for r in v["rounds"])
            targets.append(f"no wrong body: {'met' if not wrong else 'MISSED'}")
        p99 = f"{fmt(v['p99_ms'])} vs {fmt(p['p99_ms'])}" if v and p else "-"
        lines.append(f"| {scenario.label} | {fmt(ratio(v, p, 'rate'), 2)} | {fmt(ratio(v, d, 'rate'), 2)} | "
                     f"{fmt(ratio(v, n, 'rate'), 3)} | {p99} | {fmt(ratio(v, p, 'cpu_per'), 2)} | "
                     f"{'; '.join(targets) or '-'} |")
    if idle:
        lines += [
            "",
            f"vandrel's memory. Idle RSS, connected and before its first request: {idle[SMALL_DB] / 1024:.1f} MiB "
            f"(small-file instance), {idle[LARGE_DB] / 1024:.1f} MiB (large-file instance). Largest server batch: "
            f"{batches['small'] / 1024:.1f} KiB for a 4 KiB file, {batches['large'] / MiB:.1f} MiB for the 64 MiB "
            f"file. RSS after includes what the chunk cache keeps of the files read (up to its 256 MiB), which is "
            f"the cache's purpose. "
            f"Before, peak and after span the whole scenario (warm-up and every round); the db limit tool's growth "
            f"(peak less RSS once connected, median of rounds) is what the driver alone needs for the same load.",
            "",
            "| scenario | RSS before MiB | peak (VmHWM) MiB | growth MiB | db limit tool growth MiB | "
            "RSS after MiB | FerretDB peak MiB |",
            "|---|---:|---:|---:|---:|---:|---:|",
        ]
        for scenario, (by_system, memory, _) in results:
            if memory is None:
                continue
            growth = (memory["peak"] - memory["before"]) * 1024
            floor = by_system.get("db limit", {}).get("rss_growth_mib", float("nan"))
            lines.append(f"| {scenario.label} | {memory['before'] / 1024:.1f} | {memory['peak'] / 1024:.1f} | "
                         f"{growth / MiB:.1f} | {fmt(floor)} | {memory['after'] / 1024:.1f} | "
                         f"{memory['db_peak'] / 1024:,.0f} |")
    lines += kept_records.render(results, SMALL_COUNT, fmt)
    lines += access_log.render(results, logs, fmt)
    return "\n".join(lines) + "\n"


def machine_facts():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    total_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                total_kib = int(line.split()[1])
    return {"cpu": cpu, "nproc": os.cpu_count(), "memory_gib": total_kib / 1024 / 1024,
            "load_before": f"{os.getloadavg()[0]:.2f}"}


def probe_batches(args, world, targets):
    """The largest reply FerretDB sends for a small file and for the 64 MiB file."""
    batches = {}
    for kind, database in (("small", SMALL_DB), ("large", LARGE_DB)):
        ids = pathlib.Path(targets.ids[kind])
        sample = ids.with_name(f"probe-{kind}.txt")
        sample.write_text("".join(ids.read_text().splitlines(keepends=True)[:3]))
        done = subprocess.run([args.dblimit, "--uri", world.uri, "--database", database, "--ids", str(sample),
                               "--probe"], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"dblimit --probe failed: {done.stderr}")
        sizes = json.loads(done.stdout)
        batches[kind] = max(sizes["max_find_reply"], sizes["max_getmore_reply"])
    return batches


def main():
    # A termination ends the run through the same clean-up as an error.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: terminated"))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--dblimit", required=True)
    parser.add_argument("--ferretdb", required=True)
    parser.add_argument("--viewers-tool", required=True, help="bench/viewers, built")
    parser.add_argument("--link-check-cost", help="bench/link_check_cost.cc, built")
    parser.add_argument("--out", required=True, help="folder for the table and the raw figures")
    args = parser.parse_args()
    started = time.monotonic()
    open_files = raise_open_files()
    log(f"open files: {open_files[0]} (hard {open_files[1]})")

    chosen = os.environ.get("BENCH_SCENARIOS")
    scenarios = [s for s in SCENARIOS if not chosen or s.name in chosen.split(",")]
    args.systems = [s for s in SYSTEMS if s in os.environ.get("BENCH_SYSTEMS", ",".join(SYSTEMS)).split(",")]
    notes = []
    if kept_records.SYSTEM in args.systems and not kept_records.available(args.vandrel):
        if "BENCH_SYSTEMS" in os.environ:
            sys.exit(f"bench: {kept_records.SYSTEM} asked for, but {args.vandrel} does not know -keeprecords")
        log(f"{kept_records.SYSTEM}: left out, {args.vandrel} does not know -keeprecords")
        args.systems.remove(kept_records.SYSTEM)
        notes += kept_records.unavailable_note(args.vandrel)

    machine = machine_facts()
    root = pathlib.Path(tempfile.mkdtemp(prefix="vandrel-bench-"))
    world = None
    servers = {}
    try:
        world = World(root, args.ferretdb)
        world.wait_ready()
        log(f"writing {SMALL_COUNT} files of 4 KiB, one of 1 MiB, one of 64 MiB and {NODIGEST_COUNT} of 4 KiB "
            "without md5 into GridFS")
        world.fill()
        (root / "lists").mkdir()
        targets = Targets(world, root / "lists")
        batches = probe_batches(args, world, targets)
        explained = {"GridFS indexes only": world.explain()}
        world.add_containment_indexes()
        explained["with the GIN indexes"] = world.explain()
        for when, found in explained.items():
            for e in found:
                log(f"explain ({when}) | {e['query']}: filter pushdown {e['filter pushdown']}, sort pushdown "
                    f"{e['sort pushdown']}, plan {e['plan']}")

        log("starting vandrel, the peer and nginx; checking their answers")
        servers = start_servers(args, world, root, args.systems)
        # vandrel's idle size: connected, before its first request.
        time.sleep(SETTLE_SECONDS)
        idle = {db: memory_kib(servers[("vandrel", db)].proc.pid, "VmRSS")
                for db in DATABASES} if "vandrel" in args.systems else None
        check_servers(world, servers, targets, args)

        results, skipped = [], []
        for scenario in scenarios:
            needed = predicted_seconds(scenario, results)
            if time.monotonic() - started + needed > HARD_BUDGET_SECONDS:
                log(f"{scenario.label}: not run, it would end past the time budget (about {needed:.0f} s)")
                skipped.append(scenario)
                continue
            results.append((scenario, run_scenario(scenario, args.systems, args, world, servers, targets, started)))
        seeks = {}
        if not chosen or "seeks" in chosen.split(","):
            nginx = servers.get(("nginx", LARGE_DB))
            seeks = large_files.run(args, world, nginx.port if nginx else None, root)
        signed = {}
        if (not chosen or "links" in chosen.split(",")) and "vandrel" in args.systems:
            signed = links.run(args, world, root, SMALL_DB, (Server, vandrel_argv, cpu_seconds, run_wrk,
                                                             wait_until_idle), log)
        tail = {}
        if (not chosen or "tail" in chosen.split(",")) and {"vandrel", kept_records.SYSTEM} & set(args.systems):
            tail = long_tail.run(args, world, servers.get(("nginx", SMALL_DB)), root, args.systems,
                                 (Server, vandrel_argv, cpu_seconds, run_wrk, wait_until_idle), log)
        slow = {}
        if not chosen or "slow" in chosen.split(","):
            slow = run_slow_readers(args, world, servers, targets)
        watched = {}
        for load in viewers.LOADS:
            if not chosen or load.name in chosen.split(","):
                watched[load.name] = run_viewers(load, args, world, servers, targets)
        held = {}
        for mode in connections.MODES:
            if not chosen or mode in chosen.split(","):
                held[mode] = run_connections(mode, args, world, servers)
        machine["load_after"] = f"{os.getloadavg()[0]:.2f}"
        logs = {database: server.access.summary(server.log_path) for (_, database), server in servers.items()
                if server.access}

        table = render(results, machine, idle, batches, logs)
        watched_lines = [line for load in viewers.LOADS if load.name in watched for line in viewers.render(
            load, watched[load.name]["systems"], watched[load.name]["send_buffer_max"],
            watched[load.name]["file_size"], watched[load.name]["cache_bytes"], watched[load.name]["record_finds"])]
        held_lines = [line for mode, found in held.items() for line in connections.render(mode, found)]
        table += "\n".join((large_files.render(seeks) if seeks else []) + (links.render(signed) if signed else [])
                           + (long_tail.render(tail, fmt) if tail else []) + notes
                           + (render_slow(slow) if slow else [])
                           + watched_lines + held_lines + render_explain(explained)) + "\n"
        if skipped:
            table += "\nNot run, for lack of time: " + ", ".join(s.label for s in skipped) + ".\n"
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "last-run.md").write_text(table)
        (out / "last-run.json").write_text(json.dumps(
            {"machine": machine, "batches": batches, "idle_kib": idle, "explain": explained, "seeks": seeks,
             "slow_readers": slow, "links": signed, "long_tail": tail,
             "viewers": watched, "connections": held, "access_logs": logs,
             "results": [{"scenario": s.label, "rounds": planned, "systems": r, "memory": m}
                         for s, (r, m, planned) in results]}, indent=2))
        print(table)
        log(f"done in {time.monotonic() - started:.0f} s; the table is also in {out / 'last-run.md'}")
        wrong = (bodies.wrong_in_results(results) + (large_files.wrong_bodies(seeks) if seeks else 0)
                 + (long_tail.wrong_bodies(tail) if tail else 0)
                 + bodies.wrong_in_slow(slow)
                 + sum(viewers.bodies(f)[0] for w in watched.values() for f in w["systems"].values())
                 + sum(viewers.bodies(connections.pinged(f))[0] for found in held.values() for f in found.values()))
        if wrong:
            body_check.alarm(f"{wrong} wrong bodies in this run: see the tables' bodies columns")
            sys.exit(1)
        log("bodies: not one wrong byte in any load")
    finally:
        for server in set(servers.values()):
            server.close()
        if world:
            world.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
