// An independent implementation of the tunnel cipher and the snappy framing format, built from
// Go's standard library, x/crypto and the Go snappy package, for interoperability tests.
//
//	interop key                 prints hex(PBKDF2-HMAC-SHA1("", "qzv", 64, 16))
//	interop encrypt MATERIAL    stdin plain -> stdout vector + cipher text
//	interop decrypt MATERIAL    stdin vector + cipher text -> stdout plain
//	interop snappy-encode N     stdin -> stdout framed stream, written in writes of N bytes
//	interop snappy-decode       stdin framed stream -> stdout
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha1"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"strconv"

	"github.com/golang/snappy"
	"golang.org/x/crypto/pbkdf2"
)

func key(material string) []byte {
	return pbkdf2.Key([]byte(material), []byte("qzv"), 64, 16, sha1.New)
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func main() {
	in, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail(err)
	}
	switch os.Args[1] {
	case "key":
		fmt.Print(hex.EncodeToString(key("")))
	case "encrypt":
		block, _ := aes.NewCipher(key(os.Args[2]))
		iv := make([]byte, aes.BlockSize)
		if _, err := rand.Read(iv); err != nil {
			fail(err)
		}
		out := make([]byte, len(in))
		cipher.NewCFBEncrypter(block, iv).XORKeyStream(out, in)
		os.Stdout.Write(iv)
		os.Stdout.Write(out)
	case "decrypt":
		if len(in) < aes.BlockSize {
			fail(io.ErrUnexpectedEOF)
		}
		block, _ := aes.NewCipher(key(os.Args[2]))
		out := make([]byte, len(in)-aes.BlockSize)
		cipher.NewCFBDecrypter(block, in[:aes.BlockSize]).XORKeyStream(out, in[aes.BlockSize:])
		os.Stdout.Write(out)
	case "snappy-encode":
		n, _ := strconv.Atoi(os.Args[2])
		w := snappy.NewBufferedWriter(os.Stdout)
		for len(in) > 0 {
			k := n
			if k > len(in) {
				k = len(in)
			}
			if _, err := w.Write(in[:k]); err != nil {
				fail(err)
			}
			if err := w.Flush(); err != nil {
				fail(err)
			}
			in = in[k:]
		}
		w.Close()
	case "snappy-decode":
		r := snappy.NewReader(bytesReader(in))
		if _, err := io.Copy(os.Stdout, r); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}

type byteReader struct{ b []byte }

func (r *byteReader) Read(p []byte) (int, error) {
	if len(r.b) == 0 {
		return 0, io.EOF
	}
	n := copy(p, r.b)
	r.b = r.b[n:]
	return n, nil
}

func bytesReader(b []byte) io.Reader { return &byteReader{b} }
