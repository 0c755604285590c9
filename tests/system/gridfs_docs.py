"""Writing fs.files and fs.chunks documents exactly as a test gives them, well formed or not."""
from bson import Binary, ObjectId

DEFAULT_CHUNK = 261120


def insert_file(db, fields, chunks):
    """One fs.files document and its chunk documents exactly as given; returns the id.
    Chunks go in batches of 16, so that no insert exceeds a message's size."""
    doc = {"_id": ObjectId(), **fields}
    db.fs.files.insert_one(doc)
    docs = [{"files_id": doc["_id"], **chunk} for chunk in chunks]
    for start in range(0, len(docs), 16):
        db.fs.chunks.insert_many(docs[start:start + 16], ordered=True)
    return doc["_id"]


def split(data, chunk_size):
    return [{"n": i, "data": Binary(data[o:o + chunk_size])} for i, o in enumerate(range(0, len(data), chunk_size))]


def put(db, data, chunk_size=DEFAULT_CHUNK, **fields):
    """A well-formed file: length, chunkSize, an md5 and every chunk in place."""
    return insert_file(db, {"length": len(data), "chunkSize": chunk_size, "md5": "d" * 32, **fields},
                       split(data, chunk_size))
