"""The public log as any client of it reads it, for the tests of collectors
that keep one: checkpoints (C2SP tlog-checkpoint in a signed note), entry
tiles (C2SP tlog-tiles bundles) and the RFC 6962 tree hash, written here
again from the RFC and the C2SP formats rather than taken from the collector, so that
a test checks the collector's log against them.
"""

import base64
import hashlib
import threading
import time

import unit_fixture as cf


def leaf_hash(entry):
    return hashlib.sha256(b"\x00" + entry).digest()


def tree_root(leaves):
    """RFC 6962's Merkle tree hash of the leaf hashes `leaves`."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    level = list(leaves)
    # Bottom up: a node left without a right sibling rises as it is, which
    # gives the split at the largest power of two below the size.
    while len(level) > 1:
        level = [hashlib.sha256(b"\x01" + level[i] + level[i + 1]).digest()
                 if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    return level[0]


def parse_checkpoint(note):
    """(origin, size, root, signature lines) of a signed checkpoint; the
    text (C2SP tlog-checkpoint) is the note up to its blank line."""
    text, blank, signatures = note.decode("utf-8").partition("\n\n")
    lines = text.split("\n")
    if not blank or len(lines) < 3:
        raise AssertionError(f"not a signed checkpoint: {note!r}")
    return lines[0], int(lines[1]), base64.b64decode(lines[2], validate=True), signatures


def check_signature(test, note, verifier):
    """The note's signature by `verifier` (name+hash+key) is there and,
    where Python can check Ed25519, valid."""
    name, key_hash, key = verifier.split("+", 2)
    text, _, signatures = note.decode("utf-8").partition("\n\n")
    mine = [line.split(" ")[2] for line in signatures.splitlines()
            if line.startswith("\u2014 ") and line.split(" ")[1] == name]
    test.assertEqual(len(mine), 1, note)
    blob = base64.b64decode(mine[0], validate=True)
    test.assertEqual(blob[:4].hex(), key_hash, note)
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    except ImportError:
        return
    public = base64.b64decode(key, validate=True)
    Ed25519PublicKey.from_public_bytes(public[1:]).verify(blob[4:], (text + "\n").encode())


def tile_index(n):
    """A tile's index as C2SP tlog-tiles writes it: groups of three digits,
    all but the last prefixed with "x"."""
    groups = [f"{n % 1000:03d}"]
    while n >= 1000:
        n //= 1000
        groups.insert(0, f"x{n % 1000:03d}")
    return "/".join(groups)


def log_get(port, path):
    status, _, body = cf.http_request(port, "GET", "/log/" + path)
    return status, body


def log_entries(test, port, size):
    """The first `size` entries of the log served at `port`, from its entry
    tiles (bundles: each entry after its length, two bytes big-endian)."""
    entries = []
    for index in range((size + 255) // 256):
        width = min(256, size - 256 * index)
        path = "tile/entries/" + tile_index(index) + ("" if width == 256 else f".p/{width}")
        status, body = log_get(port, path)
        test.assertEqual(status, 200, f"{path}: {body[:200]!r}")
        at = 0
        while at < len(body):
            length = int.from_bytes(body[at:at + 2], "big")
            entries.append(body[at + 2:at + 2 + length])
            at += 2 + length
        test.assertEqual(at, len(body), f"{path}: a bundle that ends inside an entry")
        test.assertEqual(len(entries), 256 * index + width, path)
    return entries


def entry_text(row):
    """The log's entry for a row of `export` (tlog/format.h)."""
    return (f"{row['sha256']} {row['received_at']} "
            f"{'late' if row['late'] == '1' else 'on-time'}\n").encode()


def wait_checkpoints(ports, size, timeout=cf.WAIT):
    """The checkpoints the collectors at `ports` serve once each has signed
    one of `size` entries (each signs at most once a second, and reads the
    rows the other stored at least once a second)."""
    deadline = time.monotonic() + timeout
    while True:
        notes = [log_get(port, "checkpoint") for port in ports]
        sizes = [parse_checkpoint(body)[1] if status == 200 else None for status, body in notes]
        if sizes == [size] * len(ports):
            return [body for _, body in notes]
        if time.monotonic() > deadline:
            raise AssertionError(f"the collectors serve checkpoints of {sizes}, not {size}")
        time.sleep(0.2)


def check_one_tree(test, ports, exported, verifier, earlier=()):
    """The collectors at `ports`, once caught up, serve one checkpoint of a
    tree of every row of `exported` (export's rows by checksum), signed by
    `verifier`; their entry tiles are the same, hash to its root and hold
    each checksum once, as export has it; and each checkpoint of `earlier`
    (served before) is of the first entries of that same tree. Gives the
    checkpoint and the entries."""
    notes = wait_checkpoints(ports, len(exported))
    test.assertEqual(len(set(notes)), 1, "two checkpoints of one size that differ")
    check_signature(test, notes[0], verifier)
    _, size, root, _ = parse_checkpoint(notes[0])
    entries = [log_entries(test, port, size) for port in ports]
    for other in entries[1:]:
        test.assertTrue(other == entries[0], "two collectors serve different entries")
    leaves = [leaf_hash(e) for e in entries[0]]
    test.assertEqual(tree_root(leaves), root)
    shas = [e[:64].decode() for e in entries[0]]
    test.assertEqual(len(set(shas)), len(shas), "a checksum twice in the log")
    test.assertTrue(set(shas) == exported.keys(), "the log's checksums are not the stored ones")
    for sha, entry in zip(shas, entries[0]):
        test.assertEqual(entry, entry_text(exported[sha]))
    for note in earlier:
        check_signature(test, note, verifier)
        _, n, r, _ = parse_checkpoint(note)
        test.assertLessEqual(n, size, note)
        test.assertEqual(tree_root(leaves[:n]), r,
                         f"a checkpoint served earlier is not of this tree's first entries: {note}")
    return notes[0], entries[0]


class CheckpointWatch:
    """Every distinct checkpoint the collectors at `ports` serve while it
    runs, fetched again and again from a thread of its own; a context
    manager. `notes()` gives them."""

    def __init__(self, ports, interval=0.2):
        self._ports = list(ports)
        self._interval = interval
        self._notes = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=cf.WAIT)

    def _run(self):
        while not self._stop.is_set():
            for port in self._ports:
                try:
                    status, _, body = cf.http_request(port, "GET", "/log/checkpoint", timeout=5)
                except OSError:
                    continue
                if status == 200:
                    with self._lock:
                        self._notes.setdefault(body, port)
            self._stop.wait(self._interval)

    def notes(self):
        with self._lock:
            return list(self._notes)
