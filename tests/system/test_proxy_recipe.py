"""The application's proxy in front, as the documentation's recipe builds it, with
Debian's nginx: vandrel listens on a private address, the application answers
X-Accel-Redirect for a user it allows and 403 for others, nginx's internal location
forwards the redirected request to vandrel, and a request straight to that location
gets 404."""
import http.server
import shutil
import subprocess
import threading
import urllib.parse

import pytest

from conftest import fetch, free_port, wait_for_port
from gridfs_docs import put

DATA = bytes(range(256)) * 300

# The recipe's server block, with the test's ports and folder.
NGINX_CONF = """
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{}}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/client;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;

  upstream vandrel {{ server {vandrel}; keepalive 16; }}

  server {{
    listen 127.0.0.1:{port};

    # Every request goes to the application, which decides who may read what.
    location / {{
      proxy_pass http://{application};
    }}

    # Reached only by the application's X-Accel-Redirect: /files/<id>/<name>.
    location /files/ {{
      internal;
      proxy_pass http://vandrel/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $proxy_host;
      proxy_set_header Cookie "";
      proxy_max_temp_file_size 0;
    }}
  }}
}}
"""


class Application:
    """The stub application: /download/<id>?user=<u> sends alice on to the file and
    refuses everyone else."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                user = urllib.parse.parse_qs(url.query).get("user", [""])[0]
                file_id = url.path.removeprefix("/download/")
                if user != "alice":
                    self.send_response(403)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("X-Accel-Redirect", f"/files/{file_id}/report.bin")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def nginx_in_front(vandrel, tmp_path):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    if not shutil.which(nginx):
        pytest.fail("nginx is not installed: run scripts/install-deps")
    application = Application()
    port = free_port()
    folder = tmp_path / "nginx"
    folder.mkdir()
    conf = folder / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=folder, port=port, application=application.address,
                                      vandrel=f"127.0.0.1:{vandrel.port}"))
    log = open(folder / "stderr.log", "wb")
    proc = subprocess.Popen([nginx, "-p", str(folder), "-c", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    try:
        assert wait_for_port(port, proc=proc, timeout=15.0), (folder / "error.log").read_text()
        yield port
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()
        application.close()


def test_the_application_lets_alice_read_and_refuses_others_and_the_internal_location_is_hidden(vandrel,
                                                                                                nginx_in_front):
    file_id = put(vandrel.db, DATA, chunk_size=4096, contentType="application/octet-stream")
    status, headers, body = fetch(nginx_in_front, f"/download/{file_id}?user=alice")
    assert (status, body) == (200, DATA)
    assert headers["Etag"].startswith(str(file_id))

    status, _, body = fetch(nginx_in_front, f"/download/{file_id}?user=alice", {"Range": "bytes=100-199"})
    assert (status, body) == (206, DATA[100:200])

    assert fetch(nginx_in_front, f"/download/{file_id}?user=mallory")[0] == 403
    assert fetch(nginx_in_front, f"/download/{file_id}")[0] == 403
    status, _, body = fetch(nginx_in_front, f"/files/{file_id}/report.bin")
    assert status == 404 and DATA[:64] not in body
