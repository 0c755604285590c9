// viewers: the load of the benchmarks' viewers scenario, one process for every
// client (bench/viewers.py runs it and reads its figures).
//
// N viewers fetch one file, arriving evenly over -arrive seconds. Each reads the
// body at -rate bytes per second (in reads of at most -piece bytes, no more than
// one piece ahead of the rate since its first byte) for -read seconds after it,
// then closes with a reset (SO_LINGER 0), so that no socket of the load is left in
// TIME_WAIT. Beside them, for as long as any viewer is due or reading, /ping is
// asked -ping-rate times a second and a small file from -small -small-rate times a
// second, each on keep-alive connections of their own, with latencies recorded.
//
// A viewer is served when it got status 200 with the file's length, its first
// byte within -first-byte, and read at least 90 % of what its rate allowed over
// its window with no error and no end of the body before it chose to stop (unless
// it had the whole file). Everything else counts as a failure of one kind:
// connect, no-answer, status, length, cut (the body ended early), reset, read
// (another read error), slow (the bytes did not keep up), aborted (SIGTERM).
//
// Output: one line of JSON on standard output; progress lines on standard error.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"os/signal"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

// A viewer has read at its pace when it read at least this share of what its
// rate allowed over its window.
const paceShare = 0.9

// How long a ping or a small-file request may take before it counts as failed.
const requestTimeout = 10 * time.Second

type options struct {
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
}

type viewerResult struct {
	failure   string // "" when served
	bytes     int64
	firstByte time.Duration
	longest   time.Duration // longest single read that waited for bytes
}

type requestLog struct {
	mu        sync.Mutex
	latencies []float64 // milliseconds, answered with 200
	failures  map[string]int
}

func newRequestLog() *requestLog { return &requestLog{failures: map[string]int{}} }

func (l *requestLog) add(latency time.Duration, failure string) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if failure != "" {
		l.failures[failure]++
		return
	}
	l.latencies = append(l.latencies, float64(latency.Microseconds())/1000)
}

func percentile(sorted []float64, fraction float64) float64 {
	if len(sorted) == 0 {
		return -1
	}
	rank := int(fraction*float64(len(sorted)-1) + 0.5)
	return sorted[rank]
}

// summary gives p50, p99 and max; a failed request counts as slower than any
// answered one, so that failures cannot improve the percentiles.
func (l *requestLog) summary() map[string]any {
	l.mu.Lock()
	defer l.mu.Unlock()
	failed := 0
	for _, n := range l.failures {
		failed += n
	}
	all := append([]float64(nil), l.latencies...)
	sort.Float64s(all)
	slowest := 1e12
	for i := 0; i < failed; i++ {
		all = append(all, slowest)
	}
	max := -1.0
	if len(l.latencies) > 0 {
		max = all[len(l.latencies)-1]
	}
	return map[string]any{"answered": len(l.latencies), "failures": l.failures, "failed": failed,
		"p50_ms": percentile(all, 0.50), "p99_ms": percentile(all, 0.99), "max_ms": max}
}

// classify names a read or dial error.
func classify(err error) string {
	switch {
	case errors.Is(err, syscall.ECONNRESET), errors.Is(err, syscall.EPIPE):
		return "reset"
	case errors.Is(err, io.EOF), errors.Is(err, io.ErrUnexpectedEOF):
		return "cut"
	}
	var netErr net.Error
	if errors.As(err, &netErr) && netErr.Timeout() {
		return "timeout"
	}
	return "read"
}

func watch(ctx context.Context, o *options, number int) viewerResult {
	var r viewerResult
	dialer := net.Dialer{Timeout: 10 * time.Second}
	conn, err := dialer.DialContext(ctx, "tcp", o.addr)
	if err != nil {
		r.failure = "connect"
		return r
	}
	tcp := conn.(*net.TCPConn)
	defer func() {
		// A reset rather than a FIN: no TIME_WAIT left behind on either side.
		_ = tcp.SetLinger(0)
		_ = tcp.Close()
	}()
	if o.rcvbuf > 0 {
		_ = tcp.SetReadBuffer(o.rcvbuf)
	}
	stop := context.AfterFunc(ctx, func() { _ = tcp.SetReadDeadline(time.Unix(1, 0)) })
	defer stop()

	asked := time.Now()
	request := fmt.Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: bench-viewer/%d\r\n\r\n", o.path, o.addr, number)
	if _, err := io.WriteString(tcp, request); err != nil {
		r.failure = classify(err)
		return r
	}
	_ = tcp.SetReadDeadline(asked.Add(o.firstByte))
	reader := bufio.NewReaderSize(tcp, 4096)
	response, err := http.ReadResponse(reader, nil)
	if err != nil {
		if ctx.Err() != nil {
			r.failure = "aborted"
		} else if classify(err) == "timeout" {
			r.failure = "no-answer"
		} else {
			r.failure = classify(err)
		}
		return r
	}
	began := time.Now()
	r.firstByte = began.Sub(asked)
	if response.StatusCode != http.StatusOK {
		r.failure = "status"
		return r
	}
	if o.size > 0 && response.ContentLength != o.size {
		r.failure = "length"
		return r
	}
	end := began.Add(o.read)
	// A read waiting for bytes may wait until the window ends, no longer.
	_ = tcp.SetReadDeadline(end)
	buffer := make([]byte, o.piece)
	for {
		now := time.Now()
		if !now.Before(end) {
			break
		}
		// One piece ahead of the rate: the first piece is read at once.
		allowed := int64(o.rate*now.Sub(began).Seconds()) + int64(o.piece) - r.bytes
		if allowed < int64(o.piece) {
			// Sleep until a whole piece is allowed, or the window ends.
			wait := time.Duration(float64(int64(o.piece)-allowed) / o.rate * float64(time.Second))
			if now.Add(wait).After(end) {
				wait = end.Sub(now)
			}
			select {
			case <-ctx.Done():
				r.failure = "aborted"
				return r
			case <-time.After(wait):
			}
			continue
		}
		readAt := time.Now()
		n, err := response.Body.Read(buffer)
		if waited := time.Since(readAt); waited > r.longest {
			r.longest = waited
		}
		r.bytes += int64(n)
		if err != nil {
			if ctx.Err() != nil {
				r.failure = "aborted"
				return r
			}
			if err == io.EOF && r.bytes == o.size {
				return r // the whole file, before the window ended
			}
			kind := classify(err)
			if kind == "timeout" && !time.Now().Before(end) {
				break // waited for bytes until the window ended: the pace check tells
			}
			r.failure = kind
			return r
		}
	}
	if float64(r.bytes) < paceShare*o.rate*o.read.Seconds() {
		r.failure = "slow"
	}
	return r
}

// repeat calls ask every 1/rate seconds, each call in a goroutine of its own,
// until ctx ends; it returns once every call has returned.
func repeat(ctx context.Context, rate float64, ask func()) {
	if rate <= 0 {
		return
	}
	var calls sync.WaitGroup
	ticker := time.NewTicker(time.Duration(float64(time.Second) / rate))
	defer ticker.Stop()
	for {
		select {
		case <-ctx.Done():
			calls.Wait()
			return
		case <-ticker.C:
			calls.Add(1)
			go func() { defer calls.Done(); ask() }()
		}
	}
}

func fetch(client *http.Client, url string, log *requestLog) {
	began := time.Now()
	response, err := client.Get(url)
	if err != nil {
		var netErr net.Error
		if errors.As(err, &netErr) && netErr.Timeout() {
			log.add(0, "timeout")
		} else {
			log.add(0, "error")
		}
		return
	}
	_, err = io.Copy(io.Discard, response.Body)
	response.Body.Close()
	switch {
	case err != nil:
		log.add(0, "error")
	case response.StatusCode != http.StatusOK:
		log.add(0, "status")
	default:
		log.add(time.Since(began), "")
	}
}

func durationsMs(values []time.Duration) map[string]any {
	ms := make([]float64, len(values))
	for i, v := range values {
		ms[i] = float64(v.Microseconds()) / 1000
	}
	sort.Float64s(ms)
	max := -1.0
	if len(ms) > 0 {
		max = ms[len(ms)-1]
	}
	return map[string]any{"p50_ms": percentile(ms, 0.5), "p99_ms": percentile(ms, 0.99), "max_ms": max}
}

func run(o *options) map[string]any {
	ctx, cancel := signal.NotifyContext(context.Background(), syscall.SIGTERM, syscall.SIGINT)
	defer cancel()
	started := time.Now()

	var smallPaths []string
	if o.smallList != "" {
		text, err := os.ReadFile(o.smallList)
		if err != nil {
			fmt.Fprintln(os.Stderr, "viewers:", err)
			os.Exit(2)
		}
		for _, line := range strings.Split(string(text), "\n") {
			if path := strings.TrimSpace(strings.Split(line, "\t")[0]); path != "" {
				smallPaths = append(smallPaths, path)
			}
		}
	}
	transport := &http.Transport{MaxIdleConnsPerHost: 16, DisableCompression: true}
	client := &http.Client{Transport: transport, Timeout: requestTimeout}
	pings, smalls := newRequestLog(), newRequestLog()
	sideCtx, stopSide := context.WithCancel(ctx)
	var side sync.WaitGroup
	side.Add(2)
	go func() {
		defer side.Done()
		repeat(sideCtx, o.pingRate, func() { fetch(client, "http://"+o.addr+o.pingPath, pings) })
	}()
	go func() {
		defer side.Done()
		if len(smallPaths) == 0 {
			return
		}
		rng := rand.New(rand.NewSource(1))
		var mu sync.Mutex
		repeat(sideCtx, o.smallRate, func() {
			mu.Lock()
			path := smallPaths[rng.Intn(len(smallPaths))]
			mu.Unlock()
			fetch(client, "http://"+o.addr+path, smalls)
		})
	}()

	results := make([]viewerResult, o.viewers)
	var active, done atomic.Int64
	var viewers sync.WaitGroup
	progressDone := make(chan struct{})
	go func() {
		ticker := time.NewTicker(o.progressIn)
		defer ticker.Stop()
		for {
			select {
			case <-progressDone:
				return
			case <-ticker.C:
				fmt.Fprintf(os.Stderr, "viewers: %3.0f s: %d reading, %d done\n", time.Since(started).Seconds(),
					active.Load(), done.Load())
			}
		}
	}()
	spacing := time.Duration(0)
	if o.viewers > 1 {
		spacing = o.arrive / time.Duration(o.viewers)
	}
arrivals:
	for i := 0; i < o.viewers; i++ {
		if wait := time.Until(started.Add(time.Duration(i) * spacing)); wait > 0 {
			select {
			case <-ctx.Done():
				for j := i; j < o.viewers; j++ {
					results[j].failure = "aborted"
				}
				break arrivals
			case <-time.After(wait):
			}
		}
		viewers.Add(1)
		active.Add(1)
		go func(i int) {
			defer viewers.Done()
			results[i] = watch(ctx, o, i)
			active.Add(-1)
			done.Add(1)
		}(i)
	}
	viewers.Wait()
	stopSide()
	side.Wait()
	close(progressDone)
	transport.CloseIdleConnections()

	failures := map[string]int{}
	served := 0
	var total int64
	var firstBytes, longest []time.Duration
	for _, r := range results {
		total += r.bytes
		if r.failure != "" {
			failures[r.failure]++
			continue
		}
		served++
		firstBytes = append(firstBytes, r.firstByte)
		longest = append(longest, r.longest)
	}
	return map[string]any{
		"viewers": o.viewers, "served": served, "failures": failures, "bytes": total,
		"first_byte": durationsMs(firstBytes), "longest_wait": durationsMs(longest),
		"ping": pings.summary(), "small": smalls.summary(),
		"seconds": time.Since(started).Seconds(), "aborted": ctx.Err() != nil,
	}
}

func main() {
	var o options
	flag.StringVar(&o.addr, "addr", "", "server host:port")
	flag.StringVar(&o.path, "path", "", "the file's path")
	flag.Int64Var(&o.size, "size", 0, "the file's length (0: not checked)")
	flag.IntVar(&o.viewers, "viewers", 10000, "how many viewers")
	flag.DurationVar(&o.arrive, "arrive", 60*time.Second, "viewers arrive evenly over this time")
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
	flag.Parse()
	if o.addr == "" || o.path == "" || o.viewers < 1 || o.rate <= 0 || o.piece < 1 {
		flag.Usage()
		os.Exit(2)
	}
	out, _ := json.Marshal(run(&o))
	fmt.Println(string(out))
}
