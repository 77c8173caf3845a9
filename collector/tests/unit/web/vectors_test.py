"""vectors.json is what makevectors/main.go writes: the known answers the
lookup page's checks are tested against come from Go's sumdb/tlog and
sumdb/note, not from a hand that could have fitted them to our code. Builds
and runs the program offline in GOPATH mode against Debian's
golang-golang-x-mod-dev, as the public log's tests build tlogcheck; a
missing toolchain or library fails the run, it is not skipped."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GOPATH = "/usr/share/gocode"


class VectorsTest(unittest.TestCase):

    def test_the_committed_vectors_are_what_go_writes(self):
        go = shutil.which("go")
        self.assertIsNotNone(go, "the Go toolchain is missing (Debian's golang-go; "
                                 "tools/install-deps.sh installs it)")
        self.assertTrue(os.path.isdir(os.path.join(GOPATH, "src/golang.org/x/mod")),
                        "golang.org/x/mod is missing (Debian's golang-golang-x-mod-dev)")
        work = tempfile.mkdtemp(prefix="kelvra-vectors-")
        self.addCleanup(shutil.rmtree, work, True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
               "GOPATH": GOPATH, "GO111MODULE": "off", "GOFLAGS": "", "GOPROXY": "off",
               "GOCACHE": os.path.join(work, "cache"), "GOTOOLCHAIN": "local",
               "CGO_ENABLED": "0"}
        done = subprocess.run([go, "run", "main.go"], cwd=os.path.join(HERE, "makevectors"),
                              env=env, capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        with open(os.path.join(HERE, "vectors.json"), "rb") as f:
            self.assertEqual(done.stdout, f.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + ["-v"])
