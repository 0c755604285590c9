// The ping mode: a prober of its own beside a load in another process, asking
// for -ping-path -ping-rate times a second on keep-alive connections until it
// is stopped (SIGTERM or SIGINT) or -hold has passed.
package main

import (
	"context"
	"time"
)

// The prober's latencies are also summed up per span of this length, so that
// the figures show when in the run the pings were slow.
const probeWindow = 10 * time.Second

func runProbe(ctx context.Context, o *options) map[string]any {
	if o.hold > 0 {
		var cancel context.CancelFunc
		ctx, cancel = context.WithTimeout(ctx, o.hold)
		defer cancel()
	}
	started := time.Now()
	client, transport := sideClient()
	pings := newRequestLog()
	bodies := newStored(o)
	repeat(ctx, o.pingRate, func() { fetch(client, o.addr, o.pingPath, bodies, pings) })
	transport.CloseIdleConnections()
	return map[string]any{"ping": pings.summary(), "windows": pings.windows(probeWindow),
		"window_s": probeWindow.Seconds(), "seconds": time.Since(started).Seconds()}
}
