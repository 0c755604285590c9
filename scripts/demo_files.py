"""Writes a few demo files into GridFS and prints the URLs to try."""
import sys

import gridfs
import pymongo

import ferretdb

uri, database, base = sys.argv[1:4]
try:
    ferretdb.wait_for_ping(uri)
except RuntimeError as failure:
    sys.exit(str(failure))
client = pymongo.MongoClient(uri)

bucket = gridfs.GridFS(client[database])
files = [
    ("hello.txt", "text/plain", b"Hello from GridFS!\n"),
    ("page.html", "text/html", b"<!doctype html><title>vandrel</title><h1>Served from GridFS</h1>\n"),
    ("numbers.csv", None, "".join(f"{i},{i * i}\n" for i in range(100000)).encode()),
]
print("Demo files in GridFS; try:")
for name, content_type, data in files:
    file_id = bucket.put(data, filename=name, contentType=content_type) if content_type else bucket.put(data, filename=name)
    print(f"  curl -i {base}/{file_id}/{name}")
print(f"  curl -i {base}/ping")
print(f"  curl -i -H 'If-None-Match: <the Etag of an answer>' {base}/<id>/<name>")
print(flush=True)
