"""A throwaway PostgreSQL cluster under FerretDB, for the benchmarks and the demo:
initdb in a folder of its own, the server on a loopback port with its socket in that
folder, run as the `postgres` user (the server refuses to run as root). Nothing of
the machine's own clusters is touched, and stopping it removes nothing but its
processes. Also the indexes that GridFS reads need there."""
import glob
import os
import pathlib
import pwd
import subprocess
import time

from local_ports import free_port

USER = "postgres"
DATABASE = "ferretdb"


def bin_dir():
    """The newest installed server's programs (Debian: /usr/lib/postgresql/<major>/bin)."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if not found:
        raise RuntimeError("no PostgreSQL server is installed (Debian package postgresql)")
    return pathlib.Path(found[-1]).parent


def _as_postgres(argv, **kwargs):
    if os.geteuid() == 0:
        argv = ["runuser", "-u", USER, "--"] + argv
    return subprocess.run(argv, check=True, **kwargs)


class Cluster:
    # Settings for a throwaway database on a 2-core machine: durability does not
    # matter (the database is filled once, mostly read, and deleted after), so fsync
    # and the WAL's flushes are off; the shared buffers hold a benchmark's whole data
    # set.
    SETTINGS = ["fsync=off", "synchronous_commit=off", "full_page_writes=off", "shared_buffers=512MB",
                "max_connections=300", "listen_addresses=127.0.0.1"]
    # What the README's FerretDB section tells an operator to run before FerretDB
    # starts: the planner is told to prefer an index wherever one applies, for
    # FerretDB's role. FerretDB keeps each document in one jsonb value, stored out of
    # line for a chunk, and a scan must fetch and rebuild every row's whole document
    # to test its filter, a cost that the planner does not count: it scans the chunks
    # of a 1 GiB file (4,113 rows in 27 pages) for each lookup, index or not, current
    # statistics or not.
    ROLE_SETTINGS = [f"ALTER ROLE {USER} SET enable_seqscan = off"]

    def __init__(self, folder, port, log):
        self.folder = pathlib.Path(folder)
        self.data = self.folder / "data"
        self.port = port
        self.bin = bin_dir()
        account = pwd.getpwnam(USER)
        self.folder.mkdir(parents=True, exist_ok=True)
        os.chown(self.folder, account.pw_uid, account.pw_gid)
        # Every folder above it must let the server's user through.
        for parent in self.folder.parents:
            if parent != pathlib.Path("/") and not os.stat(parent).st_mode & 0o001:
                parent.chmod(os.stat(parent).st_mode | 0o001)
        _as_postgres([str(self.bin / "initdb"), "-D", str(self.data), "-U", USER, "-A", "trust",
                      "--no-sync", "-E", "UTF8", "--locale=C"], stdout=log, stderr=subprocess.STDOUT)
        self._start(log)
        _as_postgres([str(self.bin / "createdb"), "-h", "127.0.0.1", "-p", str(self.port), "-U", USER, DATABASE],
                     stdout=log, stderr=subprocess.STDOUT)
        for statement in self.ROLE_SETTINGS:
            self.psql(statement)

    def _start(self, log):
        """Starts the server. A port found free can be taken by another process before
        the server binds it (tests and loads pick ports side by side): the server then
        starts again on another, a few times at most."""
        options = " ".join(f"-c {setting}" for setting in self.SETTINGS)
        server_log = self.folder / "server.log"
        for attempt in range(3):
            try:
                _as_postgres([str(self.bin / "pg_ctl"), "-D", str(self.data), "-l", str(server_log), "-w", "-t", "60",
                              "-o", f"-p {self.port} -k {self.folder} {options}", "start"],
                             stdout=log, stderr=subprocess.STDOUT)
                return
            except subprocess.CalledProcessError:
                taken = "could not bind" in server_log.read_text(errors="replace").rsplit("starting PostgreSQL", 1)[-1]
                if attempt == 2 or not taken:
                    raise
                self.port = free_port()

    def psql(self, sql):
        """Runs `sql` in FerretDB's database; returns the output's lines."""
        done = _as_postgres([str(self.bin / "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U", USER,
                             "-d", DATABASE, "-v", "ON_ERROR_STOP=1", "-Atc", sql],
                            capture_output=True, text=True)
        return done.stdout.splitlines()

    def add_containment_index(self, database, collection, field):
        """An index that FerretDB's pushed-down filters on `field` can use.

        FerretDB 1.24 sends an equality filter on a field to PostgreSQL as jsonb
        containment, `(_jsonb -> 'field') @> '<value>'`, while the indexes that it
        builds for createIndexes are B-trees on `(_jsonb -> 'field')`, which cannot
        answer `@>`: every such query scans the whole table. A GIN index on the same
        expression answers it, as MongoDB's own index on the field would. The
        collection's table is looked up in FerretDB's metadata table of `database`."""
        table = self.table(database, collection)
        self.psql(f"CREATE INDEX IF NOT EXISTS {table}_{field}_gin ON \"{database}\".\"{table}\" "
                  f"USING gin ((_jsonb -> '{field}')); ANALYZE \"{database}\".\"{table}\"")

    def add_gridfs_containment_indexes(self, database):
        """The containment indexes for the filters of a GridFS read: a file record by
        `_id`, and on the chunks one GIN index on `files_id` and `n` together, which
        serves both a file's chunks by `files_id` (a sorted read) and one chunk by
        `files_id` and `n` (a lookup): a multi-column GIN index answers any subset of
        its columns. The collections must exist.

        There is no second index on `files_id` alone for the planner to choose: with
        statistics taken while the table was nearly empty (as here, where the indexes
        are made before any file is stored) it picked that one for lookups and
        rechecked `n` on every chunk of the file, for the first minute after a large
        upload until autovacuum analysed the table. An index on `n` alone selects one
        chunk of every file."""
        self.add_containment_index(database, "fs.files", "_id")
        table = self.table(database, "fs.chunks")
        self.psql(f"CREATE INDEX IF NOT EXISTS {table}_files_id_n_gin ON \"{database}\".\"{table}\" "
                  f"USING gin ((_jsonb -> 'files_id'), (_jsonb -> 'n')); ANALYZE \"{database}\".\"{table}\"")

    def table(self, database, collection):
        """The table that holds `collection`, from FerretDB's metadata table of `database`."""
        return self.psql(f"SELECT _jsonb->>'table' FROM \"{database}\"._ferretdb_database_metadata "
                         f"WHERE _jsonb->>'_id' = '{collection}'")[0]

    def cancel_queries(self):
        """Cancels the queries the cluster's client backends are running, but this
        one's; returns how many."""
        found = self.psql("SELECT count(*) FROM (SELECT pg_cancel_backend(pid) FROM pg_stat_activity "
                          "WHERE state = 'active' AND backend_type = 'client backend' "
                          "AND pid <> pg_backend_pid()) AS cancelled")
        return int(found[0]) if found else 0

    def rows_fetched(self, database, collection):
        """Rows PostgreSQL has fetched from `collection`'s table so far, by scans of
        any kind (sequential, index and bitmap): one row is one document. The
        server's statistics lag its backends by up to about ten seconds."""
        table = self.table(database, collection)
        found = self.psql("SELECT coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0) FROM pg_stat_user_tables "
                          f"WHERE schemaname = '{database}' AND relname = '{table}'")
        return int(found[0])

    def scans(self, database, collection):
        """Scans PostgreSQL has started on `collection`'s table so far: sequential
        ones and those of its indexes (a plain or bitmap index scan each; a plan that
        joins two indexes' bitmaps counts two). With the same lag as rows_fetched."""
        table = self.table(database, collection)
        found = self.psql("SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_stat_user_tables "
                          f"WHERE schemaname = '{database}' AND relname = '{table}'")
        return int(found[0])

    @property
    def url(self):
        """The connection URL that FerretDB's PostgreSQL handler takes."""
        return f"postgres://{USER}@127.0.0.1:{self.port}/{DATABASE}"

    def pids(self):
        """The postmaster and its children (the backends serve FerretDB's connections)."""
        with open(self.data / "postmaster.pid") as f:
            postmaster = int(f.readline())
        found = [postmaster]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        if int(f.read().rpartition(")")[2].split()[1]) == postmaster:
                            found.append(int(entry))
                except OSError:
                    continue
        return found

    def stop(self):
        try:
            _as_postgres([str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "immediate", "-w", "stop"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except subprocess.CalledProcessError:
            pass
        # pg_ctl returns once the postmaster has gone; give its children a moment too.
        time.sleep(0.2)


def create_gridfs_indexes(client, database):
    """The indexes that every GridFS writer creates before its first file (which also
    creates the two collections)."""
    client[database]["fs.files"].create_index([("filename", 1), ("uploadDate", 1)])
    client[database]["fs.chunks"].create_index([("files_id", 1), ("n", 1)], unique=True)
