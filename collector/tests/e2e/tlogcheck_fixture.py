"""tlogcheck (tlogcheck/main.go), the log's formats checked by Go's
golang.org/x/mod/sumdb/note and sumdb/tlog, code that shares no line with
the collector: built here in GOPATH mode, offline, against Debian's
golang-golang-x-mod-dev, into a temporary directory."""

import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GOPATH = "/usr/share/gocode"
XMOD = os.path.join(GOPATH, "src/golang.org/x/mod/sumdb/tlog")


_built = {}


def setUpModule():
    """unittest's module set-up for the modules that use tlogcheck: builds it
    once (see program())."""
    _built["program"], _built["dir"] = build()


def tearDownModule():
    if _built.get("dir"):
        shutil.rmtree(_built.pop("dir"), ignore_errors=True)


def program():
    """The tlogcheck that setUpModule built."""
    return _built["program"]


def build():
    """(the program, the directory to remove afterwards). A missing
    toolchain or library fails the run: it is not skipped."""
    go = shutil.which("go")
    if go is None:
        raise AssertionError("the Go toolchain is missing (Debian's golang-go; "
                             "tools/install-deps.sh installs it)")
    if not os.path.isdir(XMOD):
        raise AssertionError(f"golang.org/x/mod is missing from {GOPATH} (Debian's "
                             "golang-golang-x-mod-dev; tools/install-deps.sh installs it)")
    work = tempfile.mkdtemp(prefix="kelvra-tlogcheck-")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
           "GOPATH": GOPATH, "GO111MODULE": "off", "GOFLAGS": "", "GOPROXY": "off",
           "GOCACHE": os.path.join(work, "cache"), "GOTOOLCHAIN": "local",
           "CGO_ENABLED": "0"}
    program = os.path.join(work, "tlogcheck")
    proc = subprocess.run([go, "build", "-o", program, "main.go"],
                          cwd=os.path.join(HERE, "tlogcheck"), env=env,
                          capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        raise AssertionError("go build of tlogcheck failed: " + proc.stderr.strip())
    return program, work
