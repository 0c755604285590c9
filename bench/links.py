"""The signed-links scenario of the benchmarks ("links"): what checking links costs.

On the small files' database it runs vandrel as the other scenarios do and beside it a
second vandrel with -linkkeys, both with their metrics page, and measures vandrel's CPU per
request under wrk (CONNECTIONS connections for SECONDS each), in ROUNDS rounds that
take turns, their median:

  small files      4 KiB deliveries by plain paths, on the plain server
  small, signed    the same deliveries by signed links, on the server with links: the
                   link check's cost is the ratio of the two, at most 3 % more
  refused links    links with a wrong signature (403), on the server with links
  favicon 404s     the same links with favicon.ico for the file's name (404, before
                   any link check), on the same server: neither does any database
                   work, and the request lines are as long, so REFUSED refusals may
                   cost at most as much as REFUSED favicon 404s

and, over the refused links, the database commands that the server counts on its
metrics page and the database's CPU (FerretDB's and PostgreSQL's): both must be
nothing. The two ratios are the medians of the rounds' own ratios, each of two loads
run one after the other. Beside them, bench/link_check_cost.cc times the check alone,
since a difference of 3 % is within the noise of a shared machine's rounds.
"""
import base64
import hashlib
import hmac
import http.client
import json
import random
import subprocess
import statistics
import time

from local_ports import free_port  # scripts/local_ports.py, on bench.py's path

KEY = bytes(range(100, 132))
KEY_NAME = "bench"
REFUSED = 10_000
CONNECTIONS = 16
SECONDS = 5
ROUNDS = 7
# The link check may cost a small file's delivery at most this much more CPU.
CHECK_BUDGET = 0.03


def signed(file, expiry):
    message = f"{file.id}\n{expiry}\n{KEY_NAME}".encode()
    s = base64.urlsafe_b64encode(hmac.new(KEY, message, hashlib.sha256).digest()).rstrip(b"=").decode()
    return f"{file.path}?e={expiry}&k={KEY_NAME}&s={s}"


def forged(file, expiry, rng):
    good = signed(file, expiry)
    return good[:-8] + "".join(rng.choice("ABCDEFGHabcdefgh") for _ in range(8))


def commands_sent(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith("vandrel_db_commands_total{"))


def write_list(path, requests):
    path.write_text("".join(request + "\n" for request in requests))
    return str(path)


def run(args, world, root, database, tools, log):
    """Returns the figures of the scenario. `tools`: (Server, vandrel_argv, cpu_seconds,
    run_wrk, wait_until_idle) of bench.py."""
    Server, vandrel_argv, cpu_seconds, run_wrk, wait_until_idle = tools
    keys = root / "link-keys"
    keys.write_text(f"{KEY_NAME} {base64.b64encode(KEY).decode()}\n")
    keys.chmod(0o600)
    plain_port, linked_port, metrics_port = free_port(), free_port(), free_port()
    plain = Server("vandrel", vandrel_argv(args, world, database, plain_port) +
                   ["-metrics", f"127.0.0.1:{free_port()}"], plain_port, root / "vandrel-links-plain.log")
    linked = Server("vandrel+links", vandrel_argv(args, world, database, linked_port) +
                    ["-linkkeys", str(keys), "-metrics", f"127.0.0.1:{metrics_port}"], linked_port,
                    root / "vandrel-links.log")
    rng = random.Random(7)
    expiry = int(time.time()) + 3600
    small = [f for f in world.small]
    refused = [forged(f, expiry, rng) for f in small]
    loads = {
        "small files": (plain, write_list(root / "links-plain.txt", [f.path for f in small])),
        "small, signed": (linked, write_list(root / "links-signed.txt", [signed(f, expiry) for f in small])),
        "refused links": (linked, write_list(root / "links-forged.txt", refused)),
        "favicon 404s": (linked, write_list(root / "links-favicon.txt", [
            link.replace(f.name, "favicon.ico", 1) for f, link in zip(small, refused)])),
    }
    expected = {"small files": 200, "small, signed": 200, "refused links": 403, "favicon 404s": 404}
    for name, (server, _) in loads.items():
        path = open(loads[name][1]).readline().strip()
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        conn.request("GET", path)
        status = conn.getresponse().status
        conn.close()
        if status != expected[name]:
            raise RuntimeError(f"links: {name}: {path} answered {status}, not {expected[name]}")
    per_request = {name: [] for name in loads}
    db_during_refusals = []
    try:
        for server, requests in loads.values():
            run_wrk(server.port, requests, CONNECTIONS, 1, 10)  # warm-up: connections, cache
        for number in range(ROUNDS):
            for name, (server, requests) in loads.items():
                wait_until_idle(world)
                commands, db_before = commands_sent(metrics_port), world.db_cpu()
                before = cpu_seconds(server.pids)
                result = run_wrk(server.port, requests, CONNECTIONS, SECONDS, 10)
                spent = cpu_seconds(server.pids) - before
                if name == "refused links":
                    db_during_refusals.append({"commands": commands_sent(metrics_port) - commands,
                                               "db_cpu_s": world.db_cpu() - db_before,
                                               "requests": result["responses"]})
                answered = result["responses"]
                if result["errors"] and expected[name] == 200:
                    raise RuntimeError(f"links: {name}: {result['errors']} errors")
                per_request[name].append(spent / answered * 1e6)
                log(f"links | {name} | round {number + 1}: {spent:.2f} CPU s for {answered} requests, "
                    f"{per_request[name][-1]:.1f} µs each")
    finally:
        plain.close()
        linked.close()
    medians = {name: statistics.median(values) for name, values in per_request.items()}

    def paired(a, b):
        return statistics.median(x / y for x, y in zip(per_request[a], per_request[b]))

    alone = None
    if args.link_check_cost:
        done = subprocess.run([args.link_check_cost], capture_output=True, text=True, timeout=120, check=True)
        alone = json.loads(done.stdout)
    return {"cpu_us": medians, "rounds": per_request, "db_during_refusals": db_during_refusals,
            "check_cost": paired("small, signed", "small files") - 1,
            "refusal_ratio": paired("refused links", "favicon 404s"), "check_alone": alone}


def render(found):
    cpu = found["cpu_us"]
    db = found["db_during_refusals"]
    lines = ["", f"Signed links: vandrel's CPU per request, median of {ROUNDS} rounds of wrk for {SECONDS} s on "
             f"{CONNECTIONS} connections", "",
             "| Requests | CPU µs each | rounds |", "|---|---|---|"]
    lines += [f"| {name} | {value:.1f} | {', '.join(f'{r:.1f}' for r in found['rounds'][name])} |"
              for name, value in cpu.items()]
    lines += ["",
              f"The link check costs a small file {found['check_cost'] * 100:+.1f} % of its CPU (target: at most "
              f"+{CHECK_BUDGET * 100:.0f} %); {REFUSED:,} refused links cost {found['refusal_ratio']:.2f}× the CPU "
              f"of as many favicon.ico 404s (target: at most 1×), with "
              f"{max(d['commands'] for d in db):.0f} database commands and at most "
              f"{max(d['db_cpu_s'] for d in db):.3f} s of the database's CPU in any round of "
              f"{min(d['requests'] for d in db):,} or more refusals."]
    alone = found.get("check_alone")
    if alone:
        lines += ["", f"The check alone (bench/link_check_cost.cc, {alone['checks']:,} checks on one thread): "
                  f"{alone['accepted_us']:.2f} µs for a good link, {alone['refused_us']:.2f} µs for a wrong "
                  f"signature: {alone['accepted_us'] / cpu['small files'] * 100:.1f} % of a small file's CPU, "
                  f"{alone['refused_us'] / cpu['favicon 404s'] * 100:.1f} % of a favicon 404's."]
    return lines
