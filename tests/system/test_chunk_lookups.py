"""Downloads by chunk lookups against the real FerretDB: whole files and parts byte-exact,
a file replaced under its id, downloads at once sharing the lookups, and the way the
start-up chooses on each of FerretDB's backends (SQLite: the sorted query; PostgreSQL:
lookups), told apart by the commands the server counts (a sorted query of a file of
several batches sends getMores, lookups never do)."""
import pathlib
import shutil
import tempfile
import threading

import pymongo
import pytest

import ferretdb
import postgres
from conftest import FERRETDB, free_port
from test_byte_ranges import assert_part, assert_whole, content, put_chunked
from test_file_delivery import command_total, fetch, insert_raw

CHUNK = 1000
# 250 chunks: a first lookup of one chunk, then batches of 101 (the largest batch).
LENGTH = 250 * CHUNK - 17
TYPE = "application/x-test"


@pytest.fixture
def looking_up(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-chunkreads", "lookup")
    server.db = fresh_db
    return server


def counts(db):
    return {name: command_total(db, name) for name in ("find", "getMore")}


def test_lookups_deliver_whole_files_and_parts_byte_exact(looking_up):
    stored = put_chunked(looking_up.db, content(LENGTH), contentType=TYPE)
    before = counts(looking_up.db)
    assert_whole(fetch(looking_up, stored.path()), stored)
    after = counts(looking_up.db)
    assert after["getMore"] == before["getMore"]
    assert after["find"] - before["find"] == 1 + 250  # the file record, then each chunk once

    for first, last in [(0, 0), (CHUNK - 1, CHUNK), (123_456, 199_999), (LENGTH - 1000, LENGTH - 1)]:
        assert_part(fetch(looking_up, stored.path(), fields=[("Range", f"bytes={first}-{last}")]), stored, first, last)
    assert_part(fetch(looking_up, stored.path(), fields=[("Range", "bytes=-5")]), stored, LENGTH - 5, LENGTH - 1)


def test_a_file_replaced_under_its_id_is_looked_up_anew(looking_up):
    db = looking_up.db
    old = put_chunked(db, content(LENGTH, seed=1), contentType=TYPE)
    assert_whole(fetch(looking_up, old.path()), old)
    db.fs.files.delete_one({"_id": old.id})
    db.fs.chunks.delete_many({"files_id": old.id})
    data = content(3 * CHUNK, seed=2)
    new = insert_raw(db, {"length": len(data), "chunkSize": CHUNK, "contentType": TYPE},
                     [(n, data[n * CHUNK:(n + 1) * CHUNK]) for n in range(3)])
    db.fs.files.delete_one({"_id": new.id})
    db.fs.chunks.update_many({"files_id": new.id}, {"$set": {"files_id": old.id}})
    db.fs.files.insert_one({**new.record, "_id": old.id})
    answer = fetch(looking_up, old.path())
    assert (answer.status, answer.body) == (200, data)


def test_downloads_at_once_share_their_lookups(looking_up):
    stored = put_chunked(looking_up.db, content(LENGTH, seed=3), contentType=TYPE)
    before = counts(looking_up.db)
    answers = [None] * 4

    def download(i):
        answers[i] = fetch(looking_up, stored.path())

    threads = [threading.Thread(target=download, args=(i,)) for i in range(len(answers))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for answer in answers:
        assert_whole(answer, stored)
    # Each chunk was looked up once for all four (the cache shares what one fetched).
    assert counts(looking_up.db)["find"] - before["find"] == len(answers) + 250


@pytest.fixture(scope="module")
def ferret_on_postgresql():
    """FerretDB over a throwaway PostgreSQL cluster, with the indexes of scripts/postgres.py."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vandrel-pg-"))
    log = open(folder / "log", "ab")
    cluster = postgres.Cluster(folder / "postgres", free_port(), log)
    (folder / "state").mkdir()
    # A port found free may be taken before FerretDB binds it: another try on another.
    for tries_left in reversed(range(3)):
        port = free_port()
        uri = f"mongodb://127.0.0.1:{port}"
        proc = ferretdb.start(FERRETDB, folder / "state", port, log, cluster.url)
        try:
            ferretdb.wait_for_ping(uri, proc)
            break
        except RuntimeError:
            proc.kill()
            proc.wait()
            if not tries_left:
                cluster.stop()
                raise
    try:
        client = pymongo.MongoClient(uri)
        db = client["lookups"]
        postgres.create_gridfs_indexes(client, db.name)
        cluster.add_gridfs_containment_indexes(db.name)
        yield uri, db
        client.close()
    finally:
        proc.kill()
        proc.wait()
        cluster.stop()
        log.close()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("backend, options, looked_up", [
    ("sqlite", (), False),
    ("postgresql", (), True),
    ("postgresql", ("-chunkreads", "cursor"), False),
], ids=["sqlite-auto", "postgresql-auto", "postgresql-cursor"])
def test_the_start_up_chooses_lookups_on_postgresql_only(ferret, fresh_db, ferret_on_postgresql, start_vandrel,
                                                         backend, options, looked_up):
    uri, db = (ferret.uri, fresh_db) if backend == "sqlite" else ferret_on_postgresql
    stored = put_chunked(db, content(LENGTH, seed=4), contentType=TYPE)
    server = start_vandrel("-database", db.name, "-uri", uri, *options)
    before = counts(db)
    assert_whole(fetch(server, stored.path()), stored)
    after = counts(db)
    assert (after["getMore"] == before["getMore"]) == looked_up
    assert server.stderr() == ""
