// A minimal relay server on the reference yamux library, started by the client's session tests
// so that the tunnel client is proven against an independent multiplexer and an independent
// reading of the wire format (frames, stream cipher, message order).
//
// It listens on 127.0.0.1:0 (TLS when -cert and -key are given) and prints the port. For the
// first client connection it then:
//  1. reads Login on the first stream, checks its privilege_key, and answers LoginResp with run
//     id -runid (prints "login " + the Login's JSON);
//  2. puts the stream cipher over the control stream, answers every Ping with a Pong, answers
//     NewProxy with NewProxyResp and asks for one work connection with ReqWorkConn
//     (prints "proxy " + the NewProxy's JSON);
//  3. reads NewWorkConn on the next stream (prints "workconn " + its JSON), sends StartWorkConn
//     for the proxy, writes -request on it and reads the answer to its end
//     (prints "response " + the answer as a JSON string), then prints "ok".
//
// Every failure prints "error: ..." and exits 1. After "ok" it keeps the session until killed.
package main

import (
	"bufio"
	"crypto/md5"
	"crypto/tls"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"

	wire "../vornwire"
)

var out = struct {
	sync.Mutex
	w *bufio.Writer
}{w: bufio.NewWriter(os.Stdout)}

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Fprintf(out.w, format+"\n", args...)
	out.w.Flush()
}

func fail(err error) {
	say("error: %v", err)
	os.Exit(1)
}

type login struct {
	RunID        string            `json:"run_id"`
	Metas        map[string]string `json:"metas"`
	PrivilegeKey string            `json:"privilege_key"`
	Timestamp    int64             `json:"timestamp"`
}

type newProxy struct {
	ProxyName string `json:"proxy_name"`
	ProxyType string `json:"proxy_type"`
	SubDomain string `json:"subdomain"`
}

func main() {
	certFile := flag.String("cert", "", "server certificate (TLS when set)")
	keyFile := flag.String("key", "", "server key")
	runID := flag.String("runid", "go-relay-run", "run id given at login")
	request := flag.String("request", "GET / HTTP/1.1\r\nHost: demo\r\nConnection: close\r\n\r\n",
		"bytes the visitor sends on the work connection")
	flag.Parse()

	var ln net.Listener
	var err error
	if *certFile != "" {
		cert, cerr := tls.LoadX509KeyPair(*certFile, *keyFile)
		if cerr != nil {
			fail(cerr)
		}
		ln, err = tls.Listen("tcp", "127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}})
	} else {
		ln, err = net.Listen("tcp", "127.0.0.1:0")
	}
	if err != nil {
		fail(err)
	}
	say("%d", ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	if err != nil {
		fail(err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	sess, err := yamux.Server(conn, cfg)
	if err != nil {
		fail(err)
	}
	ctl, err := sess.AcceptStream()
	if err != nil {
		fail(err)
	}

	// 1. Login in the clear.
	ctl.SetReadDeadline(time.Now().Add(10 * time.Second))
	typ, body, err := wire.ReadFrame(ctl)
	if err != nil {
		fail(fmt.Errorf("read login: %v", err))
	}
	if typ != wire.TypeLogin {
		fail(fmt.Errorf("first frame has type %q", typ))
	}
	ctl.SetReadDeadline(time.Time{})
	var lg login
	if err := json.Unmarshal(body, &lg); err != nil {
		fail(err)
	}
	// The shared token is empty: the key is the MD5 of the decimal timestamp alone.
	sum := md5.Sum([]byte(strconv.FormatInt(lg.Timestamp, 10)))
	if want := hex.EncodeToString(sum[:]); lg.PrivilegeKey != want {
		fail(fmt.Errorf("privilege_key %q, want %q", lg.PrivilegeKey, want))
	}
	say("login %s", body)
	if err := wire.WriteFrame(ctl, wire.TypeLoginResp, map[string]string{"version": "0.72.0", "run_id": *runID}); err != nil {
		fail(err)
	}

	// 2. Control messages through the cipher (the shared token is empty).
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
	proxies := make(chan newProxy, 16)
	go func() {
		for {
			typ, body, err := wire.ReadFrame(cs)
			if err != nil {
				return // the session ends when the test kills this program
			}
			switch typ {
			case wire.TypePing:
				send(wire.TypePong, struct{}{})
			case wire.TypeNewProxy:
				var m newProxy
				if err := json.Unmarshal(body, &m); err != nil {
					fail(err)
				}
				say("proxy %s", body)
				send(wire.TypeNewProxyResp, map[string]string{
					"proxy_name":  m.ProxyName,
					"remote_addr": "http://" + m.SubDomain + ".localhost",
				})
				send(wire.TypeReqWorkConn, struct{}{})
				proxies <- m
			case wire.TypeCloseProxy:
			default:
				fail(fmt.Errorf("unexpected control message %q: %s", typ, body))
			}
		}
	}()
	var proxy newProxy
	select {
	case proxy = <-proxies:
	case <-time.After(30 * time.Second):
		fail(fmt.Errorf("no NewProxy"))
	}

	// 3. The work connection: NewWorkConn in, StartWorkConn out, then raw bytes.
	wc, err := sess.AcceptStream()
	if err != nil {
		fail(err)
	}
	wc.SetReadDeadline(time.Now().Add(30 * time.Second))
	typ, body, err = wire.ReadFrame(wc)
	if err != nil {
		fail(fmt.Errorf("read NewWorkConn: %v", err))
	}
	if typ != wire.TypeNewWorkConn {
		fail(fmt.Errorf("work connection starts with type %q", typ))
	}
	say("workconn %s", body)
	if err := wire.WriteFrame(wc, wire.TypeStartWorkConn, map[string]interface{}{
		"proxy_name": proxy.ProxyName,
		"src_addr":   "127.0.0.1",
		"src_port":   40000,
		"dst_addr":   "127.0.0.1",
		"dst_port":   80,
	}); err != nil {
		fail(err)
	}
	if _, err := io.WriteString(wc, *request); err != nil {
		fail(err)
	}
	answer, err := io.ReadAll(wc)
	if err != nil {
		fail(fmt.Errorf("read answer: %v", err))
	}
	quoted, _ := json.Marshal(string(answer))
	say("response %s", quoted)
	say("ok")
	<-sess.CloseChan()
}
