// The side requests of every mode (/ping and small files on keep-alive
// connections of their own), their latencies, and the names of read errors.
package main

import (
	"context"
	"errors"
	"io"
	"net"
	"net/http"
	"sort"
	"sync"
	"syscall"
	"time"
)

// How long a ping or a small-file request may take before it counts as failed.
const requestTimeout = 10 * time.Second

// A failed request counts as this slow in the percentiles, so that failures
// cannot improve them; the figures' readers print it as "failed".
const failedLatencyMs = 1e12

type requestSample struct {
	at      float64 // seconds since the log began, when the request ended
	ms      float64 // its latency, answered with 200
	failure string  // "" when answered with 200
}

type requestLog struct {
	mu      sync.Mutex
	began   time.Time
	samples []requestSample
}

func newRequestLog() *requestLog { return &requestLog{began: time.Now()} }

func (l *requestLog) add(latency time.Duration, failure string) {
	l.mu.Lock()
	defer l.mu.Unlock()
	l.samples = append(l.samples, requestSample{at: time.Since(l.began).Seconds(),
		ms: float64(latency.Microseconds()) / 1000, failure: failure})
}

func percentile(sorted []float64, fraction float64) float64 {
	if len(sorted) == 0 {
		return -1
	}
	rank := int(fraction*float64(len(sorted)-1) + 0.5)
	return sorted[rank]
}

// summarize gives p50, p99 and max of the samples; a failed request counts as
// slower than any answered one.
func summarize(samples []requestSample) map[string]any {
	failures := map[string]int{}
	var answered []float64
	for _, s := range samples {
		if s.failure != "" {
			failures[s.failure]++
			continue
		}
		answered = append(answered, s.ms)
	}
	sort.Float64s(answered)
	all := append([]float64(nil), answered...)
	failed := len(samples) - len(answered)
	for i := 0; i < failed; i++ {
		all = append(all, failedLatencyMs)
	}
	max := -1.0
	if len(answered) > 0 {
		max = answered[len(answered)-1]
	}
	return map[string]any{"answered": len(answered), "failures": failures, "failed": failed,
		"p50_ms": percentile(all, 0.50), "p99_ms": percentile(all, 0.99), "max_ms": max}
}

func (l *requestLog) summary() map[string]any {
	l.mu.Lock()
	defer l.mu.Unlock()
	return summarize(l.samples)
}

// windows gives the summary of each span of `width` since the log began, by the
// time each request ended: when in a run the requests were slow.
func (l *requestLog) windows(width time.Duration) []map[string]any {
	l.mu.Lock()
	defer l.mu.Unlock()
	var spans [][]requestSample
	for _, s := range l.samples {
		i := int(s.at / width.Seconds())
		for len(spans) <= i {
			spans = append(spans, nil)
		}
		spans[i] = append(spans[i], s)
	}
	found := make([]map[string]any, len(spans))
	for i, span := range spans {
		found[i] = summarize(span)
		found[i]["from_s"] = float64(i) * width.Seconds()
	}
	return found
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

// fetch asks for `path` and compares its body with the stored bytes: a failure
// "wrong" for a differing byte, "cut" for a body that ended before its length.
func fetch(client *http.Client, addr, path string, bodies *stored, log *requestLog) {
	began := time.Now()
	response, err := client.Get("http://" + addr + path)
	if err != nil {
		var netErr net.Error
		if errors.As(err, &netErr) && netErr.Timeout() {
			log.add(0, "timeout")
		} else {
			log.add(0, "error")
		}
		return
	}
	body, err := io.ReadAll(response.Body)
	response.Body.Close()
	switch {
	case err != nil && classify(err) == "cut":
		log.add(0, "cut")
	case err != nil:
		log.add(0, "error")
	case response.StatusCode != http.StatusOK:
		log.add(0, "status")
	case !sameAt(bodies.bytesOf(path), 0, body) || (bodies.bytesOf(path) != nil && len(body) != len(bodies.bytesOf(path))):
		log.add(0, "wrong")
	default:
		log.add(time.Since(began), "")
	}
}

// sideClient is the keep-alive client of the side requests.
func sideClient() (*http.Client, *http.Transport) {
	transport := &http.Transport{MaxIdleConnsPerHost: 16, DisableCompression: true}
	return &http.Client{Transport: transport, Timeout: requestTimeout}, transport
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
