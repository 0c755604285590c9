"""The demo's content: a few files written into GridFS, and the lines that tell what
to try with them and how to add a video of one's own."""
import sys

import gridfs

FILES = [
    ("hello.txt", "text/plain", b"Hello from GridFS!\n"),
    ("page.html", "text/html", b"<!doctype html><title>vandrel</title><h1>Served from GridFS</h1>\n"),
    ("numbers.csv", None, "".join(f"{i},{i * i}\n" for i in range(100000)).encode()),
]


def write(client, database):
    """Writes the demo files into the bucket `fs` of `database`; returns (id, name) of each."""
    bucket = gridfs.GridFS(client[database])
    written = []
    for name, content_type, data in FILES:
        extra = {"contentType": content_type} if content_type else {}
        written.append((bucket.put(data, filename=name, **extra), name))
    return written


def print_guide(written, uri, database, base):
    """Prints curl commands for the demo files, and how to store and watch a video."""
    print("Demo files in GridFS; try:")
    for file_id, name in written:
        print(f"  curl -i {base}/{file_id}/{name}")
    print(f"  curl -i {base}/ping")
    print(f"  curl -i -H 'If-None-Match: <the Etag of an answer>' {base}/<id>/<name>")
    print()
    print("Store a video of your own (prints its id; any file works, with its own content type):")
    # The interpreter that runs the demo has pymongo and gridfs (scripts/install-deps).
    print(f"  {sys.executable} -c 'import sys, gridfs, pymongo; print(gridfs.GridFS(pymongo.MongoClient(\"{uri}\")"
          f"[\"{database}\"]).put(open(sys.argv[1], \"rb\"), filename=\"video.mp4\", contentType=\"video/mp4\"))' "
          "/path/to/video.mp4")
    print("and open it in a browser (seeking sends range requests):")
    print(f"  {base}/<the id it printed>/video.mp4")
    print(flush=True)
