#!/usr/bin/env python3
"""End-to-end checks of kelvra-checksum that need no network: the contest
date gate, the command line, the file check with its checksum line and the
yes/no dialogue. Every case runs the built binary and compares standard
output, standard error and the exit status byte for byte.

No case answers yes to the send question on purpose. As a safety belt every
run gets an HTTPS proxy on a loopback port where nothing listens, so a send
that slipped through fails locally and shows up as an extra output line.
"""

import datetime
import functools
import hashlib
import os
import pwd
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zoneinfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_common as e2e  # noqa: E402
from e2e_common import AFTER_DEADLINE, BEFORE_DEADLINE, clock_at  # noqa: E402

TIMEOUT = 10

CONTEST_Q = e2e.CONTEST_QUESTION.encode()
SEND_Q = e2e.SEND_QUESTION.encode()
CLOSING = (e2e.CLOSING_PROMPT + "\n").encode()
NO_FILE = "Nie podano żadnego pliku\n".encode()
TOO_MANY = "Podano więcej niż jeden plik\n".encode()
SIZE_ERROR = "Błąd odczytu rozmiaru pliku: ".encode()
READ_ERROR = "Błąd odczytu pliku: ".encode()
TOO_BIG = "Przekroczono dozwolony rozmiar pliku: ".encode()


def too_big(size):
    """The size failure for a file of `size` bytes: the share is the size
    divided by the limit, then times 100, in doubles, printed correctly
    rounded to two decimals (ties to even), as Python formats a float."""
    share = size / e2e.MAX_FILE_SIZE * 100.0
    return TOO_BIG + f"{size}/{e2e.MAX_FILE_SIZE} bajtów ({share:.2f}%)".encode()

# FIPS 180-4 example: SHA-256 of "abc".
ABC_SHA256 = b"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest().encode()

_state = {}


def setUpModule():
    if not e2e.BINARY or not os.access(e2e.BINARY, os.X_OK):
        raise RuntimeError("KELVRA_BINARY must name the built kelvra-checksum")
    if e2e.MAX_FILE_SIZE is None:
        raise RuntimeError("KELVRA_MAX_FILE_SIZE must give the build's size limit")
    # Bound but never listening: a connection to it is refused at once.
    dead_end = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    dead_end.bind(("127.0.0.1", 0))
    _state["dead_end"] = dead_end
    _state["proxy"] = "http://127.0.0.1:%d" % dead_end.getsockname()[1]
    # Made reachable for the runs as an unprivileged user.
    _state["dir"] = tempfile.mkdtemp(prefix="kelvra-offline-")
    os.chmod(_state["dir"], 0o755)
    _state["locale"] = PolishLocale(os.path.join(_state["dir"], "locale"))


def tearDownModule():
    _state["locale"].close()
    _state["dead_end"].close()
    for root, dirs, _ in os.walk(_state["dir"]):
        for d in dirs:  # chmod'ed ones included, so that rmtree gets in
            os.chmod(os.path.join(root, d), 0o755)
    shutil.rmtree(_state["dir"], ignore_errors=True)


def offline_env(extra=None):
    env = {"HTTPS_PROXY": _state["proxy"], "https_proxy": _state["proxy"]}
    env.update(extra or {})
    return env


def run(args, stdin=b"", when=BEFORE_DEADLINE, env=None, **kwargs):
    return e2e.run(args, stdin=stdin, when=when, env=offline_env(env),
                   timeout=TIMEOUT, **kwargs)


def b(text):
    return text if isinstance(text, bytes) else os.fsencode(text)


def checksum_run(name, digest):
    """Whole stdout of a run that hashes `name` and gets no at both prompts."""
    return b(name) + b": " + digest + b"\n" + SEND_Q + b"\n" + CLOSING


def failed_run(name, message):
    """Whole stdout of a run whose file check ends with `message`."""
    return b(name) + b": " + message + b"\n" + CLOSING


def sha256(data):
    return hashlib.sha256(data).hexdigest().encode()


def case_dir(name):
    path = os.path.join(_state["dir"], name)
    os.mkdir(path)
    os.chmod(path, 0o755)
    return path


def write(path, data=b"", size=None, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
        if size is not None:
            f.truncate(size)  # sparse: big files cost nothing
    os.chmod(path, mode)
    return path


class RunTest(unittest.TestCase):
    maxDiff = None  # a differing byte deep in a long line must show

    def assertRun(self, result, stdout, stderr=b"", status=0):
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (stdout, stderr, status))


class PolishLocale:
    """LANG and LC_ALL for Polish in UTF-8. Where the system lacks the
    locale it is compiled into a private LOCPATH directory, in the
    background, as that takes a couple of seconds."""

    NAME = "pl_PL.UTF-8"

    def __init__(self, directory):
        self.env = {"LANG": self.NAME, "LC_ALL": self.NAME, "LANGUAGE": "pl"}
        self._build = None
        self._ready = None
        if self._active():
            self._ready = True
            return
        if shutil.which("localedef") is None:
            self._ready = False
            return
        os.makedirs(directory, mode=0o755)
        self.env["LOCPATH"] = directory
        self._build = subprocess.Popen(
            ["localedef", "-i", "pl_PL", "-f", "UTF-8", os.path.join(directory, self.NAME)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _active(self):
        # A program that follows the locale would print "100,00" and
        # Polish error descriptions in it.
        probe = subprocess.run(
            [sys.executable, "-c",
             "import locale; locale.setlocale(locale.LC_ALL, '');"
             "print(locale.localeconv()['decimal_point'])"],
            env=e2e.base_env(self.env), capture_output=True, timeout=TIMEOUT)
        return probe.returncode == 0 and probe.stdout.strip() == b","

    def environment(self, test):
        """The variables, or a skip of `test` when Polish is out of reach."""
        if self._ready is None:
            self._build.wait(timeout=120)
            self._ready = self._active()
        if not self._ready:
            test.skipTest("no pl_PL.UTF-8 locale here and none could be built")
        return dict(self.env)

    def close(self):
        if self._build is not None and self._build.poll() is None:
            self._build.kill()
            self._build.wait()


LOCALES = ("C", "pl_PL.UTF-8")


def locale_env(test, name):
    return {} if name == "C" else _state["locale"].environment(test)


class DateGateTest(RunTest):

    def test_question_comes_only_after_the_deadline_second(self):
        # Local wall clock as the contestant's machine shows it, its zone,
        # and whether that instant lies behind the deadline, 00:00:00 UTC
        # on the build's day. Every point is taken from that deadline.
        second = datetime.timedelta(seconds=1)
        utc = datetime.timezone.utc
        est = datetime.timezone(datetime.timedelta(hours=-5))
        cases = [
            (-second, "UTC", utc, False),
            (datetime.timedelta(0), "UTC", utc, False),
            (datetime.timedelta(milliseconds=999), "UTC", utc, False),
            (second, "UTC", utc, True),
            (datetime.timedelta(days=284, hours=8), "UTC", utc, True),
            (datetime.timedelta(0), "Europe/Warsaw", "Europe/Warsaw", False),
            (second, "Europe/Warsaw", "Europe/Warsaw", True),
            (datetime.timedelta(0), "EST5", est, False),
            (second, "EST5", est, True),
        ]
        for offset, tz, zone, asks in cases:
            with self.subTest(offset=offset, tz=tz):
                if isinstance(zone, str):
                    try:
                        zone = zoneinfo.ZoneInfo(zone)
                    except zoneinfo.ZoneInfoNotFoundError:
                        self.skipTest(f"no zone data for {tz}")
                result = run([], when=clock_at(offset, zone), env={"TZ": tz})
                # End of input answers the contest question with no.
                out = CONTEST_Q + b"\n" if asks else NO_FILE + CLOSING
                self.assertRun(result, out)

    def test_answer_to_the_contest_question(self):
        d = case_dir("gate")
        write(os.path.join(d, "abc.cpp"), b"abc")
        before = run(["abc.cpp"], cwd=d)
        self.assertRun(before, checksum_run("abc.cpp", ABC_SHA256))
        yes = [b"t\n", b"T\n", b"y\n", b"Y\n", b"t", b"tak\n", b"Yes please\n"]
        no = [b"", b"\n", b"n\n", b"N\n", b"nie\n", b" t\n", b"\tt\n", b"\r\n",
              "ť\n".encode(), "Ｔ\n".encode(), b"\xfft\n", b"\xc5t\n", b"\xc5"]
        for answer in yes + no:
            with self.subTest(answer=answer):
                result = run(["abc.cpp"], stdin=answer, when=AFTER_DEADLINE, cwd=d)
                # A yes goes on exactly as a run before the deadline; after
                # a no only the question and its line break stand.
                out = CONTEST_Q + b"\n" + (before.stdout if answer in yes else b"")
                self.assertRun(result, out)

    def test_command_line_is_read_only_after_a_yes(self):
        d = case_dir("gate-cmdline")
        # Opening a FIFO without a writer would hang: the file must not be touched.
        os.mkfifo(os.path.join(d, "fifo"))
        usage = b"Usage of " + b(e2e.BINARY) + b":\n"
        cases = [
            (["-h"], b"t\n", b"", usage, 0),
            (["--help"], b"Y\n", b"", usage, 0),
            (["-h"], b"\n", b"", b"", 0),
            (["-h"], b"", b"", b"", 0),
            (["-x", "fifo"], b"t\n", b"",
             b"flag provided but not defined: -x\n" + usage, 2),
            (["-x", "fifo"], b"n\n", b"", b"", 0),
            (["a", "b"], b"t\n", TOO_MANY + CLOSING, b"", 0),
            (["a", "b"], b"", b"", b"", 0),
        ]
        for args, answer, rest, err, status in cases:
            with self.subTest(args=args, answer=answer):
                result = run(args, stdin=answer, when=AFTER_DEADLINE, cwd=d)
                self.assertRun(result, CONTEST_Q + b"\n" + rest, err, status)


class CommandLineTest(RunTest):

    @classmethod
    def setUpClass(cls):
        cls.dir = case_dir("cmdline")
        write(os.path.join(cls.dir, "a.cpp"), b"abc")
        write(os.path.join(cls.dir, "-name"), b"dash name")
        write(os.path.join(cls.dir, "-"), b"lone dash")
        write(os.path.join(cls.dir, "-h"), b"not help")
        # Opening a FIFO without a writer would hang: these must not be touched.
        os.mkfifo(os.path.join(cls.dir, "fifo1"))
        os.mkfifo(os.path.join(cls.dir, "fifo2"))

    def test_count_of_file_names(self):
        cases = [
            ([], NO_FILE + CLOSING),
            (["fifo1", "fifo2"], TOO_MANY + CLOSING),
            (["a.cpp", "fifo1", "fifo2"], TOO_MANY + CLOSING),
            # Options end at the first name; what follows is a name too.
            (["fifo1", "-x"], TOO_MANY + CLOSING),
            (["fifo1", "-h"], TOO_MANY + CLOSING),
            (["fifo1", "--"], TOO_MANY + CLOSING),
            (["a.cpp"], checksum_run("a.cpp", ABC_SHA256)),
            (["--", "-name"], checksum_run("-name", sha256(b"dash name"))),
            (["--", "-h"], checksum_run("-h", sha256(b"not help"))),
            (["--", "--", "fifo1"], TOO_MANY + CLOSING),
            # A lone dash is the file of that name, not standard input.
            (["-"], checksum_run("-", sha256(b"lone dash"))),
            (["", "-x"], TOO_MANY + CLOSING),
            ([""], failed_run("", SIZE_ERROR + b"stat : no such file or directory")),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                result = run(args, stdin=b"", cwd=self.dir)
                self.assertRun(result, out)

    def test_parser_ends_the_run(self):
        # The program name is printed as given, however odd.
        argv0s = [e2e.BINARY, "kelvra-checksum", "./moje narzędzia/sprawdź"]
        cases = [
            (["-h"], b"", 0),
            (["--help"], b"", 0),
            (["-help"], b"", 0),
            (["--h"], b"", 0),
            (["-h=1"], b"", 0),
            (["--help="], b"", 0),
            (["-h", "-x"], b"", 0),
            (["-x"], b"flag provided but not defined: -x\n", 2),
            (["--x"], b"flag provided but not defined: -x\n", 2),
            (["-xyz=1=2"], b"flag provided but not defined: -xyz\n", 2),
            (["-H"], b"flag provided but not defined: -H\n", 2),
            (["-x=", "-h"], b"flag provided but not defined: -x\n", 2),
            (["---"], b"bad flag syntax: ---\n", 2),
            (["---h"], b"bad flag syntax: ---h\n", 2),
            (["-=h"], b"bad flag syntax: -=h\n", 2),
            (["--=x"], b"bad flag syntax: --=x\n", 2),
        ]
        for i, (args, err, status) in enumerate(cases):
            argv0 = argv0s[i % len(argv0s)]
            with self.subTest(argv0=argv0, args=args):
                # The file behind the option is never looked at.
                result = run(args + ["fifo1"], cwd=self.dir, argv0=argv0)
                usage = b"Usage of " + b(argv0) + b":\n"
                self.assertRun(result, b"", err + usage, status)


class FileCheckTest(RunTest):

    @classmethod
    def setUpClass(cls):
        cls.dir = d = case_dir("files")
        rng = random.Random(20251121)
        limit = e2e.MAX_FILE_SIZE
        cls.limit_data = rng.randbytes(limit)
        write(os.path.join(d, "limit.cpp"), cls.limit_data)
        write(os.path.join(d, "empty.cpp"))
        write(os.path.join(d, "abc.cpp"), b"abc")
        write(os.path.join(d, "crlf.txt"), b"\r\n\x00\xff line \r\n")
        # One byte over; ten and 250 over, where with the limit of 200000
        # the order of the division shows (100.01) and an exact half is
        # rounded to even (100.125 gives 100.12); far over.
        cls.over = (limit + 1, limit + 10, limit + 250, 10 * 1024 * 1024)
        for size in cls.over:
            write(os.path.join(d, f"big{size}"), size=size)
        for name in ("moje rozwiązanie.cpp", "Zażółć gęślą jaźń.py", "100%d%s%n.c",
                     b"\xff\xfe.c", " lead and trail "):
            write(os.path.join(b(d), b(name)), b"abc")
        os.mkdir(os.path.join(d, "katalog"))
        os.symlink("abc.cpp", os.path.join(d, "link.cpp"))
        os.symlink("nowhere.cpp", os.path.join(d, "dangling.cpp"))
        os.symlink("loop.cpp", os.path.join(d, "loop.cpp"))
        os.symlink(f"big{limit + 1}", os.path.join(d, "link-big"))

    def test_outcomes(self):
        d = self.dir
        hashed = [
            ("abc.cpp", ABC_SHA256),
            ("limit.cpp", sha256(self.limit_data)),
            ("empty.cpp", EMPTY_SHA256),
            ("crlf.txt", sha256(b"\r\n\x00\xff line \r\n")),
            ("link.cpp", ABC_SHA256),
            ("./abc.cpp", ABC_SHA256),
            ("katalog/../abc.cpp", ABC_SHA256),
            (os.path.join(d, "abc.cpp"), ABC_SHA256),
            ("moje rozwiązanie.cpp", ABC_SHA256),
            ("Zażółć gęślą jaźń.py", ABC_SHA256),
            ("100%d%s%n.c", ABC_SHA256),
            (b"\xff\xfe.c", ABC_SHA256),
            (" lead and trail ", ABC_SHA256),
            ("/dev/null", EMPTY_SHA256),
        ]
        failed = [
            ("brak.cpp", SIZE_ERROR + b"stat brak.cpp: no such file or directory"),
            ("Brak pliku ąę.cpp",
             SIZE_ERROR + "stat Brak pliku ąę.cpp: no such file or directory".encode()),
            ("katalog", READ_ERROR + b"read katalog: is a directory"),
            ("katalog/", READ_ERROR + b"read katalog/: is a directory"),
            ("dangling.cpp", SIZE_ERROR + b"stat dangling.cpp: no such file or directory"),
            ("loop.cpp", SIZE_ERROR + b"stat loop.cpp: too many levels of symbolic links"),
            ("abc.cpp/x", SIZE_ERROR + b"stat abc.cpp/x: not a directory"),
            ("link-big", too_big(self.over[0])),
            # Reports no size, so only a bounded read can stop it.
            ("/dev/zero", too_big(self.over[0])),
        ]
        failed += [(f"big{size}", too_big(size)) for size in self.over]
        cases = [(n, checksum_run(n, h)) for n, h in hashed]
        cases += [(n, failed_run(n, m)) for n, m in failed]
        for loc in LOCALES:
            for name, out in cases:
                with self.subTest(locale=loc, name=name):
                    result = run([name], cwd=d, env=locale_env(self, loc))
                    self.assertRun(result, out)

    def test_pipe_with_a_writer(self):
        # More than a pipe holds at once, so one read cannot be enough.
        data = random.Random(7).randbytes(min(150000, e2e.MAX_FILE_SIZE))
        d = case_dir("pipes")
        fifo = os.path.join(d, "potok")
        os.mkfifo(fifo)
        for kind in ("named pipe", "anonymous pipe"):
            with self.subTest(kind=kind):
                if kind == "named pipe":
                    name, reader_fd = "potok", None
                    open_writer = lambda: os.open(fifo, os.O_WRONLY)  # noqa: E731
                else:
                    # What a shell's <(cat file) passes: the path of a pipe's
                    # read end, here one this process holds.
                    reader_fd, writer_fd = os.pipe()
                    name = f"/proc/{os.getpid()}/fd/{reader_fd}"
                    open_writer = lambda: writer_fd  # noqa: E731
                writer = threading.Thread(target=feed, args=(open_writer, data), daemon=True)
                writer.start()
                try:
                    result = run([name], cwd=d)
                finally:
                    if reader_fd is not None:
                        os.close(reader_fd)
                    elif writer.is_alive():  # the program never opened it
                        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
                    writer.join(TIMEOUT)
                self.assertRun(result, checksum_run(name, sha256(data)))


def feed(open_writer, data):
    """Writes `data` into a pipe and closes it; gives up quietly when the
    reading side goes away."""
    fd = open_writer()
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


def _become(uid, gid):
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def _blocked_ancestor(path):
    """The first directory on the way to `path` that others cannot enter."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return path
        parent = os.path.dirname(path)
        if parent == path:
            return None
        path = parent


class UnprivilegedUserTest(RunTest):
    """Permission errors, which root never sees: as root the binary runs as
    the user nobody."""

    @classmethod
    def setUpClass(cls):
        cls.preexec = None
        if os.geteuid() == 0:
            try:
                nobody = pwd.getpwnam("nobody")
            except KeyError:
                raise unittest.SkipTest("running as root and there is no user nobody")
            # A partial, unlike a function, stays unbound as a class attribute.
            cls.preexec = functools.partial(_become, nobody.pw_uid, nobody.pw_gid)
            blocked = _blocked_ancestor(_state["dir"])
            if blocked:
                raise unittest.SkipTest(f"user nobody cannot enter {blocked}")
        cls.dir = d = case_dir("unprivileged")
        # The build tree may lie where nobody cannot enter (a clone under
        # /root): nobody runs a copy of the binary from the case directory.
        cls.binary = os.path.join(d, "bin", "kelvra-checksum")
        os.mkdir(os.path.dirname(cls.binary), mode=0o755)
        shutil.copy2(e2e.BINARY, cls.binary)
        write(os.path.join(d, "jawne.cpp"), b"abc")
        write(os.path.join(d, "tajne.cpp"), b"abc", mode=0o000)
        write(os.path.join(d, "tajne duże.cpp"), size=e2e.MAX_FILE_SIZE + 1, mode=0o000)
        os.symlink("tajne.cpp", os.path.join(d, "do tajnego"))
        os.mkdir(os.path.join(d, "zamknięty"), mode=0o700)
        write(os.path.join(d, "zamknięty", "plik.cpp"), b"abc")
        os.chmod(os.path.join(d, "zamknięty"), 0o000)

    def test_permission_errors(self):
        cases = [
            ("jawne.cpp", checksum_run("jawne.cpp", ABC_SHA256)),
            ("tajne.cpp", failed_run(
                "tajne.cpp", READ_ERROR + b"open tajne.cpp: permission denied")),
            ("do tajnego", failed_run(
                "do tajnego", READ_ERROR + b"open do tajnego: permission denied")),
            # The size is checked before the file is opened.
            ("tajne duże.cpp", failed_run(
                "tajne duże.cpp", too_big(e2e.MAX_FILE_SIZE + 1))),
            ("zamknięty/plik.cpp", failed_run(
                "zamknięty/plik.cpp",
                SIZE_ERROR + "stat zamknięty/plik.cpp: permission denied".encode())),
        ]
        for loc in LOCALES:
            for name, out in cases:
                with self.subTest(locale=loc, name=name):
                    result = run([name], cwd=self.dir, env=locale_env(self, loc),
                                 preexec_fn=self.preexec, binary=self.binary)
                    self.assertRun(result, out)


class DialogueTest(RunTest):

    SOURCE = b'#include <cstdio>\nint main() { std::puts("42"); }\n'

    @classmethod
    def setUpClass(cls):
        cls.dir = case_dir("dialogue")
        write(os.path.join(cls.dir, "zadanie.cpp"), b"abc")
        write(os.path.join(cls.dir, "rozw.cpp"), cls.SOURCE)

    def test_typical_run(self):
        result = run(["rozw.cpp"], stdin=b"", cwd=self.dir)
        self.assertEqual(
            (result.stdout.decode(), result.stderr, result.returncode),
            ("rozw.cpp: " + hashlib.sha256(self.SOURCE).hexdigest() + "\n"
             "Czy wysłać przez Internet? [t/N] > \n"
             "Aby zakończyć pracę programu naciśnij enter\n", b"", 0))

    def test_answers_in_one_block_serve_only_the_first_question(self):
        # The contest question takes the whole block; the send question
        # then reads end of input, which is no.
        out = CONTEST_Q + b"\n" + checksum_run("zadanie.cpp", ABC_SHA256)
        for block in (b"t\n\n", b"t\nt\n", b"tt\n", b"tak\nY\n\n"):
            with self.subTest(block=block):
                result = run(["zadanie.cpp"], stdin=block, when=AFTER_DEADLINE, cwd=self.dir)
                self.assertRun(result, out)

    def test_typed_answers_serve_one_question_each(self):
        for when in (BEFORE_DEADLINE, AFTER_DEADLINE):
            with self.subTest(when=when):
                talk = e2e.Conversation(["zadanie.cpp"], env=offline_env(),
                                        cwd=self.dir, when=when)
                self.addCleanup(talk.kill)
                expected = ""
                if when == AFTER_DEADLINE:
                    talk.expect(e2e.CONTEST_QUESTION, timeout=TIMEOUT)
                    talk.answer("t\n")
                    expected += e2e.CONTEST_QUESTION + "\n"
                talk.expect(e2e.SEND_QUESTION, timeout=TIMEOUT)
                talk.answer("nie\n")
                talk.expect(e2e.CLOSING_PROMPT, timeout=TIMEOUT)
                talk.answer("\n")
                out, err, status = talk.finish(timeout=TIMEOUT)
                expected += checksum_run("zadanie.cpp", ABC_SHA256).decode()
                self.assertEqual((out, err, status), (expected, "", 0))

    def test_non_blocking_input_is_waited_on(self):
        # Another program may leave the terminal in O_NONBLOCK mode; each
        # question must still wait for its own answer, not take the empty
        # read as end of input.
        talk = e2e.Conversation(["zadanie.cpp"], env=offline_env(), cwd=self.dir,
                                when=AFTER_DEADLINE, nonblocking_stdin=True)
        self.addCleanup(talk.kill)
        for question, answer in ((e2e.CONTEST_QUESTION, "t\n"),
                                 (e2e.SEND_QUESTION, "nie\n"),
                                 (e2e.CLOSING_PROMPT, "\n")):
            talk.expect(question, timeout=TIMEOUT)
            time.sleep(0.1)  # the answer comes well after the program's first read
            talk.answer(answer)
        out, err, status = talk.finish(timeout=TIMEOUT)
        expected = e2e.CONTEST_QUESTION + "\n" + checksum_run("zadanie.cpp", ABC_SHA256).decode()
        self.assertEqual((out, err, status), (expected, "", 0))


class ManualPageTest(unittest.TestCase):
    """The manual page that the build writes (and the package installs)
    names this build's stage and limits, from the same variables as the
    program."""

    def test_page_carries_the_builds_values(self):
        path = os.environ.get("KELVRA_MAN_PAGE", "")
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        strings = dict(line.split(" ", 2)[1:] for line in lines if line.startswith(".ds "))
        self.assertEqual(strings, {
            "KD": e2e.CONTEST_DEADLINE,
            "KS": e2e.SERVER_URL,
            "KV": strings.get("KV"),  # the program's version, checked by the package test
            "KL": str(e2e.MAX_FILE_SIZE),
            "KT": str(e2e.HTTP_TIMEOUT),
            "KC": str(e2e.HTTP_CONNECT_TIMEOUT),
            "KR": str(e2e.MAX_REQUESTS),
        })
        # The text uses the strings; no limit is written out in it, where it
        # could go stale.
        text = [line for line in lines if not line.startswith((".ds ", '.\\"'))]
        for name in ("KL", "KT", "KC", "KR"):
            with self.subTest(name=name):
                self.assertTrue(any(f"\\*({name}" in line for line in text))
        self.assertFalse([line for line in text if str(e2e.MAX_FILE_SIZE) in line])


if __name__ == "__main__":
    unittest.main()
