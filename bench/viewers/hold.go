// The idle and slowloris modes: many connections that ask for nothing more, or
// whose request head never ends, to see what each costs the server and whether
// its time limits close them.
//
// idle: each connection either asks for -ping-path once on it and then waits
// (the share -ping-first of them, every other one at 0.5), or sends nothing at
// all. slowloris: each sends a request head one byte every -byte-every and
// never finishes it. Either way the connection then waits for the server to end
// it (a FIN or a reset) until -hold has passed since its last activity: for an
// idle one, its ping's answer or its connect; for a slowloris, its connect,
// since a head's time limit counts from its start. A connection the server
// ended counts as closed by the server, with the time from that activity; one
// still open at -hold is closed by the tool (with a reset, as every connection
// here: no socket is left in TIME_WAIT).
package main

import (
	"bufio"
	"context"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"sort"
	"strings"
	"sync/atomic"
	"time"
)

// The groups of connections, by what they sent.
const (
	groupAfterPing = "after-ping"
	groupSilent    = "silent"
	groupSlowloris = "slowloris"
)

// How many leading bytes of anything the server sends are kept, to name its
// status line.
const answerKeep = 12

type holdResult struct {
	group    string
	failure  string        // "" once the connection was open (and, after a ping, answered)
	byServer bool          // the server ended the connection before -hold had passed
	after    time.Duration // from the last activity to the connection's end
	sent     int           // head bytes sent (slowloris)
	answer   string        // the status code of anything the server sent, "" for nothing
}

// openCount counts the connections open at once and keeps the most, and all
// that were opened.
type openCount struct{ now, peak, total atomic.Int64 }

func (c *openCount) opened() {
	c.total.Add(1)
	n := c.now.Add(1)
	for {
		peak := c.peak.Load()
		if n <= peak || c.peak.CompareAndSwap(peak, n) {
			return
		}
	}
}

func (c *openCount) closed() { c.now.Add(-1) }

// statusOf names what the server sent: its status code, or "bytes".
func statusOf(kept []byte) string {
	fields := strings.Fields(string(kept))
	if len(fields) >= 2 && strings.HasPrefix(fields[0], "HTTP/") {
		return fields[1]
	}
	return "bytes"
}

// slowHead is the request head a slowloris sends: a request line and headers,
// padded so that it cannot end within the tool's wait.
func slowHead(o *options) string {
	least := int(o.hold/o.byteEvery) + 2
	head := fmt.Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: bench-slowloris\r\n", o.pingPath, o.addr)
	if pad := least - len(head); pad > 0 {
		head += "X-Padding: " + strings.Repeat("a", pad) + "\r\n"
	}
	return head + "\r\n"
}

// waitForEnd reads until the server ends the connection, it sends something
// (kept in r.answer, and the wait goes on), or `until`; between reads, `tick`
// (if any) runs at each of its times and gives the next one.
func waitForEnd(ctx context.Context, conn *net.TCPConn, r *holdResult, from, until time.Time,
	tick func() (time.Time, error)) {
	var kept []byte
	buffer := make([]byte, 512)
	next := until
	if tick != nil {
		next = time.Now()
	}
	for {
		if tick != nil && !time.Now().Before(next) {
			due, err := tick()
			if err != nil {
				r.byServer, r.after = true, time.Since(from)
				return
			}
			next = due
		}
		deadline := until
		if next.Before(deadline) {
			deadline = next
		}
		_ = conn.SetReadDeadline(deadline)
		n, err := conn.Read(buffer)
		if n > 0 && len(kept) < answerKeep {
			kept = append(kept, buffer[:min(n, answerKeep-len(kept))]...)
			r.answer = statusOf(kept)
		}
		if err == nil {
			continue
		}
		if ctx.Err() != nil {
			r.failure = "aborted"
			return
		}
		if classify(err) == "timeout" {
			if !time.Now().Before(until) {
				r.after = time.Since(from)
				return // held to the tool's limit
			}
			continue
		}
		r.byServer, r.after = true, time.Since(from)
		return
	}
}

// errWrongBody is a ping answered with other bytes than the ping's answer.
var errWrongBody = errors.New("wrong body")

// askPing asks for the ping on the connection and reads its answer.
func askPing(conn *net.TCPConn, o *options) error {
	_ = conn.SetDeadline(time.Now().Add(requestTimeout))
	defer conn.SetDeadline(time.Time{})
	request := fmt.Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: bench-idle\r\n\r\n", o.pingPath, o.addr)
	if _, err := io.WriteString(conn, request); err != nil {
		return err
	}
	// The server sends nothing after the answer: the buffer takes nothing from the wait.
	response, err := http.ReadResponse(bufio.NewReader(conn), nil)
	if err != nil {
		return err
	}
	defer response.Body.Close()
	body, err := io.ReadAll(response.Body)
	if err != nil {
		return err
	}
	if response.StatusCode != http.StatusOK {
		return errors.New("status " + response.Status)
	}
	if string(body) != o.pingBody {
		return errWrongBody
	}
	return nil
}

// hold opens connection `number` and keeps it as its mode says until it ends.
func hold(ctx context.Context, o *options, number int, count *openCount) holdResult {
	r := holdResult{group: groupSlowloris}
	if o.mode == "idle" {
		r.group = groupSilent
		// Spread evenly: connection i asks first when the share grows past a whole one.
		if int(float64(number+1)*o.pingFirst) > int(float64(number)*o.pingFirst) {
			r.group = groupAfterPing
		}
	}
	dialer := net.Dialer{Timeout: 10 * time.Second}
	conn, err := dialer.DialContext(ctx, "tcp", o.addr)
	if err != nil {
		r.failure = "connect"
		if ctx.Err() != nil {
			r.failure = "aborted"
		}
		return r
	}
	tcp := conn.(*net.TCPConn)
	count.opened()
	defer func() {
		count.closed()
		_ = tcp.SetLinger(0)
		_ = tcp.Close()
	}()
	stop := context.AfterFunc(ctx, func() { _ = tcp.SetDeadline(time.Unix(1, 0)) })
	defer stop()

	from := time.Now()
	switch r.group {
	case groupAfterPing:
		if err := askPing(tcp, o); err != nil {
			r.failure = "ping"
			if errors.Is(err, errWrongBody) {
				r.failure = "wrong"
			}
			return r
		}
		from = time.Now()
		waitForEnd(ctx, tcp, &r, from, from.Add(o.hold), nil)
	case groupSilent:
		waitForEnd(ctx, tcp, &r, from, from.Add(o.hold), nil)
	default:
		head := slowHead(o)
		waitForEnd(ctx, tcp, &r, from, from.Add(o.hold), func() (time.Time, error) {
			_ = tcp.SetWriteDeadline(time.Now().Add(requestTimeout))
			if _, err := tcp.Write([]byte{head[r.sent]}); err != nil {
				return time.Time{}, err
			}
			r.sent++
			return from.Add(time.Duration(r.sent) * o.byteEvery), nil
		})
	}
	return r
}

func secondsOf(values []time.Duration) map[string]any {
	s := make([]float64, len(values))
	for i, v := range values {
		s[i] = v.Seconds()
	}
	sort.Float64s(s)
	if len(s) == 0 {
		return map[string]any{"min_s": -1, "p50_s": -1, "p99_s": -1, "max_s": -1}
	}
	return map[string]any{"min_s": s[0], "p50_s": percentile(s, 0.5), "p99_s": percentile(s, 0.99),
		"max_s": s[len(s)-1]}
}

// holdSummary gives, for each group, how many connections there were, how many
// the server closed and when, and how many the tool closed at its limit.
func holdSummary(results []holdResult) map[string]any {
	groups := map[string]map[string]any{}
	closes := map[string][]time.Duration{}
	failures, answers := map[string]int{}, map[string]int{}
	for _, r := range results {
		g := groups[r.group]
		if g == nil {
			g = map[string]any{"connections": 0, "closed_by_server": 0, "held_to_limit": 0, "failed": 0}
			groups[r.group] = g
		}
		g["connections"] = g["connections"].(int) + 1
		if r.answer != "" {
			answers[r.answer]++
		}
		switch {
		case r.failure != "":
			failures[r.failure]++
			g["failed"] = g["failed"].(int) + 1
		case r.byServer:
			g["closed_by_server"] = g["closed_by_server"].(int) + 1
			closes[r.group] = append(closes[r.group], r.after)
		default:
			g["held_to_limit"] = g["held_to_limit"].(int) + 1
		}
	}
	for name, g := range groups {
		g["closed_after"] = secondsOf(closes[name])
	}
	return map[string]any{"groups": groups, "failures": failures, "answers": answers}
}

func runHold(ctx context.Context, o *options) map[string]any {
	started := time.Now()
	results := make([]holdResult, o.conns)
	var count openCount
	var done atomic.Int64
	stopProgress := reportProgress(o.progressIn, func() string {
		return fmt.Sprintf("%s: %3.0f s: %d open, %d ended", o.mode, time.Since(started).Seconds(),
			count.now.Load(), done.Load())
	})
	arriveEvenly(ctx, o.conns, o.arrive, started, func(i int) {
		results[i] = hold(ctx, o, i, &count)
		done.Add(1)
	}, func(i int) { results[i].failure = "aborted" })
	stopProgress()
	summary := holdSummary(results)
	summary["mode"] = o.mode
	summary["connections"] = o.conns
	summary["opened"] = count.total.Load()
	summary["peak_open"] = count.peak.Load()
	summary["seconds"] = time.Since(started).Seconds()
	summary["aborted"] = ctx.Err() != nil
	return summary
}
