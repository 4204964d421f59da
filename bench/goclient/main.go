// goclient: a minimal tunnel client in Go, the baseline that bench/side_by_side.sh measures
// ostrel against. It has the same shape as ours: one TLS connection to the relay carrying a
// session of the reference yamux library, the control stream (Login in the clear, then the
// stream cipher), one http proxy registered under a name, a new stream per ReqWorkConn
// (NewWorkConn out, StartWorkConn in), and every work connection served in process by
// net/http with an httputil.ReverseProxy in front of the local server, printing one line per
// finished request as our request inspector does.
//
// It is a benchmark peer, not a product: no reconnection, no outbound proxy, no basic auth;
// any failure ends the program with "error: ...".
//
//	goclient -relay 127.0.0.1:PORT -ca ca.pem -token TICKET -name NAME -local 127.0.0.1:PORT
//
// It prints "online <public address>" once the relay has accepted the proxy.
package main

import (
	"crypto/md5"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	wire "../../tests/peers/vornwire"
)

func fail(err error) {
	fmt.Fprintf(os.Stdout, "error: %v\n", err)
	os.Exit(1)
}

type login struct {
	Version      string            `json:"version"`
	Hostname     string            `json:"hostname,omitempty"`
	Os           string            `json:"os"`
	Arch         string            `json:"arch"`
	PrivilegeKey string            `json:"privilege_key"`
	Timestamp    int64             `json:"timestamp"`
	Metas        map[string]string `json:"metas"`
	ClientSpec   struct{}          `json:"client_spec"`
	PoolCount    int               `json:"pool_count"`
}

type loginResp struct {
	RunID string `json:"run_id"`
	Error string `json:"error"`
}

type newProxy struct {
	ProxyName string `json:"proxy_name"`
	ProxyType string `json:"proxy_type"`
	SubDomain string `json:"subdomain"`
}

type newProxyResp struct {
	RemoteAddr string `json:"remote_addr"`
	Error      string `json:"error"`
}

type startWorkConn struct {
	SrcAddr string `json:"src_addr"`
	SrcPort uint16 `json:"src_port"`
	Error   string `json:"error"`
}

// workConn is a work connection as the HTTP server sees it: the visitor's address is the one
// the relay reported, not the relay's.
type workConn struct {
	*yamux.Stream
	visitor net.Addr
}

func (c workConn) RemoteAddr() net.Addr { return c.visitor }

// Read reports the library's deadline error as a net.Error time-out. net/http ends every request
// by setting a past read deadline to stop its background read of the connection, and ignores
// the error that follows only when it is a time-out; Debian's yamux returns a plain error there,
// which would cancel every later request on a kept-alive connection.
func (c workConn) Read(p []byte) (int, error) {
	n, err := c.Stream.Read(p)
	if err == yamux.ErrTimeout {
		err = timeoutError{}
	}
	return n, err
}

type timeoutError struct{}

func (timeoutError) Error() string   { return "i/o timeout" }
func (timeoutError) Timeout() bool   { return true }
func (timeoutError) Temporary() bool { return true }

// streamListener feeds work connections to an http.Server running in this process.
type streamListener struct {
	conns chan net.Conn
	addr  net.Addr
}

func (l *streamListener) Accept() (net.Conn, error) { return <-l.conns, nil }
func (l *streamListener) Close() error              { return nil }
func (l *streamListener) Addr() net.Addr            { return l.addr }

// statusWriter records the status a handler answered with, for the request line.
type statusWriter struct {
	http.ResponseWriter
	status int
}

func (w *statusWriter) WriteHeader(code int) {
	w.status = code
	w.ResponseWriter.WriteHeader(code)
}

// Flush is passed on so the reverse proxy can flush after every write.
func (w *statusWriter) Flush() {
	if f, ok := w.ResponseWriter.(http.Flusher); ok {
		f.Flush()
	}
}

// inspector forwards to the local server and prints one line per finished request, each line
// in one write, as ostrel's request inspector does.
func inspector(local string) http.Handler {
	target := &url.URL{Scheme: "http", Host: local}
	proxy := httputil.NewSingleHostReverseProxy(target)
	proxy.FlushInterval = -1
	// The default keeps 2 idle connections per host, so under any concurrency most requests
	// would dial the local server anew; a proxy in front of one server keeps up to the
	// default's total instead.
	transport := http.DefaultTransport.(*http.Transport).Clone()
	transport.MaxIdleConnsPerHost = transport.MaxIdleConns
	proxy.Transport = transport
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		start := time.Now()
		sw := &statusWriter{ResponseWriter: w, status: http.StatusOK}
		proxy.ServeHTTP(sw, r)
		line := fmt.Sprintf("%s %-6s %s %d %s %s\n", start.Format("15:04:05"), r.Method,
			r.URL.RequestURI(), sw.status, time.Since(start).Round(time.Microsecond), r.RemoteAddr)
		os.Stdout.WriteString(line)
	})
}

func main() {
	relay := flag.String("relay", "", "relay address host:port")
	caFile := flag.String("ca", "", "PEM file of the certificate authority that signed the relay's certificate")
	token := flag.String("token", "", "account token or temporary ticket, sent in the login's metas")
	name := flag.String("name", "", "subdomain to register")
	local := flag.String("local", "", "local server host:port")
	flag.Parse()
	if *relay == "" || *name == "" || *local == "" {
		flag.Usage()
		os.Exit(2)
	}

	tlsCfg := &tls.Config{}
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			fail(err)
		}
		tlsCfg.RootCAs = x509.NewCertPool()
		if !tlsCfg.RootCAs.AppendCertsFromPEM(pem) {
			fail(fmt.Errorf("no certificate in %s", *caFile))
		}
	}
	host, _, err := net.SplitHostPort(*relay)
	if err != nil {
		fail(err)
	}
	tlsCfg.ServerName = host
	conn, err := tls.Dial("tcp", *relay, tlsCfg)
	if err != nil {
		fail(err)
	}
	// The same multiplexer settings as ostrel's: a 6 MiB stream window instead of 256 KiB.
	mc := yamux.DefaultConfig()
	mc.MaxStreamWindowSize = 6 * 1024 * 1024
	mc.LogOutput = io.Discard
	sess, err := yamux.Client(conn, mc)
	if err != nil {
		fail(err)
	}

	// Login in the clear; the token's MD5 key over an empty shared token is the timestamp's.
	ctl, err := sess.OpenStream()
	if err != nil {
		fail(err)
	}
	hostname, _ := os.Hostname()
	ts := time.Now().Unix()
	sum := md5.Sum([]byte(strconv.FormatInt(ts, 10)))
	lg := login{Version: "0.72.0", Hostname: hostname, Os: "linux", Arch: "amd64",
		PrivilegeKey: hex.EncodeToString(sum[:]), Timestamp: ts,
		Metas: map[string]string{"token": *token}, PoolCount: 1}
	if err := wire.WriteFrame(ctl, wire.TypeLogin, lg); err != nil {
		fail(err)
	}
	ctl.SetReadDeadline(time.Now().Add(10 * time.Second))
	typ, body, err := wire.ReadFrame(ctl)
	if err != nil {
		fail(fmt.Errorf("read LoginResp: %v", err))
	}
	ctl.SetReadDeadline(time.Time{})
	var lr loginResp
	if err := json.Unmarshal(body, &lr); err != nil || typ != wire.TypeLoginResp {
		fail(fmt.Errorf("bad LoginResp %q: %s", typ, body))
	}
	if lr.Error != "" {
		fail(errors.New(lr.Error))
	}

	cs, err := wire.NewCryptoStream(ctl, "")
	if err != nil {
		fail(err)
	}
	var wmu sync.Mutex
	send := func(typ byte, v interface{}) {
		wmu.Lock()
		defer wmu.Unlock()
		if err := wire.WriteFrame(cs, typ, v); err != nil {
			fail(fmt.Errorf("control write: %v", err))
		}
	}
	send(wire.TypeNewProxy, newProxy{ProxyName: *name, ProxyType: "http", SubDomain: *name})
	go func() {
		for range time.Tick(5 * time.Second) {
			send(wire.TypePing, struct{}{})
		}
	}()

	ln := &streamListener{conns: make(chan net.Conn), addr: conn.LocalAddr()}
	go func() {
		srv := &http.Server{Handler: inspector(*local), ReadHeaderTimeout: 30 * time.Second}
		fail(srv.Serve(ln))
	}()

	for {
		typ, body, err := wire.ReadFrame(cs)
		if err != nil {
			fail(fmt.Errorf("control read: %v", err))
		}
		switch typ {
		case wire.TypeNewProxyResp:
			var m newProxyResp
			if err := json.Unmarshal(body, &m); err != nil {
				fail(err)
			}
			if m.Error != "" {
				fail(errors.New(m.Error))
			}
			fmt.Printf("online %s\n", m.RemoteAddr)
		case wire.TypeReqWorkConn:
			go serveWorkConn(sess, lr.RunID, ln)
		}
	}
}

// serveWorkConn opens one work connection, waits for the relay to assign it to a visitor and
// hands it to the HTTP server.
func serveWorkConn(sess *yamux.Session, runID string, ln *streamListener) {
	st, err := sess.OpenStream()
	if err != nil {
		return
	}
	if err := wire.WriteFrame(st, wire.TypeNewWorkConn, map[string]string{"run_id": runID}); err != nil {
		st.Close()
		return
	}
	typ, body, err := wire.ReadFrame(st)
	var m startWorkConn
	if err != nil || typ != wire.TypeStartWorkConn || json.Unmarshal(body, &m) != nil || m.Error != "" {
		st.Close()
		return
	}
	visitor := &net.TCPAddr{IP: net.ParseIP(m.SrcAddr), Port: int(m.SrcPort)}
	ln.conns <- workConn{Stream: st, visitor: visitor}
}
