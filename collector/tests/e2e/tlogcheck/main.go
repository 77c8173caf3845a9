// tlogcheck checks the collector's public log with golang.org/x/mod's
// sumdb/note and sumdb/tlog, code that does not share a line with the
// collector: the signatures of its checkpoints, the hashes its tiles serve,
// an inclusion proof of every entry and a consistency proof between every
// two checkpoints.
//
//	tlogcheck genkey NAME SECRETFILE
//	    makes a key with note.GenerateKey, writes the secret key to
//	    SECRETFILE (mode 0600) and prints the verifier key.
//	tlogcheck sign SECRETFILE
//	    signs the text on standard input with note.Sign and prints the note.
//	tlogcheck open VERIFIERKEY NOTEFILE...
//	    opens each note with note.Open and prints one JSON line for each:
//	    {"ok":true,"text":"..."} or {"ok":false,"error":"..."}.
//	tlogcheck check VERIFIERKEY LOGROOT CHECKPOINTFILE...
//	    LOGROOT is http://127.0.0.1:PORT/log/ or a directory. The tiles are
//	    read for the largest checkpoint; every checkpoint must be signed
//	    by the key and be a prefix of every larger one. Prints one JSON
//	    line: {"size":N,"ontime":N,"late":N,"checkpoints":N}.
package main

import (
	"bytes"
	"crypto/rand"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const tileHeight = 8

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "tlogcheck: "+format+"\n", args...)
	os.Exit(1)
}

// logFiles reads the log's files below its root, over HTTP or from a
// directory, once each.
type logFiles struct {
	root   string
	client *http.Client
	cache  map[string][]byte
}

func (l *logFiles) get(path string) ([]byte, error) {
	if data, ok := l.cache[path]; ok {
		return data, nil
	}
	var data []byte
	if strings.HasPrefix(l.root, "http://") {
		resp, err := l.client.Get(l.root + path)
		if err != nil {
			return nil, err
		}
		defer resp.Body.Close()
		data, err = io.ReadAll(resp.Body)
		if err != nil {
			return nil, err
		}
		if resp.StatusCode != 200 {
			return nil, fmt.Errorf("GET %s: %s", l.root+path, resp.Status)
		}
	} else {
		var err error
		if data, err = os.ReadFile(filepath.Join(l.root, path)); err != nil {
			return nil, err
		}
	}
	l.cache[path] = data
	return data, nil
}

// ourPath maps tlog's tile path "tile/8/L/..." to the collector's
// "tile/L/...", and its data tiles "tile/8/data/..." to "tile/entries/...".
func ourPath(t tlog.Tile) string {
	p := t.Path()
	prefix := fmt.Sprintf("tile/%d/", tileHeight)
	if !strings.HasPrefix(p, prefix) {
		fail("unexpected tile path %s", p)
	}
	rest := strings.TrimPrefix(p, prefix)
	if strings.HasPrefix(rest, "data/") {
		return "tile/entries/" + strings.TrimPrefix(rest, "data/")
	}
	return "tile/" + rest
}

type tileReader struct{ files *logFiles }

func (r tileReader) Height() int { return tileHeight }

func (r tileReader) ReadTiles(tiles []tlog.Tile) ([][]byte, error) {
	out := make([][]byte, len(tiles))
	for i, t := range tiles {
		data, err := r.files.get(ourPath(t))
		if err != nil {
			return nil, err
		}
		out[i] = data
	}
	return out, nil
}

func (r tileReader) SaveTiles([]tlog.Tile, [][]byte) {}

type checkpoint struct {
	file string
	tree tlog.Tree
}

func readCheckpoint(file string, verifier note.Verifier) checkpoint {
	msg, err := os.ReadFile(file)
	if err != nil {
		fail("%v", err)
	}
	n, err := note.Open(msg, note.VerifierList(verifier))
	if err != nil {
		fail("%s: note.Open: %v", file, err)
	}
	lines := strings.Split(n.Text, "\n")
	if len(lines) < 4 || lines[0] != verifier.Name() {
		fail("%s: not a checkpoint of %s: %q", file, verifier.Name(), n.Text)
	}
	size, err := strconv.ParseInt(lines[1], 10, 64)
	if err != nil || size < 0 {
		fail("%s: bad size %q", file, lines[1])
	}
	root, err := base64.StdEncoding.DecodeString(lines[2])
	if err != nil || len(root) != tlog.HashSize {
		fail("%s: bad root %q", file, lines[2])
	}
	var h tlog.Hash
	copy(h[:], root)
	return checkpoint{file, tlog.Tree{N: size, Hash: h}}
}

// splitBundle reads an entry bundle: entries each after a two-byte
// big-endian length.
func splitBundle(data []byte) [][]byte {
	var out [][]byte
	for len(data) > 0 {
		if len(data) < 2 {
			fail("a bundle ends inside a length")
		}
		n := int(data[0])<<8 | int(data[1])
		if len(data)-2 < n {
			fail("a bundle's entry runs past its end")
		}
		out = append(out, data[2:2+n])
		data = data[2+n:]
	}
	return out
}

func check(vkey, root string, files []string) {
	verifier, err := note.NewVerifier(vkey)
	if err != nil {
		fail("note.NewVerifier: %v", err)
	}
	if strings.HasPrefix(root, "http://") && !strings.HasSuffix(root, "/") {
		root += "/"
	}
	lf := &logFiles{root: root, client: &http.Client{Timeout: 30 * time.Second},
		cache: map[string][]byte{}}
	var cps []checkpoint
	for _, f := range files {
		cps = append(cps, readCheckpoint(f, verifier))
	}
	if len(cps) == 0 {
		fail("no checkpoint given")
	}
	last := cps[0]
	for _, c := range cps {
		if c.tree.N > last.tree.N {
			last = c
		}
	}
	n := last.tree.N
	hr := tlog.TileHashReader(last.tree, tileReader{lf})
	th, err := tlog.TreeHash(n, hr)
	if err != nil {
		fail("tlog.TreeHash(%d): %v", n, err)
	}
	if th != last.tree.Hash {
		fail("tlog.TreeHash(%d) = %v, the checkpoint says %v", n, th, last.tree.Hash)
	}
	onTime, late := 0, 0
	for k := int64(0); k*256 < n; k++ {
		w := n - k*256
		if w > 256 {
			w = 256
		}
		t := tlog.Tile{H: tileHeight, L: -1, N: k, W: int(w)}
		data, err := lf.get(ourPath(t))
		if err != nil {
			fail("%v", err)
		}
		entries := splitBundle(data)
		if int64(len(entries)) != w {
			fail("%s holds %d entries, not %d", ourPath(t), len(entries), w)
		}
		for j, e := range entries {
			index := k*256 + int64(j)
			proof, err := tlog.ProveRecord(n, index, hr)
			if err != nil {
				fail("tlog.ProveRecord(%d, %d): %v", n, index, err)
			}
			if err := tlog.CheckRecord(proof, n, last.tree.Hash, index, tlog.RecordHash(e)); err != nil {
				fail("tlog.CheckRecord of entry %d %q: %v", index, e, err)
			}
			switch {
			case bytes.HasSuffix(e, []byte(" on-time\n")):
				onTime++
			case bytes.HasSuffix(e, []byte(" late\n")):
				late++
			default:
				fail("entry %d %q is neither on-time nor late", index, e)
			}
		}
	}
	// Every smaller checkpoint is a prefix of every larger one.
	for _, big := range cps {
		if big.tree.N == 0 {
			continue
		}
		bigReader := tlog.TileHashReader(big.tree, tileReader{lf})
		for _, small := range cps {
			if small.tree.N == 0 || small.tree.N > big.tree.N {
				continue
			}
			proof, err := tlog.ProveTree(big.tree.N, small.tree.N, bigReader)
			if err != nil {
				fail("tlog.ProveTree(%d, %d): %v", big.tree.N, small.tree.N, err)
			}
			if err := tlog.CheckTree(proof, big.tree.N, big.tree.Hash, small.tree.N, small.tree.Hash); err != nil {
				fail("tlog.CheckTree %s (%d) -> %s (%d): %v", small.file, small.tree.N, big.file, big.tree.N, err)
			}
		}
	}
	out, _ := json.Marshal(map[string]int64{"size": n, "ontime": int64(onTime), "late": int64(late),
		"checkpoints": int64(len(cps))})
	fmt.Println(string(out))
}

func genkey(name, file string) {
	skey, vkey, err := note.GenerateKey(rand.Reader, name)
	if err != nil {
		fail("note.GenerateKey: %v", err)
	}
	if err := os.WriteFile(file, []byte(skey+"\n"), 0600); err != nil {
		fail("%v", err)
	}
	fmt.Println(vkey)
}

func sign(file string) {
	skey, err := os.ReadFile(file)
	if err != nil {
		fail("%v", err)
	}
	signer, err := note.NewSigner(strings.TrimSpace(string(skey)))
	if err != nil {
		fail("note.NewSigner: %v", err)
	}
	text, err := io.ReadAll(os.Stdin)
	if err != nil {
		fail("%v", err)
	}
	msg, err := note.Sign(&note.Note{Text: string(text)}, signer)
	if err != nil {
		fail("note.Sign: %v", err)
	}
	os.Stdout.Write(msg)
}

func open(vkey string, files []string) {
	verifier, err := note.NewVerifier(vkey)
	if err != nil {
		fail("note.NewVerifier: %v", err)
	}
	for _, f := range files {
		msg, err := os.ReadFile(f)
		if err != nil {
			fail("%v", err)
		}
		var out []byte
		if n, err := note.Open(msg, note.VerifierList(verifier)); err != nil {
			out, _ = json.Marshal(map[string]interface{}{"ok": false, "error": err.Error()})
		} else {
			out, _ = json.Marshal(map[string]interface{}{"ok": true, "text": n.Text})
		}
		fmt.Println(string(out))
	}
}

func main() {
	args := os.Args[1:]
	switch {
	case len(args) == 3 && args[0] == "genkey":
		genkey(args[1], args[2])
	case len(args) >= 4 && args[0] == "check":
		check(args[1], args[2], args[3:])
	case len(args) == 2 && args[0] == "sign":
		sign(args[1])
	case len(args) >= 3 && args[0] == "open":
		open(args[1], args[2:])
	default:
		fail("usage: tlogcheck genkey NAME FILE | tlogcheck sign FILE | " +
			"tlogcheck open VKEY NOTE... | tlogcheck check VKEY LOGROOT CHECKPOINT...")
	}
}
