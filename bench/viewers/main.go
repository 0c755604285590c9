// viewers: the load of the benchmarks' connection scenarios, one process for
// every client of a mode (bench/viewers.py and bench/connections.py run it and
// read its figures). Modes (-mode):
//
// view (the default; view.go): N viewers fetch one file, arriving evenly over
// -arrive seconds. Each reads the body at -rate bytes per second (in reads of at
// most -piece bytes, no more than one piece ahead of the rate since its first
// byte) for -read seconds after it, then closes with a reset (SO_LINGER 0), so
// that no socket of the load is left in TIME_WAIT. Beside them, for as long as
// any viewer is due or reading, /ping is asked -ping-rate times a second and a
// small file from -small -small-rate times a second, each on keep-alive
// connections of their own, with latencies recorded.
//
// A viewer is served when it got status 200 with the file's length, its first
// byte within -first-byte, and read at least 90 % of what its rate allowed over
// its window with no error and no end of the body before it chose to stop (unless
// it had the whole file). Everything else counts as a failure of one kind:
// connect, no-answer, status, length, cut (the body ended early), reset, read
// (another read error), slow (the bytes did not keep up), aborted (SIGTERM).
//
// idle and slowloris (hold.go): -conns connections arriving evenly over -arrive
// that ask for nothing after one ping or nothing at all, or send a request head
// a byte every -byte-every; each waits for the server to close it, until -hold.
//
// ping (probe.go): pings alone, -ping-rate a second, until stopped or -hold.
//
// Every body is compared with the stored bytes (-www, -ping-body) as it
// arrives: a differing byte is a failure "wrong", and a body that ends early is
// "cut"; "wrong" and "cut" are also counted for the side requests.
//
// Output: one line of JSON on standard output; progress lines on standard error.
package main

import (
	"context"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"os/signal"
	"syscall"
	"time"
)

// Descriptors the tool needs beside its connections: the side requests'
// connections, the poller, standard streams and the list of small files.
const spareDescriptors = 64

type options struct {
	mode       string
	addr       string
	path       string
	size       int64
	viewers    int
	arrive     time.Duration
	read       time.Duration
	rate       float64
	piece      int
	rcvbuf     int
	firstByte  time.Duration
	pingPath   string
	pingRate   float64
	smallList  string
	smallRate  float64
	progressIn time.Duration
	conns      int
	hold       time.Duration
	byteEvery  time.Duration
	pingFirst  float64
	www        string
	pingBody   string
}

// raiseOpenFiles raises the soft limit on open files to the hard one and checks
// that `needed` descriptors fit under it.
func raiseOpenFiles(needed int) error {
	var limit syscall.Rlimit
	if err := syscall.Getrlimit(syscall.RLIMIT_NOFILE, &limit); err != nil {
		return err
	}
	limit.Cur = limit.Max
	if err := syscall.Setrlimit(syscall.RLIMIT_NOFILE, &limit); err != nil {
		return err
	}
	if uint64(needed+spareDescriptors) > limit.Cur {
		return fmt.Errorf("%d connections need %d open files, the limit is %d", needed, needed+spareDescriptors,
			limit.Cur)
	}
	return nil
}

func usable(o *options) bool {
	switch o.mode {
	case "view":
		return o.path != "" && o.viewers >= 1 && o.rate > 0 && o.piece >= 1
	case "idle":
		return o.conns >= 1 && o.hold > 0 && o.pingFirst >= 0 && o.pingFirst <= 1
	case "slowloris":
		return o.conns >= 1 && o.hold > 0 && o.byteEvery > 0
	case "ping":
		return o.pingRate > 0
	}
	return false
}

func main() {
	var o options
	flag.StringVar(&o.mode, "mode", "view", "view, idle, slowloris or ping")
	flag.StringVar(&o.addr, "addr", "", "server host:port")
	flag.StringVar(&o.path, "path", "", "the file's path (view)")
	flag.Int64Var(&o.size, "size", 0, "the file's length (0: not checked)")
	flag.IntVar(&o.viewers, "viewers", 10000, "how many viewers")
	flag.DurationVar(&o.arrive, "arrive", 60*time.Second, "viewers or connections arrive evenly over this time")
	flag.DurationVar(&o.read, "read", 60*time.Second, "each viewer reads this long after its first byte")
	flag.Float64Var(&o.rate, "rate", 16*1024, "each viewer's rate, bytes per second")
	flag.IntVar(&o.piece, "piece", 16*1024, "bytes per read at most")
	flag.IntVar(&o.rcvbuf, "rcvbuf", 32*1024, "each viewer's SO_RCVBUF (0: the kernel's own)")
	flag.DurationVar(&o.firstByte, "first-byte", 30*time.Second, "the longest wait for the response head")
	flag.StringVar(&o.pingPath, "ping-path", "/ping", "the ping's path")
	flag.Float64Var(&o.pingRate, "ping-rate", 5, "pings per second")
	flag.StringVar(&o.smallList, "small", "", "file of small files' paths, one a line")
	flag.Float64Var(&o.smallRate, "small-rate", 2, "small-file requests per second")
	flag.DurationVar(&o.progressIn, "progress", 10*time.Second, "progress line interval")
	flag.IntVar(&o.conns, "conns", 15000, "how many connections (idle, slowloris)")
	flag.DurationVar(&o.hold, "hold", 90*time.Second,
		"idle, slowloris: the longest wait for the server's close after a connection's last activity; ping: how long to ask (0: until stopped)")
	flag.DurationVar(&o.byteEvery, "byte-every", 10*time.Second, "slowloris: one byte of the head this often")
	flag.Float64Var(&o.pingFirst, "ping-first", 0.5, "idle: the share of connections that ask for one ping first")
	flag.StringVar(&o.www, "www", "", "folder holding each path's stored bytes, to compare every body with (none: lengths only)")
	flag.StringVar(&o.pingBody, "ping-body", "ack", "the ping's answer")
	flag.Parse()
	if o.addr == "" || !usable(&o) {
		flag.Usage()
		os.Exit(2)
	}
	needed := 0
	switch o.mode {
	case "view":
		needed = o.viewers
	case "idle", "slowloris":
		needed = o.conns
	}
	if err := raiseOpenFiles(needed); err != nil {
		fmt.Fprintln(os.Stderr, "viewers:", err)
		os.Exit(2)
	}
	ctx, cancel := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer cancel()
	var found map[string]any
	switch o.mode {
	case "view":
		found = runViewers(ctx, &o)
	case "idle", "slowloris":
		found = runHold(ctx, &o)
	case "ping":
		found = runProbe(ctx, &o)
	}
	out, _ := json.Marshal(found)
	fmt.Println(string(out))
}
