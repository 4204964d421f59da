// A peer built on the reference yamux library, started by the multiplexer tests.
//
//	server: listens on 127.0.0.1:0, prints the port, and echoes every stream of every session
//	        (copy until the peer's FIN, then FIN).
//	client: dials -addr, opens -streams streams at once, writes -size random bytes on each while
//	        reading the echo, half-closes, and checks the echo's SHA-256. Prints "ok".
//	bench:  TLS loopback pair of the reference library in one process; prints MB/s for -streams
//	        streams moving -size bytes each one way.
package main

import (
	"bytes"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func main() {
	mode := flag.String("mode", "server", "server, client or bench")
	addr := flag.String("addr", "", "client: the server's address")
	keepalive := flag.Duration("keepalive", 30*time.Second, "keep-alive interval")
	goaway := flag.Bool("goaway", false, "server: send Go Away after accepting the first stream")
	streams := flag.Int("streams", 8, "client/bench: streams at once")
	size := flag.Int64("size", 1<<20, "client/bench: bytes per stream")
	window := flag.Uint("window", 256*1024, "maximum stream window")
	cert := flag.String("cert", "", "bench: server certificate")
	key := flag.String("key", "", "bench: server key")
	flag.Parse()

	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = *keepalive
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.LogOutput = os.Stderr

	switch *mode {
	case "server":
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fail(err)
		}
		fmt.Println(ln.Addr().(*net.TCPAddr).Port)
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go serve(c, cfg, *goaway)
		}
	case "client":
		c, err := net.Dial("tcp", *addr)
		if err != nil {
			fail(err)
		}
		s, err := yamux.Client(c, cfg)
		if err != nil {
			fail(err)
		}
		if err := runClient(s, *streams, *size); err != nil {
			fail(err)
		}
		s.Close()
		fmt.Println("ok")
	case "bench":
		mbps, err := bench(cfg, *cert, *key, *streams, *size)
		if err != nil {
			fail(err)
		}
		fmt.Printf("%.1f\n", mbps)
	default:
		fail(fmt.Errorf("unknown mode %q", *mode))
	}
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "error:", err)
	os.Exit(1)
}

func serve(c net.Conn, cfg *yamux.Config, goaway bool) {
	s, err := yamux.Server(c, cfg)
	if err != nil {
		return
	}
	first := true
	for {
		st, err := s.AcceptStream()
		if err != nil {
			return
		}
		if goaway && first {
			s.GoAway()
		}
		first = false
		go func() {
			io.Copy(st, st)
			st.Close()
		}()
	}
}

func runClient(s *yamux.Session, streams int, size int64) error {
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		st, err := s.OpenStream()
		if err != nil {
			return err
		}
		wg.Add(1)
		go func(st *yamux.Stream) {
			defer wg.Done()
			// The hash sees each piece before it is sent, and is read only after the writer is
			// done, so an echo that returns quickly is never compared with a partial hash.
			sent := sha256.New()
			written := make(chan struct{})
			go func() {
				defer close(written)
				w := io.MultiWriter(sent, st)
				io.CopyN(w, rand.Reader, size)
			}()
			// This library's Read returns EOF after its own Close while nothing is buffered, so
			// the stream is closed only once the whole echo has arrived; the peer's FIN must
			// follow.
			got := sha256.New()
			n, err := io.CopyN(got, st, size)
			if err != nil {
				errs <- err
				return
			}
			st.Close()
			if extra, _ := io.Copy(io.Discard, st); extra != 0 {
				errs <- fmt.Errorf("stream %d: %d bytes after the echo", st.StreamID(), extra)
				return
			}
			<-written
			if n != size || !bytes.Equal(got.Sum(nil), sent.Sum(nil)) {
				errs <- fmt.Errorf("stream %d: echo of %d bytes differs (got %d)", st.StreamID(), size, n)
			}
		}(st)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		return err
	}
	return nil
}

func bench(cfg *yamux.Config, certFile, keyFile string, streams int, size int64) (float64, error) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return 0, err
	}
	ln, err := tls.Listen("tcp", "127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}})
	if err != nil {
		return 0, err
	}
	go func() {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		s, _ := yamux.Server(c, cfg)
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go func() {
				io.Copy(io.Discard, st)
				st.Close()
			}()
		}
	}()
	c, err := tls.Dial("tcp", ln.Addr().String(), &tls.Config{InsecureSkipVerify: true})
	if err != nil {
		return 0, err
	}
	s, err := yamux.Client(c, cfg)
	if err != nil {
		return 0, err
	}
	buf := make([]byte, 64*1024)
	start := time.Now()
	var wg sync.WaitGroup
	for i := 0; i < streams; i++ {
		st, err := s.OpenStream()
		if err != nil {
			return 0, err
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			for left := size; left > 0; {
				n := int64(len(buf))
				if left < n {
					n = left
				}
				st.Write(buf[:n])
				left -= n
			}
			st.Close()
			io.Copy(io.Discard, st)
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	return float64(size) * float64(streams) / secs / 1e6, nil
}
