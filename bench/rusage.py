#!/usr/bin/env python3
"""Runs one command and writes its CPU time as JSON, to the microsecond
(GNU time prints CPU seconds with two decimals only).

    rusage.py RESULT.json STDIN_FILE STDOUT_FILE -- COMMAND [ARG...]

RESULT.json gets user and sys (CPU seconds of the process and everything it
waited for, from wait4(2)), wall (seconds) and the exit status. stderr goes
to STDOUT_FILE as well. A command that outlives 120 s is killed.

The command is started with posix_spawn, so nothing of this interpreter
runs in the child before the exec. Its peak memory is not reported: the
kernel counts the spawning process's pages into the child's maximum, so
that figure comes from /usr/bin/time -v instead.
"""

import json
import os
import signal
import sys
import time

LIMIT_SECONDS = 120.0


def main():
    if len(sys.argv) < 6 or sys.argv[4] != "--":
        sys.exit(__doc__)
    result_path, stdin_path, stdout_path = sys.argv[1:4]
    command = sys.argv[5:]
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, stdin_path, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_DUP2, 1, 2),
    ]
    start = time.monotonic()
    pid = os.posix_spawnp(command[0], command, os.environ, file_actions=actions)
    killed = False
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            break
        if time.monotonic() - start > LIMIT_SECONDS and not killed:
            os.kill(pid, signal.SIGKILL)
            killed = True
        time.sleep(0.01)
    wall = time.monotonic() - start
    with open(result_path, "w") as f:
        json.dump({"user": usage.ru_utime, "sys": usage.ru_stime, "wall": wall,
                   "status": os.waitstatus_to_exitcode(status), "killed": killed}, f)


if __name__ == "__main__":
    main()
