"""Network side of the end-to-end tests of the submission.

The binary posts to an HTTPS server whose host name does not resolve here.
These tests put a CONNECT proxy on loopback in front of it: the binary is
told about the proxy by HTTPS_PROXY, the proxy accepts the tunnel, ends the
TLS itself with a certificate from a throwaway CA made at test time, and
then plays the collection server from a per-test script of replies. Every
byte the binary sends is recorded, so the tests can check the request as it
was on the wire. Or, given a backend, the proxy only relays the tunnel's
bytes to it, so that the binary talks TLS with a real server.

Everything listens on 127.0.0.1 only, every socket has a timeout, every
thread is a daemon and every wait is bounded.
"""

import dataclasses
import gzip as gzip_module
import hashlib
import http
import ipaddress
import os
import secrets
import select
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

import e2e_common
from e2e_common import (CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION,
                        Conversation, deadline_passed)

# How long a socket operation of the fixture may block.
IO_TIMEOUT = 60.0
# Largest request head the fixture accepts.
HEAD_LIMIT = 64 * 1024


# --------------------------------------------------------------------------
# Certificates


def server_endpoint(url):
    """(host, port, Host header value) of an https URL."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not parts.hostname:
        raise ValueError(f"not an https URL: {url!r}")
    port = parts.port or 443
    host_header = parts.hostname if port == 443 else f"{parts.hostname}:{port}"
    return parts.hostname, port, host_header


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                          timeout=60)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: "
                           f"{done.stderr.decode(errors='replace')}")


_REQ_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""

_LEAF_EXT = """\
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""


@dataclasses.dataclass
class KeyPair:
    cert: str
    key: str


class TestPKI:
    """Throwaway certificates for one test run, made with the openssl CLI.

    ca          the CA the tests trust (SSL_CERT_FILE / SSL_CERT_DIR)
    other_ca    a second CA that nobody trusts unless a test says so
    leaf        the server's host name, signed by `ca`
    wrong_leaf  another host name, signed by `ca`
    other_leaf  the server's host name, signed by `other_ca`
    ca_dir, other_ca_dir: `openssl rehash`ed directories holding one CA each
    empty_dir   a directory without certificates
    """

    WRONG_HOST = "inny-serwer.invalid"

    def __init__(self, host):
        self.dir = tempfile.mkdtemp(prefix="kelvra-pki-")
        try:
            with open(os.path.join(self.dir, "req.cnf"), "w") as f:
                f.write(_REQ_CONFIG)
            self.ca = self._make_ca("ca", "Kelvra e2e test CA")
            self.other_ca = self._make_ca("other-ca", "Kelvra e2e other CA")
            self.leaf = self._make_leaf("leaf", host, self.ca)
            self.wrong_leaf = self._make_leaf("wrong-leaf", self.WRONG_HOST, self.ca)
            self.other_leaf = self._make_leaf("other-leaf", host, self.other_ca)
            self.ca_dir = self._rehashed_dir("ca-dir", self.ca)
            self.other_ca_dir = self._rehashed_dir("other-ca-dir", self.other_ca)
            self.empty_dir = os.path.join(self.dir, "empty-dir")
            os.mkdir(self.empty_dir)
        except BaseException:
            self.cleanup()
            raise

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _make_ca(self, name, common_name):
        pair = KeyPair(self._path(name + ".pem"), self._path(name + ".key"))
        _openssl("req", "-x509", "-new", "-config", "req.cnf", "-extensions", "ca_ext",
                 "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", pair.key, "-out", pair.cert, "-days", "3",
                 "-subj", "/CN=" + common_name, cwd=self.dir)
        return pair

    def _make_leaf(self, name, host, issuer):
        try:
            san = "IP:" + str(ipaddress.ip_address(host))
        except ValueError:
            san = "DNS:" + host
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write(_LEAF_EXT.format(san=san))
        pair = KeyPair(self._path(name + ".pem"), self._path(name + ".key"))
        csr = self._path(name + ".csr")
        _openssl("req", "-new", "-config", "req.cnf", "-newkey", "ec",
                 "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", pair.key, "-out", csr, "-subj", "/CN=" + host, cwd=self.dir)
        _openssl("x509", "-req", "-in", csr, "-CA", issuer.cert, "-CAkey", issuer.key,
                 "-set_serial", str(secrets.randbits(62) + 1), "-days", "3",
                 "-extfile", ext, "-extensions", "leaf_ext", "-out", pair.cert,
                 cwd=self.dir)
        return pair

    def _rehashed_dir(self, name, ca):
        path = self._path(name)
        os.mkdir(path)
        shutil.copy(ca.cert, os.path.join(path, "ca.pem"))
        _openssl("rehash", path, cwd=self.dir)
        return path

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# --------------------------------------------------------------------------
# TLS ClientHello


def parse_client_hello(data):
    """Reads the ClientHello at the start of `data` (raw bytes of one or
    more TLS records). Returns None when more bytes are needed, False when
    the bytes are not a TLS handshake, else a dict with "alpn" (list of
    protocol names, None without the extension) and "sni" (or None)."""
    handshake = b""
    pos = 0
    while True:
        if len(data) < pos + 5:
            return None
        if data[pos] != 0x16:
            return False
        length = int.from_bytes(data[pos + 3:pos + 5], "big")
        if len(data) < pos + 5 + length:
            return None
        handshake += data[pos + 5:pos + 5 + length]
        pos += 5 + length
        if len(handshake) >= 4:
            if handshake[0] != 1:
                return False
            body_len = int.from_bytes(handshake[1:4], "big")
            if len(handshake) >= 4 + body_len:
                return _client_hello_fields(handshake[4:4 + body_len])


def _client_hello_fields(body):
    fields = {"alpn": None, "sni": None}
    # version (2), random (32), session id, cipher suites, compression methods
    pos = 34
    pos += 1 + body[pos]
    pos += 2 + int.from_bytes(body[pos:pos + 2], "big")
    pos += 1 + body[pos]
    if pos + 2 > len(body):
        return fields
    end = pos + 2 + int.from_bytes(body[pos:pos + 2], "big")
    pos += 2
    while pos + 4 <= end:
        kind = int.from_bytes(body[pos:pos + 2], "big")
        size = int.from_bytes(body[pos + 2:pos + 4], "big")
        ext = body[pos + 4:pos + 4 + size]
        pos += 4 + size
        if kind == 16:  # application_layer_protocol_negotiation
            names, i = [], 2
            while i < len(ext):
                n = ext[i]
                names.append(ext[i + 1:i + 1 + n].decode("ascii", "replace"))
                i += 1 + n
            fields["alpn"] = names
        elif kind == 0 and len(ext) >= 5:  # server_name, first entry
            n = int.from_bytes(ext[3:5], "big")
            fields["sni"] = ext[5:5 + n].decode("ascii", "replace")
    return fields


# --------------------------------------------------------------------------
# What the server answers


@dataclasses.dataclass
class Response:
    """One scripted reply.

    body        bytes of the body as meant (before gzip)
    headers     extra headers, in order, as (name, value)
    gzip        compress the body and say so in Content-Encoding
    chunked     send the body with Transfer-Encoding: chunked
    head_delay  seconds to hold back the whole reply after the request
    trickle     (delay, bytes) pieces sent after the head and `body`, each
                after its delay; Content-Length covers them
    declared_length  Content-Length to announce instead of the true one
    close       close the connection after the reply
    drop        close the connection at once, without any reply
    interim     1xx statuses sent, each as a bare head, before the reply
    endless     (piece, most bytes): after the head and `body`, `piece` sent
                again and again, chunked, until the client stops reading or
                `most bytes` have gone; the bytes sent are recorded
    gzip_size   with gzip, a body of this many "A"s compressed as it is sent
                (a small reply that decodes to a huge one); `body` unused
    """
    status: int = 200
    body: bytes = b""
    headers: tuple = ()
    reason: str = None
    gzip: bool = False
    chunked: bool = False
    head_delay: float = 0.0
    trickle: tuple = ()
    declared_length: int = None
    close: bool = False
    drop: bool = False
    interim: tuple = ()
    endless: tuple = None
    gzip_size: int = 0


def redirect(status, location, body=b""):
    return Response(status, body, headers=(("Location", location),))


@dataclasses.dataclass
class RecordedRequest:
    conn: int             # serial number of the TCP connection it came on
    tls: bool             # inside a CONNECT tunnel (else a plain forward request)
    request_line: str
    method: str
    target: str
    headers: list         # (name, value) in order, names in their original case
    body: bytes           # after chunked decoding
    raw_body: bytes       # as on the wire
    chunked: bool

    @property
    def path(self):
        parts = urllib.parse.urlsplit(self.target)
        path = parts.path or "/"
        return path + ("?" + parts.query if parts.query else "")

    def values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def header_map(self):
        """Lower-case name -> list of values."""
        out = {}
        for k, v in self.headers:
            out.setdefault(k.lower(), []).append(v)
        return out


@dataclasses.dataclass
class ConnectRecord:
    conn: int
    request_line: str
    headers: list


@dataclasses.dataclass
class HandshakeRecord:
    conn: int
    offered_alpn: list    # from the ClientHello, None without the extension
    sni: str
    completed: bool = False
    version: str = None
    chosen_alpn: str = None
    error: str = None


class _EOF(Exception):
    pass


class _Wire:
    """Buffered reading from a (TLS or plain) socket."""

    def __init__(self, sock, buf=b""):
        self.sock = sock
        self.buf = buf

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLError, OSError) as e:
            raise _EOF(str(e)) from e
        if not data:
            raise _EOF("end of stream")
        self.buf += data

    def _read_until(self, separator, what):
        while separator not in self.buf:
            if len(self.buf) > HEAD_LIMIT:
                raise _EOF(f"{what} too long")
            self._fill()
        part, self.buf = self.buf.split(separator, 1)
        return part

    def read_head(self):
        return self._read_until(b"\r\n\r\n", "request head")

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_line(self):
        return self._read_until(b"\r\n", "line")


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    request_line = lines[0]
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name, value.strip(" \t")))
    return request_line, headers


def _phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


class ProxyServer:
    """CONNECT proxy on 127.0.0.1 that is also the origin server.

    cert        which KeyPair the TLS end presents
    alpn        protocols the TLS end offers (empty: no ALPN at all)
    tls_versions  (minimum, maximum) ssl.TLSVersion of the TLS end
    connect_status  status answered to CONNECT; anything but 200 refuses
    tunnel_to   (host, port) of a backend: a tunnel then carries the
                client's bytes to it and back untouched instead of ending
                the TLS here (the CONNECT and the ClientHello are still
                recorded; the TLS settings above and the routes go unused)
    stall_handshake  accept the tunnel, read the ClientHello and never
                answer it (a server whose TLS hangs)

    Script replies with route(path, Response or callable(request) -> Response);
    unknown paths get 404.
    """

    def __init__(self, cert, alpn=("http/1.1",), tls_versions=None, connect_status=200,
                 tunnel_to=None, stall_handshake=False):
        self.cert = cert
        self.alpn = list(alpn)
        self.tls_versions = tls_versions
        self.connect_status = connect_status
        self.tunnel_to = tunnel_to
        self.stall_handshake = stall_handshake
        self.routes = {}
        self.sent_endless = []   # bytes of each endless body that went out
        self.requests = []
        self.connects = []
        self.handshakes = []
        self.connections = 0
        self.errors = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._open = set()
        self._sentinels = set()
        self._sentinel_seen = threading.Condition(self._lock)
        self._ctx = self._tls_context()
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._spawn(self._accept_loop)

    # -- scripting and inspection ------------------------------------------

    def route(self, path, reply):
        self.routes[path] = reply

    def snapshot(self):
        """Waits until every connection made so far has been accepted, then
        returns (connections, connects, handshakes, requests) as copies."""
        self.sync()
        with self._lock:
            return (self.connections, list(self.connects), list(self.handshakes),
                    list(self.requests))

    def endless_sent(self, count=1, timeout=10.0):
        """Waits until `count` endless bodies have ended; returns the bytes
        that went out of each."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self.sent_endless) >= count:
                    return list(self.sent_endless)
            time.sleep(0.02)
        raise AssertionError(f"{count} endless bodies did not end within {timeout} s")

    def sync(self, timeout=10.0):
        """Returns once the accept loop has taken every connection that was
        queued before this call: it sends one of its own behind them."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.settimeout(timeout)
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
            with self._lock:
                self._sentinels.add(port)
            probe.connect(("127.0.0.1", self.port))
            with self._lock:
                if not self._sentinel_seen.wait_for(
                        lambda: port not in self._sentinels, timeout):
                    raise AssertionError("proxy accept loop is stuck")
        finally:
            probe.close()

    def close(self):
        self._stop.set()
        self._listener.close()
        with self._lock:
            socks = list(self._open)
        for s in socks:
            try:
                socket.socket.shutdown(s, socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)

    # -- internals ---------------------------------------------------------

    def _tls_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert.cert, self.cert.key)
        if self.alpn:
            ctx.set_alpn_protocols(self.alpn)
        if self.tls_versions:
            ctx.minimum_version, ctx.maximum_version = self.tls_versions
        return ctx

    def _spawn(self, fn, *args):
        t = threading.Thread(target=self._guarded, args=(fn, *args), daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _guarded(self, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # recorded for failure messages, never raised
            with self._lock:
                self.errors.append(f"{fn.__name__}: {type(e).__name__}: {e}")

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], 0.1)
                if not ready:
                    continue
                sock, peer = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if peer[1] in self._sentinels:
                    self._sentinels.discard(peer[1])
                    self._sentinel_seen.notify_all()
                    sock.close()
                    continue
                self.connections += 1
                conn = self.connections
                self._open.add(sock)
            self._spawn(self._serve_connection, sock, conn)

    def _track(self, old, new):
        with self._lock:
            self._open.discard(old)
            self._open.add(new)

    def _serve_connection(self, sock, conn):
        sock.settimeout(IO_TIMEOUT)
        current = sock
        try:
            head = self._peek_head(sock)
            if head is None:
                return
            request_line, headers = _parse_head(head)
            method, _, rest = request_line.partition(" ")
            if method != "CONNECT":
                # A plain http request through the proxy: absolute-form target.
                self._serve_http(_Wire(sock), conn, tls=False, first_head=head)
                return
            with self._lock:
                self.connects.append(ConnectRecord(conn, request_line, headers))
            if self.connect_status != 200:
                body = b"tunnel refused\n"
                sock.sendall(f"HTTP/1.1 {self.connect_status} Refused\r\n"
                             f"Content-Length: {len(body)}\r\n"
                             "Connection: close\r\n\r\n".encode() + body)
                return
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            hello = self._peek_client_hello(sock)
            record = HandshakeRecord(conn, hello and hello["alpn"], hello and hello["sni"])
            with self._lock:
                self.handshakes.append(record)
            if self.tunnel_to:
                self._relay(sock)
                return
            if self.stall_handshake:
                self._stop.wait(IO_TIMEOUT)
                return
            tls = self._ctx.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False)
            current = tls
            self._track(sock, tls)
            try:
                tls.do_handshake()
            except (ssl.SSLError, OSError) as e:
                record.error = str(e)
                return
            record.completed = True
            record.version = tls.version()
            record.chosen_alpn = tls.selected_alpn_protocol()
            self._serve_http(_Wire(tls), conn, tls=True)
        finally:
            with self._lock:
                self._open.discard(current)
            try:
                current.close()
            except OSError:
                pass

    def _relay(self, sock):
        """Carries bytes between the client and the backend, both ways, until
        either side closes or nothing moves for IO_TIMEOUT seconds. An end
        of stream from one side is passed on as a half close."""
        backend = socket.create_connection(self.tunnel_to, timeout=IO_TIMEOUT)
        with self._lock:
            self._open.add(backend)
        try:
            peers = {sock: backend, backend: sock}
            reading = [sock, backend]
            idle_until = time.monotonic() + IO_TIMEOUT
            while reading and not self._stop.is_set() and time.monotonic() < idle_until:
                ready, _, _ = select.select(reading, [], [], 0.1)
                for source in ready:
                    # A side that is gone ends the tunnel, as a real proxy's would.
                    try:
                        data = source.recv(65536)
                        if data:
                            peers[source].sendall(data)
                        else:
                            reading.remove(source)
                            peers[source].shutdown(socket.SHUT_WR)
                    except OSError:
                        return
                    idle_until = time.monotonic() + IO_TIMEOUT
        finally:
            with self._lock:
                self._open.discard(backend)
            backend.close()

    def _peek_until(self, sock, complete):
        """Peeks at the socket until complete(bytes) is not None; returns that."""
        deadline = time.monotonic() + IO_TIMEOUT
        while not self._stop.is_set() and time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if not ready:
                continue
            data = sock.recv(HEAD_LIMIT, socket.MSG_PEEK)
            if not data:
                return None
            result = complete(data)
            if result is not None:
                return result
            if len(data) >= HEAD_LIMIT:
                return None
            time.sleep(0.005)
        return None

    def _peek_head(self, sock):
        """Takes exactly the first request head off the socket (not a byte
        more: after CONNECT the next bytes belong to TLS)."""
        def complete(data):
            end = data.find(b"\r\n\r\n")
            return None if end < 0 else end + 4
        size = self._peek_until(sock, complete)
        if size is None:
            return None
        head = b""
        while len(head) < size:
            data = sock.recv(size - len(head))
            if not data:
                return None
            head += data
        return head[:-4]

    def _peek_client_hello(self, sock):
        result = self._peek_until(sock, parse_client_hello)
        return result or None

    def _serve_http(self, wire, conn, tls, first_head=None):
        head = first_head
        while not self._stop.is_set():
            if head is None:
                try:
                    head = wire.read_head()
                except _EOF:
                    return
            request_line, headers = _parse_head(head)
            head = None
            parts = request_line.split(" ")
            method, target = (parts + ["", ""])[:2]
            fields = {k.lower(): v for k, v in headers}
            chunked = "chunked" in fields.get("transfer-encoding", "").lower()
            if fields.get("expect", "").lower() == "100-continue":
                wire.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            try:
                raw, body = self._read_body(wire, fields, chunked)
            except _EOF:
                return
            req = RecordedRequest(conn, tls, request_line, method, target, headers,
                                  body, raw, chunked)
            with self._lock:
                self.requests.append(req)
            reply = self.routes.get(req.path, Response(404, b"nie ma takiej strony\n"))
            if callable(reply):
                reply = reply(req)
            if not self._send(wire.sock, reply):
                return
            if fields.get("connection", "").lower() == "close":
                return

    @staticmethod
    def _read_body(wire, fields, chunked):
        if chunked:
            raw, body = b"", b""
            while True:
                line = wire.read_line()
                raw += line + b"\r\n"
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailer section
                        trailer = wire.read_line()
                        raw += trailer + b"\r\n"
                        if not trailer:
                            return raw, body
                data = wire.read_exact(size + 2)
                raw += data
                body += data[:-2]
        length = int(fields.get("content-length", "0") or "0")
        data = wire.read_exact(length)
        return data, data

    def _send(self, sock, reply):
        """Writes one reply; True when the connection stays open."""
        if reply.drop:
            return False
        if reply.head_delay and self._stop.wait(reply.head_delay):
            return False
        if reply.endless:
            return self._send_endless(sock, reply)
        if reply.gzip and reply.gzip_size:
            body = _gzip_of_as(reply.gzip_size)
        else:
            body = gzip_module.compress(reply.body) if reply.gzip else reply.body
        rest = b"".join(part for _, part in reply.trickle)
        head = [f"HTTP/1.1 {reply.status} {reply.reason or _phrase(reply.status)}"]
        head += [f"{k}: {v}" for k, v in reply.headers]
        if reply.gzip:
            head.append("Content-Encoding: gzip")
        if reply.chunked:
            head.append("Transfer-Encoding: chunked")
        else:
            length = reply.declared_length
            head.append(f"Content-Length: {len(body) + len(rest) if length is None else length}")
        if reply.close:
            head.append("Connection: close")

        def frame(data):
            if not reply.chunked or not data:
                return data
            return f"{len(data):x}\r\n".encode() + data + b"\r\n"

        if reply.chunked and body:
            # Two chunks, so that a client that stops at the first shows.
            half = len(body) // 2 or len(body)
            payload = frame(body[:half]) + frame(body[half:])
        else:
            payload = frame(body)
        interim = "".join(f"HTTP/1.1 {status} {_phrase(status)}\r\n\r\n"
                          for status in reply.interim)
        try:
            head_bytes = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1")
            sock.sendall(interim.encode() + head_bytes + payload)
            for delay, part in reply.trickle:
                if self._stop.wait(delay):
                    return False
                sock.sendall(frame(part))
            if reply.chunked:
                sock.sendall(b"0\r\n\r\n")
        except (ssl.SSLError, OSError):
            return False
        return not reply.close

    def _send_endless(self, sock, reply):
        """The head, `body` and then `piece` over and over, chunked; the
        count of bytes that went out is recorded in sent_endless."""
        piece, most = reply.endless
        head = [f"HTTP/1.1 {reply.status} {reply.reason or _phrase(reply.status)}"]
        head += [f"{k}: {v}" for k, v in reply.headers]
        head.append("Transfer-Encoding: chunked")
        sent = 0
        try:
            sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
            frame = f"{len(piece):x}\r\n".encode() + piece + b"\r\n"
            if reply.body:
                sock.sendall(f"{len(reply.body):x}\r\n".encode() + reply.body + b"\r\n")
                sent += len(reply.body)
            while sent < most and not self._stop.is_set():
                sock.sendall(frame)
                sent += len(piece)
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self._lock:
                self.sent_endless.append(sent)
        return False


_gzip_cache = {}


def _gzip_of_as(size):
    """gzip of `size` bytes "A", made piecewise (never whole in memory)."""
    if size not in _gzip_cache:
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        block = b"A" * (1 << 20)
        parts = []
        for start in range(0, size, len(block)):
            parts.append(packer.compress(block[:size - start]))
        parts.append(packer.flush())
        _gzip_cache[size] = b"".join(parts)
    return _gzip_cache[size]


# --------------------------------------------------------------------------
# The binary under a dialogue


@dataclasses.dataclass
class Outcome:
    out: bytes
    err: bytes
    status: int
    # Seconds from the answer to the send question until the closing
    # prompt stood on stdout: the exchange and its start-up (None without
    # an answer).
    elapsed: float = None


def talk(fn, env, cwd, answer="t\n", timeout=60, launcher=()):
    """Runs the binary on `fn` through the whole dialogue: answers yes to
    the contest question when the clock makes the binary ask it, answers
    the send question with `answer` (None: end of input there), waits for
    the closing prompt, presses Enter. Returns the Outcome with all of
    stdout as bytes. `launcher` is a command line that ends by running the
    binary with the arguments behind it (as `unshare ... sh -c 'exec "$@"'`
    does)."""
    if launcher:
        conv = _LaunchedConversation(launcher, [fn], env=env, cwd=cwd)
    else:
        conv = Conversation([fn], env=env, cwd=cwd)
    elapsed = None
    try:
        if deadline_passed():
            # Waiting for the line feed behind this answer would race with
            # the lines that follow it at once; the send question ends them.
            conv.expect(CONTEST_QUESTION, timeout)
            conv.answer("t\n")
        conv.expect(SEND_QUESTION, timeout)
        if answer is None:
            # End of input: the closing prompt gets it too.
            conv.proc.stdin.close()
            conv.proc.stdin = None  # communicate() must not flush it
            rest, err = conv.proc.communicate(timeout=timeout)
        else:
            conv.answer(answer)
            started = time.monotonic()
            conv.expect_bytes(CLOSING_PROMPT.encode(), timeout)
            elapsed = time.monotonic() - started
            # Enter at the closing prompt; communicate() then closes stdin.
            rest, err = conv.proc.communicate(b"\n", timeout=timeout)
        conv.out += rest
        return Outcome(conv.out, err, conv.proc.returncode, elapsed)
    finally:
        conv.kill()


class _LaunchedConversation(Conversation):
    """A Conversation whose binary is started through a launcher command."""

    def __init__(self, launcher, args, env=None, cwd=None):
        self.proc = subprocess.Popen(
            list(launcher) + [e2e_common.BINARY] + list(args), stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e2e_common.base_env(env),
            cwd=cwd)
        self.out = b""


class NetTestCase(unittest.TestCase):
    """Base of the submission tests: one PKI and one solution file per
    class, proxies per test, and the expected transcript."""

    maxDiff = None
    SOLUTION = "rozwiazanie.cpp"
    SOLUTION_BYTES = b"#include <cstdio>\nint main() { std::puts(\"42\"); }\n"

    @classmethod
    def setUpClass(cls):
        if not e2e_common.BINARY or not e2e_common.SERVER_URL:
            raise RuntimeError("KELVRA_BINARY and KELVRA_SERVER_URL must be set "
                               "(run through ctest)")
        cls.url = e2e_common.SERVER_URL
        cls.host, cls.port, cls.host_header = server_endpoint(cls.url)
        cls.pki = TestPKI(cls.host)
        cls.addClassCleanup(cls.pki.cleanup)
        cls.workdir = tempfile.mkdtemp(prefix="kelvra-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        with open(os.path.join(cls.workdir, cls.SOLUTION), "wb") as f:
            f.write(cls.SOLUTION_BYTES)
        cls.checksum = hashlib.sha256(cls.SOLUTION_BYTES).hexdigest()
        cls.payload = ('{"sha256":"%s"}' % cls.checksum).encode()

    def start_proxy(self, cert=None, **kwargs):
        proxy = ProxyServer(cert or self.pki.leaf, **kwargs)
        self.addCleanup(proxy.close)
        return proxy

    def proxy_env(self, proxy, **extra):
        """HTTPS_PROXY at `proxy` (None: unset) and the test CA as the only
        trusted root; `extra` overrides, a None value unsets."""
        env = {"HTTPS_PROXY": proxy and proxy.url, "SSL_CERT_FILE": self.pki.ca.cert}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def talk(self, env, answer="t\n", timeout=60, launcher=()):
        outcome = talk(self.SOLUTION, env, self.workdir, answer, timeout, launcher)
        self.assertEqual(outcome.status, 0, outcome)
        self.assertEqual(outcome.err, b"", outcome)
        return outcome

    def head(self):
        """Everything the binary prints up to the send question's answer."""
        text = (CONTEST_QUESTION + "\n") if deadline_passed() else ""
        text += f"{self.SOLUTION}: {self.checksum}\n{SEND_QUESTION}\n"
        return text.encode()

    def transcript(self, result):
        """The whole stdout with `result` (bytes) printed by the submission."""
        return self.head() + result + (CLOSING_PROMPT + "\n").encode()

    def assertStdout(self, outcome, expected):
        """Exact stdout; on a difference both are shown whole."""
        self.assertEqual(outcome.out, expected,
                         f"\nexpected: {expected!r}\nactual:   {outcome.out!r}")

    def assertFailureLine(self, outcome, url):
        """Checks that the submission printed one failure line for `url`;
        returns the cause."""
        prefix = self.head() + f'Wystąpił błąd: Post "{url}": '.encode()
        tail = ("\n" + CLOSING_PROMPT + "\n").encode()
        out = outcome.out
        self.assertTrue(out.startswith(prefix) and out.endswith(tail),
                        f"expected {prefix!r} ... <cause> {tail!r}\n got {out!r}")
        cause = out[len(prefix):-len(tail)]
        self.assertTrue(cause.strip(), f"empty cause in {out!r}")
        self.assertNotIn(b"\n", cause, out)
        return cause.decode("utf-8", "replace")

    def absolute(self, location):
        """`location` resolved against the server's URL."""
        return urllib.parse.urljoin(self.url, location)

    def host_resolves(self):
        """True when the server's host name resolves here; then a direct
        connection would leave the machine, and such a case is skipped."""
        try:
            socket.getaddrinfo(self.host, self.port)
        except OSError:
            return False
        return True
