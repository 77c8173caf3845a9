"""A throwaway PostgreSQL server for the tests, started from Debian's binaries.

`initdb` makes a cluster in a temporary directory, `pg_ctl` starts it with
its Unix socket in that same directory (no TCP unless asked for), and every
wait is bounded. PostgreSQL refuses to run as root, so when the tests run as
root the server runs as `nobody`, which owns the directory.

The collector connects as a role of its own that is not a superuser and
owns its database, with a password (scram-sha-256 on the socket): the
collector must be able to create and migrate its schema with no more than
that. The superuser `postgres` (trusted on the socket) is only for the tests'
own inspection through psql.

Run as a program it wraps a command (used for the C++ tests of the store):

    python3 pgfixture.py run -- COMMAND ARG...

starts a server, runs COMMAND with KELVRA_TEST_PG_URI (the collector's URI),
KELVRA_TEST_PG_STOP and KELVRA_TEST_PG_START (shell commands that stop and
start the same server) and KELVRA_TEST_PG_LOST_COMMIT_URI (the same database
through a CommitCutter) in its environment, then stops the server and
removes the directory; its exit status is COMMAND's.
"""

import contextlib
import os
import pwd
import re
import secrets
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PG_BIN = os.environ.get("KELVRA_PG_BIN", "/usr/lib/postgresql/15/bin")
# Bound on every pg_ctl wait (start, stop) and on every psql call.
PG_TIMEOUT = 60
ROLE = "kelvra"
DATABASE = "kelvra"
SUPERUSER = "postgres"

_PG_ENV_PREFIXES = ("PG",)


def available():
    """True when the PostgreSQL server binaries are installed."""
    return all(os.access(os.path.join(PG_BIN, name), os.X_OK)
               for name in ("initdb", "pg_ctl", "postgres"))


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _clean_env():
    # PGHOST, PGUSER, PGDATA... of the developer's shell must not steer the
    # tools to another server.
    env = {k: v for k, v in os.environ.items() if not k.startswith(_PG_ENV_PREFIXES)}
    env["LC_ALL"] = "C"
    return env


class PostgresServer:
    """One cluster in its own temporary directory; a context manager.

    `tcp=True` also listens on 127.0.0.1 at a free port (`self.port`);
    otherwise only the Unix socket in `self.base` answers."""

    def __init__(self, tcp=False, fsync=True, base=None):
        self.tcp = tcp
        self.fsync = fsync
        self.password = secrets.token_hex(16)
        self._owns_base = base is None
        self.base = base or tempfile.mkdtemp(prefix="kelvra-pg-")
        self.data = os.path.join(self.base, "data")
        self.log = os.path.join(self.base, "postgresql.log")
        self.port = _free_port() if tcp else 5432
        self.user = None  # (uid, gid) to run the server as, None: as ourselves
        if os.geteuid() == 0:
            entry = pwd.getpwnam("nobody")
            self.user = (entry.pw_uid, entry.pw_gid)
        else:
            st = os.stat(self.base)
            if st.st_uid != os.geteuid():
                self.user = (st.st_uid, st.st_gid)

    @classmethod
    def attach(cls, base):
        """The server of an existing directory made by another process."""
        server = cls(base=base)
        st = os.stat(base)
        server.user = (st.st_uid, st.st_gid) if st.st_uid != os.geteuid() else None
        with open(os.path.join(base, "port")) as f:
            server.port = int(f.read())
        return server

    # ----------------------------------------------------------------------
    # Life cycle

    def __enter__(self):
        try:
            self.create()
            self.start()
            self.create_role()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _as_owner(self, argv, timeout=PG_TIMEOUT, check=True):
        kwargs = {}
        if self.user is not None:
            kwargs = {"user": self.user[0], "group": self.user[1], "extra_groups": []}
        done = subprocess.run(argv, capture_output=True, timeout=timeout, cwd=self.base,
                              env=_clean_env(), **kwargs)
        if check and done.returncode != 0:
            raise RuntimeError(
                f"{' '.join(argv)} failed ({done.returncode}): "
                f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}"
                f"{self.log_tail()}")
        return done

    def create(self):
        """initdb and the configuration; the server is not started."""
        os.chmod(self.base, 0o755)
        if self.user is not None:
            os.chown(self.base, *self.user)
        with open(os.path.join(self.base, "port"), "w") as f:
            f.write(str(self.port))
        # The directory must be reachable for the server's user all the way down.
        self._as_owner(["test", "-w", self.base])
        self._as_owner([os.path.join(PG_BIN, "initdb"), "-D", self.data, "-U", SUPERUSER,
                        "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions",
                        "--auth-local=trust", "--auth-host=scram-sha-256"])
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write(f"local all {SUPERUSER} trust\n"
                    "local all all scram-sha-256\n"
                    "host all all 127.0.0.1/32 scram-sha-256\n")
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("\n# kelvra tests\n"
                    f"listen_addresses = '{'127.0.0.1' if self.tcp else ''}'\n"
                    f"port = {self.port}\n"
                    f"unix_socket_directories = '{self.base}'\n"
                    f"fsync = {'on' if self.fsync else 'off'}\n"
                    "max_connections = 40\n"
                    "shared_buffers = 32MB\n"
                    "password_encryption = 'scram-sha-256'\n")

    def start(self):
        """Starts the server and waits until it accepts connections."""
        self._as_owner([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-l", self.log,
                        "-w", "-t", str(PG_TIMEOUT), "start"], timeout=PG_TIMEOUT + 10)

    def stop(self, mode="fast"):
        """Stops the server (`fast`: ends every session at once, as an
        organiser's restart or a failover does; `immediate`: no shutdown
        checkpoint, as a crash). Kills the postmaster if pg_ctl cannot."""
        pid = self._postmaster_pid()
        if pid is None:
            return
        done = self._as_owner([os.path.join(PG_BIN, "pg_ctl"), "-D", self.data, "-m", mode,
                               "-w", "-t", str(PG_TIMEOUT), "stop"],
                              timeout=PG_TIMEOUT + 10, check=False)
        if done.returncode != 0 and self._postmaster_pid() == pid:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            deadline = time.monotonic() + PG_TIMEOUT
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)

    def close(self):
        """Stops the server if it runs and removes the directory."""
        try:
            if os.path.isdir(self.data):
                self.stop()
        finally:
            if self._owns_base:
                shutil.rmtree(self.base, ignore_errors=True)

    def _postmaster_pid(self):
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                pid = int(f.readline())
        except (OSError, ValueError):
            return None
        return pid if os.path.exists(f"/proc/{pid}") else None

    def running(self):
        return self._postmaster_pid() is not None

    def log_tail(self, lines=30):
        try:
            with open(self.log, errors="replace") as f:
                return "\n--- postgresql.log ---\n" + "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    # ----------------------------------------------------------------------
    # Roles and access

    def create_role(self, role=ROLE, database=DATABASE, password=None):
        """A login role that is no superuser, may create no roles or
        databases, and owns `database` (created here)."""
        password = password or self.password
        self.sql(f"CREATE ROLE {role} LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE "
                 f"PASSWORD '{password}'")
        self.sql(f"CREATE DATABASE {database} OWNER {role}")
        # The collector is to manage its own schema, nothing more.
        self.sql(f"REVOKE ALL ON DATABASE {database} FROM PUBLIC")

    def uri(self, role=ROLE, database=DATABASE, password=None, **params):
        """libpq URI for `role` over the Unix socket (or TCP when the
        server listens there and `tcp=True` is passed)."""
        password = password or self.password
        if params.pop("tcp", False):
            base = f"postgresql://{role}:{password}@127.0.0.1:{self.port}/{database}"
        else:
            base = (f"postgresql://{role}:{password}@/{database}"
                    f"?host={self.base}&port={self.port}")
        if params:
            sep = "&" if "?" in base else "?"
            base += sep + "&".join(f"{k}={v}" for k, v in params.items())
        return base

    def sql(self, statement, database="postgres"):
        """Runs SQL as the superuser; returns psql's unaligned output."""
        done = subprocess.run(
            [os.path.join(PG_BIN, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
             "-h", self.base, "-p", str(self.port), "-U", SUPERUSER, "-d", database,
             "-c", statement],
            capture_output=True, timeout=PG_TIMEOUT, env=_clean_env())
        if done.returncode != 0:
            raise RuntimeError(f"psql {statement!r} failed: "
                               f"{done.stderr.decode(errors='replace')}")
        return done.stdout.decode()


class CommitCutter:
    """A TCP relay on 127.0.0.1 in front of the server that, once, loses the
    answer to a COMMIT: in the first session that executes the prepared
    statement "insert", it passes the client's COMMIT on, waits until the
    server has answered that it committed, and then closes both connections
    without passing the answer back. The client's transaction is durable,
    but the client cannot know it."""

    # A simple-protocol query "COMMIT", and the server's CommandComplete for it.
    COMMIT = b"Q" + struct.pack(">I", 4 + 7) + b"COMMIT\0"
    COMMITTED = b"C" + struct.pack(">I", 4 + 7) + b"COMMIT\0"
    # Bind of the prepared statement "insert" to the unnamed portal.
    BIND_INSERT = re.compile(rb"B....\x00insert\x00", re.S)

    def __init__(self, server_port):
        self.server_port = server_port
        self.cuts = 0
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.2)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=PG_TIMEOUT)
        self._listener.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                client, _ = self._listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        try:
            server = socket.create_connection(("127.0.0.1", self.server_port), timeout=PG_TIMEOUT)
        except OSError:
            client.close()
            return
        tail = b""  # the end of what the client sent, for patterns split across reads
        inserted = cutting = False
        limit = time.monotonic() + 10 * PG_TIMEOUT
        with client, server:
            while not self._stop.is_set() and time.monotonic() < limit:
                ready, _, _ = select.select([client, server], [], [], 0.2)
                for sock in ready:
                    try:
                        data = sock.recv(65536)
                    except OSError:
                        return
                    if not data:
                        return
                    if sock is server:
                        if cutting:
                            if self.COMMITTED in data:
                                return  # committed: drop the answer and both ends
                            continue
                        client.sendall(data)
                        continue
                    window = tail + data
                    tail = window[-64:]
                    inserted = inserted or self.BIND_INSERT.search(window) is not None
                    with self._lock:
                        if self.cuts == 0 and inserted and self.COMMIT in window:
                            self.cuts += 1
                            cutting = True
                    server.sendall(data)


def _main(argv):
    if len(argv) >= 2 and argv[0] == "run" and argv[1] == "--" and len(argv) > 2:
        if not available():
            print(f"pgfixture: PostgreSQL server binaries not found in {PG_BIN}",
                  file=sys.stderr)
            return 1
        with PostgresServer(tcp=True) as server:
            cutter = CommitCutter(server.port)
            me = shlex.quote(os.path.abspath(__file__))
            env = dict(os.environ)
            env["KELVRA_TEST_PG_URI"] = server.uri()
            env["KELVRA_TEST_PG_LOST_COMMIT_URI"] = (
                f"postgresql://{ROLE}:{server.password}@127.0.0.1:{cutter.port}/{DATABASE}"
                "?sslmode=disable&gssencmode=disable")
            env["KELVRA_TEST_PG_STOP"] = f"{shlex.quote(sys.executable)} {me} stop {server.base}"
            env["KELVRA_TEST_PG_START"] = f"{shlex.quote(sys.executable)} {me} start {server.base}"
            child = subprocess.Popen(argv[2:], env=env)

            def forward(signum, _frame):
                child.send_signal(signum)
            signal.signal(signal.SIGTERM, forward)
            signal.signal(signal.SIGINT, forward)
            status = child.wait()
            cutter.close()
            if status != 0:
                sys.stderr.write(server.log_tail())
            return status if status >= 0 else 128 - status
    if len(argv) == 2 and argv[0] in ("stop", "start"):
        server = PostgresServer.attach(argv[1])
        server.stop() if argv[0] == "stop" else server.start()
        return 0
    print("usage: pgfixture.py run -- COMMAND... | stop DIR | start DIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
