// Writes the known-answer vectors of tlog_vectors.txt with Go's
// golang.org/x/mod/sumdb/tlog and sumdb/note (Debian's
// golang-golang-x-mod-dev), in GOPATH mode and offline:
//
//	cd tlog/tests/unit/vectors
//	GOPATH=/usr/share/gocode GO111MODULE=off GOPROXY=off go run main.go > tlog_vectors.txt
//
// The test tlog_vectors_from_go runs it again and compares its output with
// the committed file, so the vectors stay Go's own.
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"fmt"
	"os"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

// The leaves: the eight inputs of RFC 6962's reference tests, then lines of
// text, to sizes past one tile (256).
func leaves() [][]byte {
	out := [][]byte{
		{}, {0x00}, {0x10}, {0x20, 0x21}, {0x30, 0x31}, {0x40, 0x41, 0x42, 0x43},
		{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57},
		{0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f},
	}
	for i := len(out); i < 300; i++ {
		out = append(out, []byte(fmt.Sprintf("leaf %d\n", i)))
	}
	return out
}

type store []tlog.Hash

func (s *store) ReadHashes(indexes []int64) ([]tlog.Hash, error) {
	out := make([]tlog.Hash, len(indexes))
	for i, x := range indexes {
		out[i] = (*s)[x]
	}
	return out, nil
}

func hashes(list []tlog.Hash) string {
	if len(list) == 0 {
		return "-"
	}
	parts := make([]string, len(list))
	for i, h := range list {
		parts[i] = hex.EncodeToString(h[:])
	}
	return strings.Join(parts, ",")
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

// A reader that gives the same bytes as the key's seed, so that
// note.GenerateKey makes a known key.
type seedReader struct{ seed []byte }

func (r *seedReader) Read(p []byte) (int, error) {
	n := copy(p, r.seed)
	r.seed = r.seed[n:]
	return n, nil
}

func main() {
	var out bytes.Buffer
	out.WriteString("# Made by tlog/tests/unit/vectors/main.go with Go's golang.org/x/mod/sumdb/tlog\n")
	out.WriteString("# and sumdb/note; do not edit (the test tlog_vectors_from_go compares).\n")
	out.WriteString("# leaf <index> <hex of the leaf's bytes>\n")
	out.WriteString("# root <size> <hex>                      (size 0: SHA-256 of nothing, RFC 6962)\n")
	out.WriteString("# node <level> <index> <hex>             (the stored hash, tlog.StoredHashIndex)\n")
	out.WriteString("# inclusion <index> <size> <hex,...|->    (tlog.ProveRecord)\n")
	out.WriteString("# consistency <old> <new> <hex,...|->     (tlog.ProveTree)\n")
	out.WriteString("# seed <hex>, skey, vkey, text <hex>, note <hex> (note.GenerateKey, note.Sign)\n")
	data := leaves()
	var s store
	for i, d := range data {
		fmt.Fprintf(&out, "leaf %d %s\n", i, hex.EncodeToString(d))
		h, err := tlog.StoredHashes(int64(i), d, &s)
		check(err)
		s = append(s, h...)
	}
	empty := sha256.Sum256(nil)
	fmt.Fprintf(&out, "root 0 %s\n", hex.EncodeToString(empty[:]))
	for n := int64(1); n <= int64(len(data)); n++ {
		h, err := tlog.TreeHash(n, &s)
		check(err)
		fmt.Fprintf(&out, "root %d %s\n", n, hex.EncodeToString(h[:]))
	}
	for _, ln := range [][2]int64{{0, 0}, {0, 1}, {0, 299}, {1, 0}, {1, 149}, {2, 74}, {8, 0}} {
		h := s[tlog.StoredHashIndex(int(ln[0]), ln[1])]
		fmt.Fprintf(&out, "node %d %d %s\n", ln[0], ln[1], hex.EncodeToString(h[:]))
	}
	sizes := []int64{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 31, 32, 33, 255, 256, 257, 300}
	for _, n := range sizes {
		picks := []int64{}
		if n <= 17 {
			for i := int64(0); i < n; i++ {
				picks = append(picks, i)
			}
		} else {
			picks = []int64{0, 1, 2, n / 3, n / 2, n - 2, n - 1}
		}
		for _, i := range picks {
			p, err := tlog.ProveRecord(n, i, &s)
			check(err)
			fmt.Fprintf(&out, "inclusion %d %d %s\n", i, n, hashes(p))
		}
	}
	for _, n := range sizes {
		olds := []int64{}
		if n <= 17 {
			for m := int64(1); m <= n; m++ {
				olds = append(olds, m)
			}
		} else {
			for _, m := range []int64{1, 2, 7, 8, 16, 17, 32, 33, 255, 256, n - 1, n} {
				if m <= n && (len(olds) == 0 || olds[len(olds)-1] < m) {
					olds = append(olds, m)
				}
			}
		}
		for _, m := range olds {
			p, err := tlog.ProveTree(n, m, &s)
			check(err)
			fmt.Fprintf(&out, "consistency %d %d %s\n", m, n, hashes(p))
		}
	}
	seed := make([]byte, 32)
	for i := range seed {
		seed[i] = byte(i*7 + 1)
	}
	skey, vkey, err := note.GenerateKey(&seedReader{append([]byte(nil), seed...)}, "test.example/log")
	check(err)
	signer, err := note.NewSigner(skey)
	check(err)
	text := "test.example/log\n300\n47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n"
	signed, err := note.Sign(&note.Note{Text: text}, signer)
	check(err)
	fmt.Fprintf(&out, "seed %s\n", hex.EncodeToString(seed))
	fmt.Fprintf(&out, "skey %s\n", skey)
	fmt.Fprintf(&out, "vkey %s\n", vkey)
	fmt.Fprintf(&out, "text %s\n", hex.EncodeToString([]byte(text)))
	fmt.Fprintf(&out, "note %s\n", hex.EncodeToString(signed))
	os.Stdout.Write(out.Bytes())
}
