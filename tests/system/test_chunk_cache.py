"""The chunk cache against the real binary and a real FerretDB: what later downloads of
a file ask of the database, a file replaced under the same id, and a bound that is
smaller than the files read."""
import os

import gridfs
import pytest
from bson import ObjectId

from test_file_delivery import Stored, command_total, fetch

CHUNK = 64 * 1024  # a batch is 2 MiB: 32 chunks


def put(db, data, file_id=None, **fields):
    options = {"_id": file_id} if file_id else {}
    stored_id = gridfs.GridFS(db).put(data, chunk_size=CHUNK, **options, **fields)
    return Stored(stored_id, data, db.fs.files.find_one({"_id": stored_id}))


def spent(db, server, path, fields=()):
    """One request, and the finds and getMores that the database ran for it."""
    before = {name: command_total(db, name) for name in ("find", "getMore")}
    answer = fetch(server, path, fields=fields)
    return answer, {name: command_total(db, name) - before[name] for name in before}


def test_later_downloads_and_ranges_of_a_file_read_the_kept_chunks(vandrel):
    stored = put(vandrel.db, os.urandom(5 * 1024 * 1024 + 77))  # three batches
    answer, first = spent(vandrel.db, vandrel, stored.path())
    assert (answer.status, answer.body == stored.data) == (200, True)
    assert first == {"find": 2, "getMore": 2}

    answer, again = spent(vandrel.db, vandrel, stored.path())
    assert (answer.status, answer.body == stored.data) == (200, True)
    assert again == {"find": 1, "getMore": 0}  # the file record only

    for first_byte, last_byte in [(0, 99), (2 * 1024 * 1024 - 5, 2 * 1024 * 1024 + 5), (4_000_000, len(stored.data) - 1)]:
        answer, ranged = spent(vandrel.db, vandrel, stored.path(), fields=[("Range", f"bytes={first_byte}-{last_byte}")])
        assert (answer.status, answer.body) == (206, stored.data[first_byte:last_byte + 1])
        assert ranged == {"find": 1, "getMore": 0}


def test_a_file_replaced_under_the_same_id_is_delivered_with_its_new_bytes(vandrel):
    file_id = ObjectId()
    old = put(vandrel.db, os.urandom(300_000), file_id=file_id)
    assert fetch(vandrel, old.path()).body == old.data
    vandrel.db.fs.files.delete_one({"_id": file_id})
    vandrel.db.fs.chunks.delete_many({"files_id": file_id})
    new = put(vandrel.db, os.urandom(300_000), file_id=file_id)

    answer = fetch(vandrel, new.path())
    assert (answer.status, answer.fields["Etag"], answer.body == new.data) == (200, new.tag, True)


@pytest.mark.parametrize("cache, refetched", [("1", True), ("256", False)], ids=["bound of 1 MiB", "default bound"])
def test_a_bound_smaller_than_the_files_read_drops_the_least_recently_read(ferret, fresh_db, start_vandrel, cache,
                                                                             refetched):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "30s", "-cache", cache)
    files = [put(fresh_db, os.urandom(1_500_000)) for _ in range(5)]  # one batch each
    for stored in files:
        assert fetch(server, stored.path()).body == stored.data
    answer, again = spent(fresh_db, server, files[0].path())
    assert answer.body == files[0].data
    # The first file's batch was dropped for the others under the small bound.
    assert again["find"] == (2 if refetched else 1)
