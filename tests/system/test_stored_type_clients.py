"""Stored types as real writers store them and real clients take them: a file written
by Node's official driver (the npm package mongodb, as bench/peers installs it) and
fetched, Node's fetch accepting the answer to a file whose stored type held a control
byte, and headless Chromium rendering a page whose SVG image and stylesheet are
stored with metadata.contentType only.
"""
import http.client
import json
import shutil
import subprocess
import time

import bson
import pytest
from gridfs import GridFSBucket

from conftest import REPO
from test_range_clients import webdriver  # noqa: F401  (the fixture)

WAIT = 60.0
NPM_TIMEOUT = 180


@pytest.fixture(scope="module")
def node_modules(tmp_path_factory):
    """The driver of bench/peers, installed by npm from its lock file in a folder of this
    test process's own."""
    for tool in ("node", "npm"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed (Debian package nodejs)")
    folder = tmp_path_factory.mktemp("node-peers")
    for name in ("package.json", "package-lock.json"):
        shutil.copy(REPO / "bench" / "peers" / name, folder / name)
    subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=folder, check=True,
                   capture_output=True, timeout=NPM_TIMEOUT)
    return folder / "node_modules"


def node(node_modules, script, *args):
    """Runs a Node script with the driver at hand; its standard output, parsed as JSON."""
    done = subprocess.run(["node", "-e", script, "--", *args], capture_output=True, text=True, timeout=WAIT,
                          env={"NODE_PATH": str(node_modules), "PATH": "/usr/bin:/bin"})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# Stores argv[3] (its bytes as latin-1 text) under the name argv[2], with metadata.contentType argv[4]
# when given, through the driver's GridFSBucket; prints the file's id.
NODE_UPLOAD = """
const { MongoClient, GridFSBucket } = require('mongodb');
const [uri, db, name, text, type] = process.argv.slice(1);
(async () => {
  const client = await MongoClient.connect(uri);
  const options = type === undefined ? {} : { metadata: { contentType: type } };
  const upload = new GridFSBucket(client.db(db)).openUploadStream(name, options);
  await new Promise((resolve, reject) => {
    upload.once('finish', resolve).once('error', reject).end(Buffer.from(text, 'latin1'));
  });
  console.log(JSON.stringify(upload.id.toHexString()));
  await client.close();
})().catch((e) => { console.error(e); process.exit(1); });
"""

# Fetches argv[1] with Node's fetch; prints the status, the Content-Type and the body.
NODE_FETCH = """
fetch(process.argv[1]).then(async (answer) => {
  const body = Buffer.from(await answer.arrayBuffer()).toString('latin1');
  console.log(JSON.stringify({ status: answer.status, type: answer.headers.get('content-type'), body }));
}).catch((e) => { console.error(e); process.exit(1); });
"""


def fetch(server, path):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read()
    finally:
        connection.close()


@pytest.mark.parametrize("name, stored, expected", [
    ("tool.node", "application/x-node", "application/x-node"),
    ("logo.svg", "image/svg+xml", "image/svg+xml"),
    ("data.json", None, "text/plain; charset=utf-8"),
])
def test_a_file_written_by_nodes_driver_is_delivered_with_its_stored_type(vandrel, ferret, node_modules, name,
                                                                          stored, expected):
    text = '{"written by": "node"}\n'
    args = [ferret.uri, vandrel.db.name, name, text] + ([stored] if stored else [])
    file_id = node(node_modules, NODE_UPLOAD, *args)
    assert vandrel.db.fs.files.find_one({"_id": bson.ObjectId(file_id)})["filename"] == name
    assert fetch(vandrel, f"/{file_id}/{name}") == (200, expected, text.encode())
    # Node reads the same answer.
    assert node(node_modules, NODE_FETCH, vandrel.url(f"/{file_id}/{name}")) == {
        "status": 200, "type": expected, "body": text}


@pytest.mark.parametrize("stored", ["text/css\x01", "text/css\x7f", "text/\x1bcss"])
def test_nodes_fetch_accepts_the_answer_to_a_file_whose_stored_type_had_a_control_byte(vandrel, node_modules,
                                                                                       stored):
    data = b"body { color: red; }\n"
    file_id = GridFSBucket(vandrel.db).upload_from_stream("style.css", data, metadata={"contentType": stored})
    got = node(node_modules, NODE_FETCH, vandrel.url(f"/{file_id}/style.css"))
    assert got == {"status": 200, "type": "text/plain; charset=utf-8", "body": data.decode()}


# ---- Chromium ----------------------------------------------------------------------------

SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20"/></svg>\n'
CSS = b"body { color: rgb(1, 2, 3); }\n"
PAGE = """<!doctype html>
<html><head><link rel="stylesheet" href="/{css}/site.css"></head>
<body><img id="logo" src="/{svg}/logo.svg"><p>GridFS</p></body></html>
"""
REPORT = """
const img = document.getElementById('logo');
return {complete: img.complete, width: img.naturalWidth, color: getComputedStyle(document.body).color,
        ready: document.readyState};
"""


def test_chromium_renders_an_svg_and_applies_a_stylesheet_stored_with_metadata_types(vandrel, webdriver):  # noqa: F811
    bucket = GridFSBucket(vandrel.db)
    svg = bucket.upload_from_stream("logo.svg", SVG, metadata={"contentType": "image/svg+xml"})
    css = bucket.upload_from_stream("site.css", CSS, metadata={"contentType": "text/css"})
    page = bucket.upload_from_stream("index.html", PAGE.format(css=css, svg=svg).encode(),
                                     metadata={"contentType": "text/html; charset=utf-8"})
    webdriver.open(vandrel.url(f"/{page}/index.html"))
    deadline = time.monotonic() + WAIT
    report = None
    while time.monotonic() < deadline:
        report = webdriver.run(REPORT)
        if report["ready"] == "complete" and report["complete"]:
            break
        time.sleep(0.2)
    assert report == {"complete": True, "width": 40, "color": "rgb(1, 2, 3)", "ready": "complete"}, report
