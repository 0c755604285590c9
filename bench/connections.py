"""The connection scenarios of the benchmarks: thousands of connections that ask a
server for nothing but to be kept open, on vandrel and nginx in turn.

  idle       CONNECTIONS keep-alive connections arriving evenly over ARRIVE_SECONDS:
             half of them ask for /ping once and then send nothing more, half never
             send a byte.
  slowloris  CONNECTIONS connections arriving the same way, each sending a request
             head one byte every BYTE_EVERY_SECONDS and never finishing it.

Each connection then waits for the server to close it, up to HOLD_SECONDS after its
last activity: its ping's answer, or its connect (a slowloris's head counts from its
first byte, sent at once). vandrel's read timeout of 60 s bounds a request's head
and the idle wait between requests; nginx runs with the same limits (bench.py's
configuration: client_header_timeout and keepalive_timeout of 60 s). So every
connection should be closed by the server about 60 s after its last activity, and
the tool closes (with a reset) those still open at its limit.

The load is bench/viewers in -mode idle or -mode slowloris. A prober of its own, the
same tool in -mode ping, asks for /ping PROBE_RATE times a second on a keep-alive
connection from PROBE_LEAD_SECONDS before the first connection until the load has
ended. The server's process(es) are sampled as in the viewers scenario (threads and
RSS every half second; the load is stopped if the machine runs short of memory), and
its CPU is counted over the run.

Figures per system: connections opened and the most open at once, threads at the
peak, RSS above its size before the load per connection open at the peak, CPU, the
prober's p50/p99, and per group of connections how many the server closed and how
long after their last activity, how many were still open at the tool's limit.

Run each scenario in a run of its own to compare servers or runs: after another load
on the same servers, both find memory that load had touched and reuse it (nginx its
connection structures, vandrel the heap and thread stacks glibc kept), which hides
part of what a connection costs.

BENCH_CONNECTIONS changes the number (15,000) for a shorter run while developing.
"""
import json
import os
import signal
import subprocess
import time

import viewers

CONNECTIONS = int(os.environ.get("BENCH_CONNECTIONS", "15000"))
ARRIVE_SECONDS = 20
# Past the servers' 60 s, so that a server whose limit does not close a connection
# shows as one that kept it.
HOLD_SECONDS = 90
BYTE_EVERY_SECONDS = 10
# Every other idle connection asks for one ping first.
PING_FIRST_SHARE = 0.5
PROBE_RATE = 10
PROBE_LEAD_SECONDS = 3
# RSS "after" is read this long after the last connection has ended.
AFTER_SECONDS = 10
MODES = ("idle", "slowloris")
SYSTEMS = ("vandrel", "nginx")

MiB = 1024 * 1024
KiB = 1024
# vandrel's targets with the idle connections: its CPU for the run at most this
# many times nginx's, and what each open connection may add to its RSS. The
# slowloris has none of these. In both, the read timeout (60 s) must close each
# connection: not before it (less a second for when the tool's clock starts), and
# at most a few seconds after.
IDLE_CPU_OVER_NGINX = 1.3
PER_CONNECTION = 1 * KiB
READ_TIMEOUT_SECONDS = 60
CLOSE_EARLIEST = READ_TIMEOUT_SECONDS - 1
CLOSE_LATEST = READ_TIMEOUT_SECONDS + 5
GROUP_TEXT = {"after-ping": "after a ping", "silent": "silent", "slowloris": "slowloris"}


def seconds_needed():
    """About how long one mode takes on one server."""
    return PROBE_LEAD_SECONDS + ARRIVE_SECONDS + HOLD_SECONDS + AFTER_SECONDS + 15


def tool_argv(tool, mode, port):
    argv = [tool, "-mode", mode, "-addr", f"127.0.0.1:{port}", "-conns", str(CONNECTIONS),
            "-arrive", f"{ARRIVE_SECONDS}s", "-hold", f"{HOLD_SECONDS}s"]
    if mode == "idle":
        argv += ["-ping-first", str(PING_FIRST_SHARE)]
    else:
        argv += ["-byte-every", f"{BYTE_EVERY_SECONDS}s"]
    return argv


def last_json(proc, what):
    out = proc.stdout.read().decode()
    if proc.returncode != 0 or not out.strip():
        raise RuntimeError(f"bench/viewers {what} failed (exit {proc.returncode})")
    return json.loads(out.strip().splitlines()[-1])


def measure(mode, system, server, tool, world, log, cpu_of):
    """The figures of one server under one mode's connections. `server` has .port
    and .pids; `log` receives the tools' progress lines; `cpu_of(pids)` gives the
    processor seconds the processes have used so far."""
    rss = lambda: sum(viewers.status_field(pid, "VmRSS") for pid in server.pids) * KiB  # noqa: E731
    idle = rss()
    cpu_before = cpu_of(server.pids)
    probe = subprocess.Popen([tool, "-mode", "ping", "-addr", f"127.0.0.1:{server.port}", "-ping-rate",
                              str(PROBE_RATE), "-hold", "0"], stdout=subprocess.PIPE, stderr=log)
    load = None
    sampler = None
    try:
        time.sleep(PROBE_LEAD_SECONDS)
        load = subprocess.Popen(tool_argv(tool, mode, server.port), stdout=subprocess.PIPE, stderr=log)
        sampler = viewers.Sampler(server.pids, world.proc.pid, lambda: load.send_signal(signal.SIGTERM))
        _, status, usage = os.wait4(load.pid, 0)
        load.returncode = os.waitstatus_to_exitcode(status)
        figures = last_json(load, f"-mode {mode}")
        cpu = cpu_of(server.pids) - cpu_before
        time.sleep(AFTER_SECONDS)
        after = rss()
        probe.send_signal(signal.SIGTERM)
        probe.wait(timeout=30)
        pings = last_json(probe, "-mode ping")
    finally:
        if sampler:
            sampler.stop()
        for proc in (load, probe):
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
    return {
        "mode": mode, "connections": CONNECTIONS, "opened": figures["opened"],
        "peak_open": figures["peak_open"], "failures": figures["failures"], "answers": figures["answers"],
        "groups": figures["groups"], "aborted_for_memory": sampler.low_memory,
        "least_available_mib": sampler.least_available // MiB, "idle_mib": idle / MiB,
        "peak_mib": sampler.peak_rss / MiB, "after_mib": after / MiB, "peak_threads": sampler.peak_threads,
        "server_cpu_s": cpu, "ping": pings["ping"], "ping_windows": pings["windows"],
        "tool_cpu_s": usage.ru_utime + usage.ru_stime, "seconds": figures["seconds"],
        "rss_samples": sampler.samples,
    }


def per_connection_kib(f):
    return (f["peak_mib"] - f["idle_mib"]) * MiB / max(f["peak_open"], 1) / KiB


def closed_in_time(f):
    """Whether the server closed every connection within the read timeout's window."""
    groups = f["groups"].values()
    return (sum(g["closed_by_server"] for g in groups) == f["connections"]
            and all(g["closed_after"]["min_s"] >= CLOSE_EARLIEST and g["closed_after"]["max_s"] <= CLOSE_LATEST
                    for g in groups if g["closed_by_server"]))


def targets(mode, f, nginx):
    """vandrel's targets: (label, met) pairs, met None without nginx's figure."""
    closed = sum(g["closed_by_server"] for g in f["groups"].values())
    timeouts = [(f"every connection closed by the server {CLOSE_EARLIEST}–{CLOSE_LATEST} s after its last activity "
                 f"({closed:,} of {f['connections']:,} closed by it)", closed_in_time(f))]
    if mode != "idle":
        return timeouts
    cpu = (f"CPU for the run ≤ {IDLE_CPU_OVER_NGINX:g}× nginx's (no nginx run)", None)
    if nginx:
        cpu = (f"CPU for the run ≤ {IDLE_CPU_OVER_NGINX:g}× nginx's ({f['server_cpu_s']:.1f} s against "
               f"{nginx['server_cpu_s']:.1f} s)", f["server_cpu_s"] <= IDLE_CPU_OVER_NGINX * nginx["server_cpu_s"])
    return [
        cpu,
        (f"RSS above idle ≤ {PER_CONNECTION // KiB} KiB per connection ({per_connection_kib(f):,.1f} KiB)",
         per_connection_kib(f) <= PER_CONNECTION / KiB),
    ] + timeouts


def pinged(f):
    """The pings of a connection scenario, the load's own and the prober's, in the
    shape that viewers.bodies reads."""
    return {"failures": {"wrong": f["failures"].get("wrong", 0)}, "ping": f["ping"]}


def worst_window(f):
    """The prober's slowest span of its window's length: (its p99, when it began)."""
    spans = [w for w in f["ping_windows"] if w["answered"] + w["failed"]]
    worst = max(spans, key=lambda w: w["p99_ms"], default=None)
    return (worst["p99_ms"], worst["from_s"]) if worst else (-1, 0)


def closes_text(f):
    cells = []
    for name, g in sorted(f["groups"].items()):
        a = g["closed_after"]
        when = (f" after {a['min_s']:.1f} / {a['p50_s']:.1f} / {a['max_s']:.1f} s" if g["closed_by_server"] else "")
        cells.append(f"{GROUP_TEXT.get(name, name)}: {g['closed_by_server']:,} of {g['connections']:,}{when}")
    return "; ".join(cells)


def render(mode, found):
    what = {"idle": f"{CONNECTIONS:,} keep-alive connections, half of them after one /ping, half never sending a "
                    "byte",
            "slowloris": f"{CONNECTIONS:,} connections each sending a request head one byte every "
                         f"{BYTE_EVERY_SECONDS} s"}[mode]
    activity = {"idle": "its ping's answer or its connect", "slowloris": "its connect: the head's first byte"}[mode]
    lines = ["", f"{mode.capitalize()}: {what}, arriving evenly over {ARRIVE_SECONDS} s (bench/viewers -mode {mode}); "
             f"each waits up to {HOLD_SECONDS} s after its last activity ({activity}) for the "
             f"server to close it. A prober of its own asks for /ping {PROBE_RATE} times a second on a keep-alive "
             "connection throughout. Threads: the most seen in any sample (every 0.5 s); RSS above idle: the peak "
             "over the run less the size just before it (nginx: master and workers summed), per connection open at "
             f"the peak; RSS after: {AFTER_SECONDS} s after the last connection ended. Closed by the server: "
             "count, and seconds from the last activity to the close (min / p50 / max); the others were still open "
             f"at {HOLD_SECONDS} s. Both servers' limit is 60 s. Worst p99: the prober's slowest 10 s (its p99, and "
             f"when it began from the prober's start, {PROBE_LEAD_SECONDS} s before the first connection).", "",
             "| system | opened / most open at once | failures | peak threads | idle RSS MiB | peak RSS above idle MiB "
             "| per connection KiB | RSS after MiB | server CPU s | ping p50 / p99 / max ms | worst p99 ms (at s) | "
             "ping failures | closed by the server | answers sent | ping bodies wrong / cut (whole) |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---|---|---:|"]
    for system, f in found.items():
        failures = viewers.failures_text(f["failures"])
        if f["aborted_for_memory"]:
            failures += f" (load stopped: machine memory low, {f['least_available_mib']:,} MiB available)"
        p = f["ping"]
        answers = ", ".join(f"{status} {n:,}" for status, n in sorted(f["answers"].items())) or "none"
        worst, at = worst_window(f)
        lines.append(
            f"| {system} | {f['opened']:,} / {f['peak_open']:,} | {failures} | {f['peak_threads']:,} | "
            f"{f['idle_mib']:.1f} | {f['peak_mib'] - f['idle_mib']:,.1f} | {per_connection_kib(f):,.1f} | "
            f"{f['after_mib']:,.1f} | {f['server_cpu_s']:.1f} | {viewers.fmt_ms(p['p50_ms'])} / "
            f"{viewers.fmt_ms(p['p99_ms'])} / {viewers.fmt_ms(p['max_ms'])} | {viewers.fmt_ms(worst)} ({at:g}) | "
            f"{p['failed']} | {closes_text(f)} | "
            f"{answers} | {viewers.bodies_cell(pinged(f))} |")
    goals = targets(mode, found["vandrel"], found.get("nginx")) if "vandrel" in found else []
    if goals:
        lines += ["", "| vandrel target | result |", "|---|---|"]
        lines += [f"| {label} | {viewers.verdict(met)} |" for label, met in goals]
    return lines
