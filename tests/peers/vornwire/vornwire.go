// Package vornwire is the tunnel protocol's wire format as the Go peers (tests/peers/relay and
// bench/goclient) speak it, written from the protocol rather than from our C++ code so that the
// peers stay an independent reading: message frames and the stream cipher of the control stream.
// The peers import it by relative path and are built offline in GOPATH mode.
package vornwire

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha1"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
)

// Type bytes of the messages the peers exchange.
const (
	TypeLogin         = 'o'
	TypeLoginResp     = '1'
	TypeNewProxy      = 'p'
	TypeNewProxyResp  = '2'
	TypeCloseProxy    = 'c'
	TypeNewWorkConn   = 'w'
	TypeReqWorkConn   = 'r'
	TypeStartWorkConn = 's'
	TypePing          = 'h'
	TypePong          = '4'
	MaxBody           = 10240
)

// WriteFrame writes one frame (type byte, 8-byte big-endian length, JSON body) in one write.
func WriteFrame(w io.Writer, typ byte, v interface{}) error {
	body, err := json.Marshal(v)
	if err != nil {
		return err
	}
	buf := make([]byte, 9+len(body))
	buf[0] = typ
	binary.BigEndian.PutUint64(buf[1:9], uint64(len(body)))
	copy(buf[9:], body)
	_, err = w.Write(buf)
	return err
}

// ReadFrame reads exactly one frame, so that raw bytes behind it stay unread.
func ReadFrame(r io.Reader) (byte, []byte, error) {
	var head [9]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return 0, nil, err
	}
	n := int64(binary.BigEndian.Uint64(head[1:]))
	if n < 0 || n > MaxBody {
		return 0, nil, fmt.Errorf("frame body of %d bytes", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return 0, nil, err
	}
	return head[0], body, nil
}

// deriveKey is PBKDF2-HMAC-SHA-1(token, "qzv", 64 iterations, 16 bytes): one block suffices.
func deriveKey(token []byte) []byte {
	mac := hmac.New(sha1.New, token)
	mac.Write([]byte("qzv"))
	mac.Write([]byte{0, 0, 0, 1})
	u := mac.Sum(nil)
	t := append([]byte(nil), u...)
	for i := 1; i < 64; i++ {
		mac.Reset()
		mac.Write(u)
		u = mac.Sum(nil)
		for j := range t {
			t[j] ^= u[j]
		}
	}
	return t[:16]
}

// CryptoStream is AES-128-CFB over a stream: each direction starts with its own 16-byte vector.
type CryptoStream struct {
	rw  io.ReadWriter
	key []byte
	enc cipher.Stream
	dec cipher.Stream
}

// NewCryptoStream sends this side's vector at once; the peer's is read on the first Read.
func NewCryptoStream(rw io.ReadWriter, token string) (*CryptoStream, error) {
	c := &CryptoStream{rw: rw, key: deriveKey([]byte(token))}
	block, err := aes.NewCipher(c.key)
	if err != nil {
		return nil, err
	}
	iv := make([]byte, aes.BlockSize)
	if _, err := rand.Read(iv); err != nil {
		return nil, err
	}
	if _, err := rw.Write(iv); err != nil {
		return nil, err
	}
	c.enc = cipher.NewCFBEncrypter(block, iv)
	return c, nil
}

func (c *CryptoStream) Read(p []byte) (int, error) {
	if c.dec == nil {
		iv := make([]byte, aes.BlockSize)
		if _, err := io.ReadFull(c.rw, iv); err != nil {
			return 0, err
		}
		block, _ := aes.NewCipher(c.key)
		c.dec = cipher.NewCFBDecrypter(block, iv)
	}
	n, err := c.rw.Read(p)
	c.dec.XORKeyStream(p[:n], p[:n])
	return n, err
}

func (c *CryptoStream) Write(p []byte) (int, error) {
	buf := make([]byte, len(p))
	c.enc.XORKeyStream(buf, p)
	return c.rw.Write(buf)
}
