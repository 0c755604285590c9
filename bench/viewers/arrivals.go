package main

import (
	"context"
	"fmt"
	"os"
	"sync"
	"time"
)

// arriveEvenly runs run(i) for i from 0 to n-1, each on a goroutine of its own,
// the starts spread evenly over `over` from `started`, and waits for all of them.
// When ctx ends before an arrival, that one and the later ones do not start:
// aborted(i) is called for each of them instead.
func arriveEvenly(ctx context.Context, n int, over time.Duration, started time.Time, run, aborted func(i int)) {
	spacing := time.Duration(0)
	if n > 1 {
		spacing = over / time.Duration(n)
	}
	var all sync.WaitGroup
	defer all.Wait()
	for i := 0; i < n; i++ {
		if wait := time.Until(started.Add(time.Duration(i) * spacing)); wait > 0 {
			select {
			case <-ctx.Done():
				for j := i; j < n; j++ {
					aborted(j)
				}
				return
			case <-time.After(wait):
			}
		}
		all.Add(1)
		go func(i int) {
			defer all.Done()
			run(i)
		}(i)
	}
}

// reportProgress writes line() and a line end to standard error every `every`,
// until the stop it returns is called.
func reportProgress(every time.Duration, line func() string) (stop func()) {
	done := make(chan struct{})
	go func() {
		ticker := time.NewTicker(every)
		defer ticker.Stop()
		for {
			select {
			case <-done:
				return
			case <-ticker.C:
				fmt.Fprintln(os.Stderr, line())
			}
		}
	}()
	return func() { close(done) }
}
