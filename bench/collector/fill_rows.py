"""Fills a collector's SQLite database (made by `serve`, then stopped) with
generated rows in one statement, for the benchmarks that need a large
stage: random checksums, arrivals `step_ms` apart from `first_ms`, late
exactly when the collector would mark them (their whole second past the
deadline's). Receipts are the collector's own, the row's id through the
database's keyed permutation (AES-128 in a ten-round Feistel network of two
20-bit halves), so that `serve` takes the file as one of its own:

    python3 fill_rows.py DATABASE ROWS FIRST_MS STEP_MS DEADLINE_MS
"""
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DIGITS = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
HALF = (1 << 20) - 1


def receipts(key, first_id, count):
    encrypt = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update

    def round_value(index, half):
        block = bytes([index, (half >> 16) & 255, (half >> 8) & 255, half & 255]) + bytes(12)
        out = encrypt(block)
        return ((out[0] << 16) | (out[1] << 8) | out[2]) & HALF

    for n in range(first_id, first_id + count):
        left, right = (n >> 20) & HALF, n & HALF
        for i in range(10):
            left, right = right, left ^ round_value(i, right)
        bits = (left << 20) | right
        text = "".join(DIGITS[(bits >> (5 * (7 - d))) & 31] for d in range(8))
        yield n, text[:4] + "-" + text[4:]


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
