"""vandrel behind the caches that users put in front of it: Varnish, nginx's
proxy_cache and Squid, each run in the foreground on its own port with the
configuration that docs/operating.md ("Behind a cache") gives (see caches.py).

What reaches vandrel is read from its access log: every test counts the GETs that
the cache sent upstream. With -validators standard the tag goes out quoted with
Last-Modified, and each cache revalidates with a 304 and answers a client's tag; with
the default, what each cache does with the bare tag is pinned as the section says.
"""
import datetime
import hashlib
import http.client
import os
import re
import time
import uuid

import pytest

from caches import CACHES
from gridfs_docs import insert_file, split

CHUNK = 64 * 1024
LENGTH = 5 * CHUNK + 1234
UPLOADED = datetime.datetime(2026, 12, 17, 3, 0, 0, 750000, tzinfo=datetime.timezone.utc)
LAST_MODIFIED = "Thu, 17 Dec 2026 03:00:00 GMT"  # the upload date cut to its second
WAIT = 10.0
LINE = re.compile(r'^\S+ - - \[[^\]]+\] "(?P<method>\S+) (?P<target>\S+) [^"]*" (?P<status>\d{3}) ')


class Upstream:
    """vandrel's access log, read up to a marker request sent to vandrel itself: the
    lines are written in the order of the answers, so once the marker is in, every
    request that the cache sent before it is too."""

    def __init__(self, server, log):
        self.server = server
        self.log = log
        self.seen = 0

    def requests(self):
        """(method, target, status) of each request since the last call."""
        marker = "/ping?marker=" + uuid.uuid4().hex
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=WAIT)
        connection.request("GET", marker)
        connection.getresponse().read()
        connection.close()
        deadline = time.monotonic() + WAIT
        while True:
            lines = open(self.log).read().splitlines() if os.path.exists(self.log) else []
            if any(f" {marker} " in line for line in lines[self.seen:]) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        fresh, self.seen = lines[self.seen:], len(lines)
        parsed = [LINE.match(line).group("method", "target", "status") for line in fresh]
        assert parsed and parsed[-1][1] == marker, fresh
        return [(method, target, int(status)) for method, target, status in parsed[:-1]]


class Setup:
    def __init__(self, cache, upstream, file_id, data, standard):
        self.cache = cache
        self.upstream = upstream
        self.id = file_id
        self.data = data
        self.standard = standard
        self.bare_tag = f"{file_id}_{hashlib.md5(data).hexdigest()}"
        self.tag = f'"{self.bare_tag}"' if standard else self.bare_tag

    def path(self, name, stale=False):
        return f"{'/stale' if stale else ''}/{self.id}/{name}"

    def get(self, path, fields=(), method="GET"):
        """One request through the cache on its own connection: (status, headers, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.cache.port, timeout=WAIT)
        try:
            connection.request(method, path, headers=dict(fields))
            answer = connection.getresponse()
            return answer.status, answer.headers, answer.read()
        finally:
            connection.close()


def content(size):
    return bytes((i * 131 + i // 4093) % 256 for i in range(size))


@pytest.fixture(params=sorted(CACHES))
def cache_name(request):
    return request.param


def start_behind(cache_name, standard, ferret, fresh_db, start_vandrel, tmp_path):
    data = content(LENGTH)
    file_id = insert_file(fresh_db, {"length": LENGTH, "chunkSize": CHUNK, "md5": hashlib.md5(data).hexdigest(),
                                     "uploadDate": UPLOADED, "contentType": "application/x-test",
                                     "filename": "f.bin"}, split(data, CHUNK))
    log = str(tmp_path / "access.log")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "10s", "-accesslog", log,
                           *(["-validators", "standard"] if standard else []))
    folder = tmp_path / cache_name
    folder.mkdir()
    cache = CACHES[cache_name](str(folder), server.port, bare_tags=standard)
    return Setup(cache.start(), Upstream(server, log), file_id, data, standard), cache


@pytest.fixture
def standard(cache_name, ferret, fresh_db, start_vandrel, tmp_path):
    """A cache in front of vandrel -validators standard."""
    setup, cache = start_behind(cache_name, True, ferret, fresh_db, start_vandrel, tmp_path)
    yield setup
    cache.stop()


@pytest.fixture
def bare(cache_name, ferret, fresh_db, start_vandrel, tmp_path):
    """A cache in front of vandrel with its default validators."""
    setup, cache = start_behind(cache_name, False, ferret, fresh_db, start_vandrel, tmp_path)
    yield setup
    cache.stop()


def assert_whole(answer, setup):
    status, headers, body = answer
    assert status == 200
    assert body == setup.data
    assert headers["ETag"] == setup.tag
    if setup.standard:
        assert headers["Last-Modified"] == LAST_MODIFIED
    else:
        assert "Last-Modified" not in headers


def went_upstream(cache_name, headers):
    """Whether the cache's answer came from a fetch, not from its copy alone: Varnish
    names two transactions in X-Varnish for a hit, one for a fetch; nginx says it."""
    if cache_name == "varnish":
        return len(headers["X-Varnish"].split()) == 1
    return headers["X-Cache-Status"] in ("REVALIDATED", "EXPIRED", "MISS")


def revalidated(setup, path):
    """Asks for a stale copy until the cache has revalidated it; returns the answers.
    Varnish's copy is stale a millisecond after it came, nginx's a second after; until
    then it is a hit that vandrel does not see."""
    answers = []
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        answers.append(setup.get(path))
        if went_upstream(setup.cache.name, answers[-1][1]):
            return answers
        time.sleep(0.1)
    pytest.fail(f"{setup.cache.name} never revalidated {path}: {[dict(a[1]) for a in answers]}")


# ---- with -validators standard ------------------------------------------------------

def test_a_file_is_cached_with_one_upstream_get(standard):
    path = standard.path("f.bin")
    for _ in range(3):
        assert_whole(standard.get(path), standard)
    assert standard.upstream.requests() == [("GET", path, 200)]


@pytest.mark.parametrize("cache_name", ["varnish", "nginx"])
def test_a_stale_copy_is_revalidated_with_a_304(standard):
    path = standard.path("f.bin", stale=True)
    assert_whole(standard.get(path), standard)
    assert standard.upstream.requests() == [("GET", path, 200)]
    for answer in revalidated(standard, path):
        assert_whole(answer, standard)
    assert standard.upstream.requests() == [("GET", path, 304)]


@pytest.mark.parametrize("cache_name", ["squid"])
def test_a_reload_through_squid_costs_a_304(standard):
    path = standard.path("f.bin")
    assert_whole(standard.get(path), standard)
    assert_whole(standard.get(path, [("Cache-Control", "max-age=0")]), standard)
    assert standard.upstream.requests() == [("GET", path, 200), ("GET", path, 304)]


@pytest.mark.parametrize("form", ["quoted", "bare"])
def test_a_clients_tag_through_the_cache_gets_a_304(standard, form):
    path = standard.path("f.bin")
    assert_whole(standard.get(path), standard)
    sent = standard.tag if form == "quoted" else standard.bare_tag
    status, headers, body = standard.get(path, [("If-None-Match", sent)])
    assert (status, body) == (304, b"")
    # Squid's own 304 carries no tag; every other one carries the quoted tag.
    if standard.cache.name != "squid" or form == "bare":
        assert headers["ETag"] == standard.tag
    assert headers.get("ETag", standard.tag) == standard.tag
    # A quoted tag is answered by the cache; a bare one by vandrel, as the cache
    # holds the quoted tag only.
    expected = [("GET", path, 200)] + ([("GET", path, 304)] if form == "bare" and standard.cache.name != "varnish"
                                       else [])
    assert standard.upstream.requests() == expected


def test_a_date_of_the_client_through_the_cache_gets_a_304(standard):
    path = standard.path("f.bin")
    assert_whole(standard.get(path), standard)
    status, _, body = standard.get(path, [("If-Modified-Since", LAST_MODIFIED)])
    assert (status, body) == (304, b"")
    assert standard.upstream.requests() == [("GET", path, 200)]


@pytest.mark.parametrize("validators", ["standard", "bare"])
def test_ranges_are_byte_exact_cold_and_warm(cache_name, validators, request):
    setup = request.getfixturevalue(validators)
    path = setup.path("f.bin")
    first, last = CHUNK - 10, 3 * CHUNK + 20
    for _ in range(2):
        status, headers, body = setup.get(path, [("Range", f"bytes={first}-{last}")])
        assert status == 206
        assert headers["Content-Range"] == f"bytes {first}-{last}/{LENGTH}"
        assert body == setup.data[first:last + 1]
    # Varnish and nginx fetch the whole file for the first range and cut the rest
    # from their copy; Squid passes each range on and keeps no part.
    expected = [("GET", path, 206)] * 2 if setup.cache.name == "squid" else [("GET", path, 200)]
    assert setup.upstream.requests() == expected
    # If-Range with the tag that went out: Varnish and nginx take a value without
    # quotes for a date, so the bare tag gets them the whole file; Squid passes it on.
    status, _, body = setup.get(path, [("Range", "bytes=-100"), ("If-Range", setup.tag)])
    if setup.standard or setup.cache.name == "squid":
        assert (status, body) == (206, setup.data[-100:])
    else:
        assert (status, body) == (200, setup.data)
    if setup.standard:
        status, _, body = setup.get(path, [("Range", "bytes=-100"), ("If-Range", LAST_MODIFIED)])
        assert (status, body) == (206, setup.data[-100:])
    expected = [("GET", path, 206)] * (2 if setup.standard else 1) if setup.cache.name == "squid" else []
    assert setup.upstream.requests() == expected


def test_head_through_the_cache(standard):
    """Varnish and nginx send a GET for a HEAD (and keep the copy); Squid passes the
    HEAD on, which vandrel refuses."""
    path = standard.path("f.bin")
    status, headers, body = standard.get(path, method="HEAD")
    if standard.cache.name == "squid":
        assert status == 405
        assert standard.upstream.requests() == [("HEAD", path, 405)]
        return
    assert (status, body) == (200, b"")
    assert headers["ETag"] == standard.tag
    assert standard.upstream.requests() == [("GET", path, 200)]
    assert_whole(standard.get(path), standard)
    assert standard.upstream.requests() == []


@pytest.mark.parametrize("default_sizes, upstream_gets", [(True, 2), (False, 1)],
                         ids=["Squid's default limits", "the limits raised"])
def test_squid_keeps_a_file_over_4_mb_only_with_its_limits_raised(ferret, fresh_db, start_vandrel, tmp_path,
                                                                    default_sizes, upstream_gets):
    data = content(5 * 1024 * 1024)
    file_id = insert_file(fresh_db, {"length": len(data), "chunkSize": 255 * 1024,
                                     "md5": hashlib.md5(data).hexdigest(), "uploadDate": UPLOADED},
                          split(data, 255 * 1024))
    log = str(tmp_path / "access.log")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "30s", "-accesslog", log,
                           "-validators", "standard")
    cache = CACHES["squid"](str(tmp_path), server.port, default_sizes=default_sizes).start()
    try:
        setup = Setup(cache, Upstream(server, log), file_id, data, True)
        path = setup.path("large.bin")
        for _ in range(2):
            assert_whole(setup.get(path), setup)
        assert setup.upstream.requests() == [("GET", path, 200)] * upstream_gets
    finally:
        cache.stop()


# ---- with the default validators: what each cache does with the bare tag -------------

def test_bare_a_file_is_cached_with_one_upstream_get(bare):
    path = bare.path("f.bin")
    for _ in range(3):
        assert_whole(bare.get(path), bare)
    assert bare.upstream.requests() == [("GET", path, 200)]


@pytest.mark.parametrize("cache_name", ["varnish", "nginx"])
def test_bare_a_stale_copy_is_revalidated_with_the_stored_tag(bare):
    path = bare.path("f.bin", stale=True)
    assert_whole(bare.get(path), bare)
    for answer in revalidated(bare, path):
        assert_whole(answer, bare)
    assert bare.upstream.requests() == [("GET", path, 200), ("GET", path, 304)]


@pytest.mark.parametrize("cache_name", ["squid"])
def test_bare_a_reload_through_squid_costs_the_whole_file(bare):
    path = bare.path("f.bin")
    assert_whole(bare.get(path), bare)
    assert_whole(bare.get(path, [("Cache-Control", "max-age=0")]), bare)
    assert bare.upstream.requests() == [("GET", path, 200), ("GET", path, 200)]


def test_bare_a_clients_tag_through_the_cache(bare):
    """Varnish and nginx compare tags as exact strings: the bare tag gets a 304, the
    quoted one the whole file. Squid answers neither with a 304."""
    path = bare.path("f.bin")
    assert_whole(bare.get(path), bare)
    status, _, _ = bare.get(path, [("If-None-Match", bare.bare_tag)])
    assert status == (200 if bare.cache.name == "squid" else 304)
    assert_whole(bare.get(path, [("If-None-Match", f'"{bare.bare_tag}"')]), bare)
    assert bare.upstream.requests() == [("GET", path, 200)]
