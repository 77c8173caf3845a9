#!/usr/bin/env python3
"""Runs one command and writes its resource use as JSON, to the microsecond
(GNU time prints CPU seconds with two decimals only).

    rusage.py RESULT.json STDIN_FILE STDOUT_FILE -- COMMAND [ARG...]

RESULT.json gets user and sys (CPU seconds of the process and everything it
waited for), wall (seconds), maxrss_kib and the exit status. stderr goes to
STDOUT_FILE as well. A command that outlives 120 s is killed.
"""

import json
import os
import signal
import subprocess
import sys
import time

LIMIT_SECONDS = 120.0


def main():
    if len(sys.argv) < 6 or sys.argv[4] != "--":
        sys.exit(__doc__)
    result_path, stdin_path, stdout_path = sys.argv[1:4]
    command = sys.argv[5:]
    with open(stdin_path, "rb") as stdin, open(stdout_path, "wb") as stdout:
        start = time.monotonic()
        proc = subprocess.Popen(command, stdin=stdin, stdout=stdout,
                                stderr=subprocess.STDOUT)
        killed = False
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            if time.monotonic() - start > LIMIT_SECONDS and not killed:
                os.kill(proc.pid, signal.SIGKILL)
                killed = True
            time.sleep(0.01)
        wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(result_path, "w") as f:
        json.dump({"user": usage.ru_utime, "sys": usage.ru_stime, "wall": wall,
                   "maxrss_kib": usage.ru_maxrss, "status": proc.returncode,
                   "killed": killed}, f)


if __name__ == "__main__":
    main()
