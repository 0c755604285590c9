"""The caches that users put in front of vandrel, run for a test: Varnish, nginx's
proxy_cache and Squid from Debian, each in the foreground on a free loopback port,
with its configuration, cache and logs in a folder of its own. No system service,
no fixed port.

Each configuration is the one that docs/operating.md ("Behind a cache") gives. With
`bare_tags` it has the piece that the section gives for clients that kept a bare
tag from before -validators standard. For the tests, paths under /stale/ go stale
at once (Varnish: a time to live of a millisecond, kept for revalidation; nginx: of
one second, its shortest), so that a later request revalidates; Squid's stale copy
is the one that a reload asks past. vandrel ignores the segments before the id, so
/stale/<id>/name is the same file as /<id>/name.
"""
import os
import pwd
import shutil
import subprocess
import tempfile

from local_ports import free_port, wait_for_port  # noqa: E402  (scripts/local_ports.py)

VARNISHD = shutil.which("varnishd") or "/usr/sbin/varnishd"
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SQUID = shutil.which("squid") or "/usr/sbin/squid"


class Cache:
    """A running cache in front of the vandrel on `upstream_port`."""

    name = ""

    def __init__(self, folder, upstream_port, bare_tags=False):
        self.folder = folder
        self.upstream_port = upstream_port
        self.bare_tags = bare_tags
        self.port = free_port()
        self.proc = None
        self.log_path = os.path.join(folder, f"{self.name}.out")

    def start(self):
        # A port found free can be taken by another process before the cache binds it:
        # the cache then starts again on another, a few times at most. Its output is
        # read before its folder may go.
        for attempt in range(3):
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT, cwd=self.folder)
            if wait_for_port(self.port, proc=self.proc, timeout=30.0):
                return self
            output = self.output()
            Cache.stop(self)
            if attempt == 2:
                self.stop()
                raise RuntimeError(f"{self.name} did not start: {output}")
            self.port = free_port()

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path


VARNISH_VCL = '''vcl 4.1;

backend vandrel {
    .host = "127.0.0.1";
    .port = "UPSTREAM_PORT";
}

sub vcl_backend_response {
    # A copy is kept for a day after it went stale, to be revalidated with the tag
    # and date it was stored with: a 304 keeps the stored body.
    set beresp.keep = 1d;
    if (bereq.url ~ "^/stale/") {
        # (tests) Stale a millisecond after it came; with no time to live at all,
        # Varnish would keep nothing.
        set beresp.ttl = 1ms;
        set beresp.grace = 0s;
        return (deliver);
    }
}
'''

# A tag that a client kept from before -validators standard, sent back bare, is put
# in quotes, so that it matches the stored tag.
VARNISH_BARE_TAGS = '''
sub vcl_recv {
    if (req.http.If-None-Match ~ {"^[0-9a-fA-F]{24}_[^",]*$"}) {
        set req.http.If-None-Match = {"""} + req.http.If-None-Match + {"""};
    }
}
'''


class Varnish(Cache):
    name = "varnish"

    def command(self):
        text = VARNISH_VCL.replace("UPSTREAM_PORT", str(self.upstream_port))
        vcl = self.write("default.vcl", text + (VARNISH_BARE_TAGS if self.bare_tags else ""))
        # -j none: no jail, so the files stay the test's; -n: a work folder of its own;
        # -T none: no management port.
        return [VARNISHD, "-F", "-j", "none", "-n", os.path.join(self.folder, "varnish-work"),
                "-a", f"127.0.0.1:{self.port}", "-T", "none", "-f", vcl, "-s", "malloc,64m"]


NGINX_CONF = '''daemon off;
master_process off;
worker_processes 1;
pid FOLDER/nginx.pid;
error_log FOLDER/nginx-error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path FOLDER/nginx-body;
    proxy_temp_path FOLDER/nginx-proxy;
    fastcgi_temp_path FOLDER/nginx-fastcgi;
    uwsgi_temp_path FOLDER/nginx-uwsgi;
    scgi_temp_path FOLDER/nginx-scgi;
    proxy_cache_path FOLDER/nginx-cache keys_zone=vandrel:1m max_size=256m;
BARE_TAGS_MAP
    server {
        listen 127.0.0.1:LISTEN_PORT;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_cache vandrel;
        # A stale copy is revalidated with the tag and date it was stored with.
        proxy_cache_revalidate on;
        add_header X-Cache-Status $upstream_cache_status;
BARE_TAGS_PASS
        location / {
            proxy_pass http://127.0.0.1:UPSTREAM_PORT;
        }
        # (tests) Stale a second after it came.
        location /stale/ {
            proxy_pass http://127.0.0.1:UPSTREAM_PORT;
            proxy_ignore_headers Cache-Control Expires;
            proxy_cache_valid 200 1s;
        }
    }
}
'''

# A request with a tag that a client kept from before -validators standard, sent
# back bare, goes to vandrel with that tag (which vandrel still takes) and is not
# answered from the cache, whose tag is quoted.
NGINX_BARE_TAGS_MAP = '''    map $http_if_none_match $bare_tag {
        default "";
        "~^[0-9a-fA-F]{24}_[^\\",]*$" 1;
    }
    map $bare_tag $upstream_if_none_match {
        default $upstream_cache_etag;
        1 $http_if_none_match;
    }'''
NGINX_BARE_TAGS_PASS = '''        proxy_cache_bypass $bare_tag;
        proxy_no_cache $bare_tag;
        proxy_set_header If-None-Match $upstream_if_none_match;'''


class Nginx(Cache):
    name = "nginx"

    def command(self):
        text = (NGINX_CONF.replace("FOLDER", self.folder).replace("LISTEN_PORT", str(self.port))
                .replace("UPSTREAM_PORT", str(self.upstream_port))
                .replace("BARE_TAGS_MAP", NGINX_BARE_TAGS_MAP if self.bare_tags else "")
                .replace("BARE_TAGS_PASS", NGINX_BARE_TAGS_PASS if self.bare_tags else ""))
        conf = self.write("nginx.conf", text)
        return [NGINX, "-p", self.folder, "-c", conf, "-e", os.path.join(self.folder, "nginx-error.log")]


SQUID_CONF = '''http_port 127.0.0.1:LISTEN_PORT accel defaultsite=vandrel
cache_peer 127.0.0.1 parent UPSTREAM_PORT 0 no-query no-digest no-netdb-exchange originserver name=vandrel
http_access allow localhost
http_access deny all
cache_peer_access vandrel allow all
cache_mem 64 MB
SIZES
BARE_TAGS
pid_filename FOLDER/squid.pid
access_log stdio:FOLDER/squid-access.log
cache_log FOLDER/squid-cache.log
cache_store_log none
coredump_dir FOLDER
shutdown_lifetime 0 seconds
'''

# A request with a tag that a client kept from before -validators standard, sent
# back bare, goes to vandrel, which still takes it, not to the cache, whose tag is
# quoted.
# Squid's defaults (4 MB, and 512 KB in memory) keep larger files out.
SQUID_SIZES = '''maximum_object_size_in_memory 32 MB
maximum_object_size 32 MB'''

SQUID_BARE_TAGS = '''acl bare_tag req_header If-None-Match ^[0-9a-fA-F]{24}_[^",]*$
cache deny bare_tag'''


class Squid(Cache):
    """Squid gives up root for its user "proxy", which must reach and write its
    folder: it gets one of its own under /tmp, owned by that user and removed at stop."""

    name = "squid"

    def __init__(self, folder, upstream_port, bare_tags=False, default_sizes=False):
        self.default_sizes = default_sizes  # leave Squid's limits on the size of a copy as they are
        own = tempfile.mkdtemp(prefix="vandrel-squid-")
        os.chmod(own, 0o755)
        if os.geteuid() == 0:
            user = pwd.getpwnam("proxy")
            os.chown(own, user.pw_uid, user.pw_gid)
        super().__init__(own, upstream_port, bare_tags)

    def stop(self):
        super().stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def command(self):
        text = (SQUID_CONF.replace("FOLDER", self.folder).replace("LISTEN_PORT", str(self.port))
                .replace("UPSTREAM_PORT", str(self.upstream_port))
                .replace("SIZES", "" if self.default_sizes else SQUID_SIZES)
                .replace("BARE_TAGS", SQUID_BARE_TAGS if self.bare_tags else ""))
        return [SQUID, "-N", "-f", self.write("squid.conf", text)]


CACHES = {"varnish": Varnish, "nginx": Nginx, "squid": Squid}
