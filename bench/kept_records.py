"""vandrel with kept records on ("vandrel+kept"): `-keeprecords 1h`, beside vandrel.

It serves the small files' database in the scenarios measured by wrk (4 KiB files
and 304s, the same load tool as nginx's) and /ping, with its files hot: the
scenario's warm-up (wrk for a few seconds over the same list) has asked for nearly
every one, so that a kept record and the chunk cache answer the requests after it. Its metrics page counts the database commands
that it sends (vandrel_db_commands_total); those of a round, less the pings', over
its requests are the commands per request, and over the files of the list the
commands per file, at most one within the kept duration.

Targets: the 4 KiB files and the 304s at least RATE_TARGET of nginx's rate; at most
one database command per file within a round (far shorter than the kept duration);
/ping the same as vandrel's (the median of the rounds' ratios of the two rates within
PING_NOISE of 1, the rounds' noise on a shared machine): kept records spare a ping
nothing. Its metrics page costs a ping no more than that noise.

Before the option is in the binary (`-help` does not list it), the system is left
out of the run and the table says so.
"""
import http.client
import statistics
import subprocess

SYSTEM = "vandrel+kept"
DURATION = "1h"
# The kinds of the scenarios open to every system that it takes part in; the
# scenarios by wrk name it among their systems.
KINDS = ("ping",)
RATE_TARGET = 0.35
PING_NOISE = 0.10


def available(binary):
    """Whether `binary` knows -keeprecords: its usage listing names it."""
    done = subprocess.run([binary, "-help"], capture_output=True, text=True, timeout=30)
    return "-keeprecords" in done.stdout + done.stderr


def options(metrics_port):
    return ["-keeprecords", DURATION, "-metrics", f"127.0.0.1:{metrics_port}"]


def metrics(port):
    """The metrics page's samples: {"name{labels}": value}."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("GET", "/metrics")
    text = connection.getresponse().read().decode()
    connection.close()
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            found[name] = float(value)
    return found


def commands(port):
    """Database commands sent so far, those of /ping left out: a ping asks the database
    by its nature, kept records or not."""
    return sum(value for name, value in metrics(port).items()
               if name.startswith("vandrel_db_commands_total{") and 'command="ping"' not in name)


def render(results, files, fmt):
    """The rows of vandrel+kept: its rate beside nginx's and vandrel's, its commands,
    and the targets; `files`: how many files the lists of its scenarios ask for."""
    rows = []
    for scenario, (by_system, _, _) in results:
        k = by_system.get(SYSTEM)
        if not k:
            continue
        v, n = by_system.get("vandrel"), by_system.get("nginx")
        # The sample's requests (bench/body_sample.py) reach the same server beside wrk's.
        asked = k["responses"] + k["sampled"]
        per_request = k["db_commands"] / asked if asked else float("nan")
        most = max(r["db_commands"] for r in k["rounds"])
        targets = []
        if scenario.kind == "ping":
            if v:
                # The systems take turns within each round: the median of the rounds' own
                # ratios holds still where the rates of a shared machine drift between rounds.
                paired = statistics.median(a["rate"] / b["rate"] for a, b in zip(k["rounds"], v["rounds"]))
                met = paired >= 1 - PING_NOISE
                targets.append(f"rate within {PING_NOISE:.0%} of vandrel's (median of the rounds' ratios "
                               f"{paired:.2f}): {'met' if met else 'MISSED'}")
        else:
            if n:
                met = k["rate"] >= RATE_TARGET * n["rate"]
                targets.append(f"≥ {RATE_TARGET:g}× nginx: {'met' if met else 'MISSED'}")
            targets.append(f"≤ 1 command per file ({files:,} files) in a round: "
                           f"{'met' if most <= files else 'MISSED'}")
        rows.append(f"| {scenario.label} | {fmt(k['rate'])} | {fmt(v['rate']) if v else '-'} | "
                    f"{fmt(n['rate']) if n else '-'} | {fmt(k['rate'] / n['rate'], 3) if n else '-'} | "
                    f"{fmt(k['rate'] / v['rate'], 2) if v else '-'} | {per_request:.4f} | {most:,.0f} | "
                    f"{'; '.join(targets)} |")
    if not rows:
        return []
    return ["", f"Kept records: vandrel with `-keeprecords {DURATION}` ({SYSTEM}), its files hot (the warm-up by wrk "
            "asked for nearly every one); medians of the rounds. Commands: vandrel_db_commands_total on its metrics page over a round, "
            "the pings' left out; the most in any round beside the files its list asks for.", "",
            f"| scenario | {SYSTEM} rate | vandrel rate | nginx rate | {SYSTEM} / nginx | {SYSTEM} / vandrel | "
            "db commands per request | most commands in a round | targets |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---|", *rows]


def unavailable_note(binary):
    return ["", f"{SYSTEM}: not run, {binary} does not know -keeprecords."]
