"""The minting snippets of docs/security.md, run as written there in Python, Node and
Go, and scripts/mint-link: vandrel accepts the links they make."""
import base64
import http.client
import os
import re
import shutil
import subprocess

import pytest

from conftest import REPO
from gridfs_docs import put

KEY = base64.b64encode(bytes(range(7, 7 + 40))).decode()
DATA = b"an invoice\n" * 100
FILE_NAME = "Invoice 2027 #1.pdf"


def snippet(language):
    text = (REPO / "docs" / "security.md").read_text()
    blocks = re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S)
    assert len(blocks) == 1, f"one {language} snippet in docs/security.md"
    return blocks[0]


def run(command, cwd, env=None):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=300,
                            env={**os.environ, **(env or {})})
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def python_link(tmp_path, file_id):
    source = snippet("python") + f"\nprint(signed_link({KEY!r}, 'app', {str(file_id).upper()!r}, {FILE_NAME!r}))\n"
    (tmp_path / "mint.py").write_text(source)
    return run(["/usr/bin/python3", "mint.py"], tmp_path)


def node_link(tmp_path, file_id):
    source = snippet("js") + f"\nconsole.log(signedLink({KEY!r}, 'app', {str(file_id)!r}, {FILE_NAME!r}));\n"
    (tmp_path / "mint.js").write_text(source)
    return run([shutil.which("node") or "node", "mint.js"], tmp_path)


def go_link(tmp_path, file_id):
    go = shutil.which("go") or "/usr/local/go/bin/go"
    source = snippet("go").replace("package links", "package main", 1)
    source += ('\nfunc main() {\n'
               f'\tlink, err := SignedLink("{KEY}", "app", "{file_id}", "{FILE_NAME}", time.Hour)\n'
               '\tif err != nil {\n\t\tpanic(err)\n\t}\n\tfmt.Println(link)\n}\n')
    (tmp_path / "mint.go").write_text(source)
    return run([go, "run", "mint.go"], tmp_path,
               {"GOFLAGS": "-mod=mod", "GO111MODULE": "off", "GOCACHE": str(tmp_path / "gocache")})


def mint_link_script(tmp_path, file_id):
    return run([str(REPO / "scripts" / "mint-link"), str(tmp_path / "keys"), "app", str(file_id), "600", FILE_NAME],
               tmp_path)


@pytest.mark.parametrize("mint", [python_link, node_link, go_link, mint_link_script],
                         ids=["python", "node", "go", "mint-link"])
def test_the_minted_link_is_accepted(ferret, fresh_db, start_vandrel, tmp_path, mint):
    keys = tmp_path / "keys"
    keys.write_text(f"app {KEY}\n")
    keys.chmod(0o600)
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys))
    file_id = put(fresh_db, DATA, contentType="application/pdf")
    link = mint(tmp_path, file_id)
    assert re.fullmatch(rf"/{file_id}/Invoice%202027%20%231\.pdf\?e=\d+&k=app&s=[A-Za-z0-9_-]{{43}}", link), link

    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=15)
    conn.request("GET", link)
    response = conn.getresponse()
    assert (response.status, response.read()) == (200, DATA)
    assert response.getheader("Cache-Control").startswith("private, max-age=")
    conn.close()

    # A link with its signature changed is refused: the server checked it.
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=15)
    conn.request("GET", link[:-1] + ("A" if link[-1] != "A" else "B"))
    assert conn.getresponse().status == 403
    conn.close()
