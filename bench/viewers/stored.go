// The stored bytes that every body is compared with: a file's path on the server
// is also its path under -www (the benchmarks keep each file there as
// <www>/<id>/<name>, which nginx serves), and the ping's answer is -ping-body.
package main

import (
	"bytes"
	"os"
	"sync"
)

type stored struct {
	www      string
	pingPath string
	pingBody []byte
	mu       sync.Mutex
	files    map[string][]byte
}

func newStored(o *options) *stored {
	return &stored{www: o.www, pingPath: o.pingPath, pingBody: []byte(o.pingBody), files: map[string][]byte{}}
}

// bytesOf gives the stored bytes of `path`, or nil when there is nothing to
// compare with (no -www).
func (s *stored) bytesOf(path string) []byte {
	if path == s.pingPath {
		return s.pingBody
	}
	if s.www == "" {
		return nil
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	if data, ok := s.files[path]; ok {
		return data
	}
	data, err := os.ReadFile(s.www + path)
	if err != nil {
		return nil
	}
	s.files[path] = data
	return data
}

// sameAt says whether `piece` is the stored bytes from `offset` on (true when
// nothing is stored to compare with).
func sameAt(want []byte, offset int64, piece []byte) bool {
	if want == nil {
		return true
	}
	end := offset + int64(len(piece))
	return end <= int64(len(want)) && bytes.Equal(want[offset:end], piece)
}
