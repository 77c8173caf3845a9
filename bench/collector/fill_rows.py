"""Fills a collector's SQLite database (made by `serve`, then stopped) with
generated rows in one statement, for the benchmarks that need a large
stage: random checksums, arrivals `step_ms` apart from `first_ms`, late
exactly when the collector would mark them (their whole second past the
deadline's). Receipts are the collector's own, the row's id through the
database's keyed permutation (AES-128 in a ten-round Feistel network of two
20-bit halves), so that `serve` takes the file as one of its own:

    python3 fill_rows.py DATABASE ROWS FIRST_MS STEP_MS DEADLINE_MS
"""
import array
import base64
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DIGITS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
HALF = (1 << 20) - 1


def receipts(key, first_id, count):
    """(id, receipt) for `count` ids from `first_id`. Each round of the
    network runs over all ids at once (one AES call over every block, the
    halves as strings of three big-endian bytes), so that ten million rows
    take seconds rather than the hour of a loop per id."""
    if first_id + count > 1 << 32:
        raise ValueError("ids past 2^32 are not made here")
    encrypt = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update
    low4 = bytes(x & 15 for x in range(256))
    high4 = bytes(x >> 4 for x in range(256))
    shift4 = bytes((x << 4) & 255 for x in range(256))

    def join(*parts):  # equal-length strings, one byte of each in turn
        out = bytearray(len(parts[0]) * len(parts))
        for i, part in enumerate(parts):
            out[i::len(parts)] = part
        return bytes(out)

    def combine(a, b, op):
        return op(int.from_bytes(a, "big"), int.from_bytes(b, "big")).to_bytes(len(a), "big")

    ids = array.array("I", range(first_id, first_id + count))
    if sys.byteorder == "little":
        ids.byteswap()
    raw = ids.tobytes()
    b0, b1, b2, b3 = raw[0::4], raw[1::4], raw[2::4], raw[3::4]
    # left = id >> 20, right = id & (2^20 - 1), each as three bytes.
    left = join(bytes(count), b0.translate(high4),
                combine(b0.translate(shift4), b1.translate(high4), int.__or__))
    right = join(b1.translate(low4), b2, b3)
    zeros = bytes(count)
    for i in range(10):
        blocks = join(bytes([i]) * count, right[0::3], right[1::3], right[2::3],
                      *([zeros] * 12))
        out = encrypt(blocks)
        value = join(out[0::16].translate(low4), out[1::16], out[2::16])
        left, right = right, combine(left, value, int.__xor__)
    # The 40 bits (left << 20 | right) as five bytes, then as eight digits.
    l0, l1, l2 = left[0::3], left[1::3], left[2::3]
    r0, r1, r2 = right[0::3], right[1::3], right[2::3]
    packed = join(combine(l0.translate(shift4), l1.translate(high4), int.__or__),
                  combine(l1.translate(shift4), l2.translate(high4), int.__or__),
                  combine(l2.translate(shift4), r0, int.__or__), r1, r2)
    text = base64.b32encode(packed).translate(
        bytes.maketrans(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", DIGITS.encode()))
    codes = join(*(text[k::8] for k in range(4)), b"-" * count,
                 *(text[k::8] for k in range(4, 8))).decode()
    for k in range(count):
        yield first_id + k, codes[9 * k:9 * k + 9]


def main():
    path, rows, first_ms, step_ms, deadline_ms = sys.argv[1], *map(int, sys.argv[2:6])
    db = sqlite3.connect(path)
    (key,) = db.execute("SELECT key FROM receipt_key WHERE id = 1").fetchone()
    (last,) = db.execute("SELECT coalesce(max(id), 0) FROM submissions").fetchone()
    deadline_s = deadline_ms // 1000
    db.execute("BEGIN")
    db.execute("CREATE TEMP TABLE codes (id INTEGER PRIMARY KEY, receipt TEXT)")
    db.executemany("INSERT INTO codes VALUES (?, ?)", receipts(key, last + 1, rows))
    db.execute(
        "INSERT INTO submissions (id, sha256, received_at_ms, receipt, late, remote_addr)"
        " SELECT id, lower(hex(randomblob(32))), ?1 + (id - ?2) * ?3, receipt,"
        " (?1 + (id - ?2) * ?3) / 1000 > ?4, '127.0.0.1' FROM codes ORDER BY id",
        (first_ms, last + 1, step_ms, deadline_s))
    db.execute("COMMIT")
    db.close()


if __name__ == "__main__":
    main()
