// The viewers mode: N clients fetch one file, each reading its body at a rate for
// a window, beside pings and small-file requests (see main.go).
package main

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

// A viewer has read at its pace when it read at least this share of what its
// rate allowed over its window.
const paceShare = 0.9

type viewerResult struct {
	failure   string // "" when served
	bytes     int64
	firstByte time.Duration
	longest   time.Duration // longest single read that waited for bytes
}

func watch(ctx context.Context, o *options, number int, want []byte) viewerResult {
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
		if !sameAt(want, r.bytes, buffer[:n]) {
			r.failure = "wrong"
			return r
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

func runViewers(ctx context.Context, o *options) map[string]any {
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
	client, transport := sideClient()
	pings, smalls := newRequestLog(), newRequestLog()
	bodies := newStored(o)
	want := bodies.bytesOf(o.path)
	if o.www != "" && want == nil {
		fmt.Fprintln(os.Stderr, "viewers: no stored bytes for", o.path, "under", o.www)
		os.Exit(2)
	}
	sideCtx, stopSide := context.WithCancel(ctx)
	var side sync.WaitGroup
	side.Add(2)
	go func() {
		defer side.Done()
		repeat(sideCtx, o.pingRate, func() { fetch(client, o.addr, o.pingPath, bodies, pings) })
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
			fetch(client, o.addr, path, bodies, smalls)
		})
	}()

	results := make([]viewerResult, o.viewers)
	var active, done atomic.Int64
	stopProgress := reportProgress(o.progressIn, func() string {
		return fmt.Sprintf("viewers: %3.0f s: %d reading, %d done", time.Since(started).Seconds(), active.Load(),
			done.Load())
	})
	arriveEvenly(ctx, o.viewers, o.arrive, started, func(i int) {
		active.Add(1)
		results[i] = watch(ctx, o, i, want)
		active.Add(-1)
		done.Add(1)
	}, func(i int) { results[i].failure = "aborted" })
	stopSide()
	side.Wait()
	stopProgress()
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
