// makevectors writes the known answers that the lookup page's checks
// (collector/pages/web/log_checks.js) are tested against, made by
// golang.org/x/mod's sumdb/tlog and sumdb/note, code that shares nothing
// with ours: leaf hashes and roots of trees of 1 to 13 entries, the
// inclusion proof of every entry in every tree, the consistency proof
// between every two trees, verifier keys, and checkpoints signed by one
// key or two. Its keys come from a fixed seed, so it writes the same bytes
// every run. Built and run in GOPATH mode against Debian's
// golang-golang-x-mod-dev (see vectors_test.py beside it):
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go run main.go > ../vectors.json
package main

import (
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"strconv"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const (
	entries = 13
	origin  = "sumy.kelvra.test/etap-testowy"
)

// seeded gives the bytes of SHA-256(seed || counter), counter by counter: a
// fixed stream for GenerateKey.
type seeded struct {
	seed    string
	counter int
	buffer  []byte
}

func (s *seeded) Read(p []byte) (int, error) {
	for len(s.buffer) < len(p) {
		sum := sha256.Sum256([]byte(s.seed + strconv.Itoa(s.counter)))
		s.counter++
		s.buffer = append(s.buffer, sum[:]...)
	}
	n := copy(p, s.buffer)
	s.buffer = s.buffer[n:]
	return n, nil
}

func b64(h tlog.Hash) string { return base64.StdEncoding.EncodeToString(h[:]) }

func b64s(hs []tlog.Hash) []string {
	out := []string{}
	for _, h := range hs {
		out = append(out, b64(h))
	}
	return out
}

func must(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "makevectors:", err)
		os.Exit(1)
	}
}

type inclusion struct {
	Index int64    `json:"index"`
	Size  int64    `json:"size"`
	Proof []string `json:"proof"`
}

type consistency struct {
	Old   int64    `json:"old"`
	New   int64    `json:"new"`
	Proof []string `json:"proof"`
}

type checkpoint struct {
	Size int64  `json:"size"`
	Note string `json:"note"`
}

type vectors struct {
	Comment     string        `json:"comment"`
	VerifierKey string        `json:"verifierKey"`
	OtherKey    string        `json:"otherKey"`
	SameNameKey string        `json:"sameNameKey"`
	Entries     []string      `json:"entries"`
	LeafHashes  []string      `json:"leafHashes"`
	Roots       []string      `json:"roots"` // roots[n-1]: the tree of n entries
	Inclusion   []inclusion   `json:"inclusion"`
	Consistency []consistency `json:"consistency"`
	Checkpoints []checkpoint  `json:"checkpoints"`
	// Signed by the key above and by the other one.
	Cosigned string `json:"cosigned"`
}

func key(seed, name string) (note.Signer, string) {
	skey, vkey, err := note.GenerateKey(&seeded{seed: seed}, name)
	must(err)
	signer, err := note.NewSigner(skey)
	must(err)
	return signer, vkey
}

func main() {
	signer, vkey := key("kelvra lookup page vectors", origin)
	other, otherKey := key("another log", "inny.example/log")
	_, sameNameKey := key("the same name, another key", origin)

	v := vectors{
		Comment: "Made by collector/tests/unit/web/makevectors/main.go with golang.org/x/mod " +
			"sumdb/tlog and sumdb/note; do not edit (vectors_test.py checks that it is " +
			"what the program writes).",
		VerifierKey: vkey, OtherKey: otherKey, SameNameKey: sameNameKey,
	}
	var stored []tlog.Hash
	reader := tlog.HashReaderFunc(func(indexes []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(indexes))
		for i, at := range indexes {
			out[i] = stored[at]
		}
		return out, nil
	})
	roots := []tlog.Hash{}
	for n := int64(0); n < entries; n++ {
		late := "on-time"
		if n >= 10 {
			late = "late"
		}
		sum := sha256.Sum256([]byte("rozwiązanie " + strconv.FormatInt(n, 10)))
		entry := fmt.Sprintf("%x 2025-11-20T23:%02d:%02d.%03dZ %s\n", sum, 40+n, n*4, n*37, late)
		hashes, err := tlog.StoredHashes(n, []byte(entry), reader)
		must(err)
		stored = append(stored, hashes...)
		v.Entries = append(v.Entries, entry)
		v.LeafHashes = append(v.LeafHashes, b64(tlog.RecordHash([]byte(entry))))
		root, err := tlog.TreeHash(n+1, reader)
		must(err)
		roots = append(roots, root)
	}
	v.Roots = b64s(roots)
	for size := int64(1); size <= entries; size++ {
		for index := int64(0); index < size; index++ {
			p, err := tlog.ProveRecord(size, index, reader)
			must(err)
			must(tlog.CheckRecord(p, size, roots[size-1], index, tlog.RecordHash([]byte(v.Entries[index]))))
			v.Inclusion = append(v.Inclusion, inclusion{index, size, b64s(p)})
		}
		for old := int64(1); old <= size; old++ {
			p, err := tlog.ProveTree(size, old, reader)
			must(err)
			must(tlog.CheckTree(p, size, roots[size-1], old, roots[old-1]))
			v.Consistency = append(v.Consistency, consistency{old, size, b64s(p)})
		}
	}
	for _, size := range []int64{1, 7, 10, 13} {
		text := fmt.Sprintf("%s\n%d\n%s\n", origin, size, b64(roots[size-1]))
		signed, err := note.Sign(&note.Note{Text: text}, signer)
		must(err)
		v.Checkpoints = append(v.Checkpoints, checkpoint{size, string(signed)})
	}
	text := fmt.Sprintf("%s\n%d\n%s\n", origin, int64(entries), b64(roots[entries-1]))
	cosigned, err := note.Sign(&note.Note{Text: text}, other, signer)
	must(err)
	v.Cosigned = string(cosigned)

	out, err := json.MarshalIndent(v, "", " ")
	must(err)
	os.Stdout.Write(append(out, '\n'))
}
