"""End-to-end tests of the trusted roots taken from the system's store, with
neither SSL_CERT_FILE nor SSL_CERT_DIR set.

Each run of the binary gets a private mount namespace in which a prepared
copy of /etc/ssl/certs is bound over the real one; nothing outside that run
sees it. The copies hold the system's roots and the test CA:

  directory only   the CA as one more hashed link (<hash>.<n>), the bundle
                   file unchanged: the program uses the directory alone
  bundle only      a directory with nothing but the bundle file, the CA
                   appended to it: no hash links, so libcurl's defaults
                   (bundle and directory) stay
  neither          the system's store as it is

This needs unshare(1) and the right to mount (root, as in CI). Where that
is missing, the whole file exits with code 77, which CTest reports as a
skipped test, never as a pass.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from netfixture import NetTestCase, Response  # noqa: E402

SKIP_EXIT_CODE = 77
SYSTEM_DIR = "/etc/ssl/certs"
BUNDLE_NAME = "ca-certificates.crt"
OK = "OK! Odpowiedź serwera: ".encode()
# Binds the store given as $1 over the system's, then runs the rest.
BIND_AND_RUN = f'mount --bind "$1" {SYSTEM_DIR} && shift && exec "$@"'
# A certificate block that OpenSSL cannot read: a bundle holding it fails
# to load (libcurl: "error setting certificate file").
UNREADABLE_BLOCK = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"


def namespace_problem():
    """Why a run in a private mount namespace is impossible here, or None."""
    if shutil.which("unshare") is None:
        return "unshare(1) is not installed"
    if not os.path.isfile(os.path.join(SYSTEM_DIR, BUNDLE_NAME)):
        return f"no system bundle {SYSTEM_DIR}/{BUNDLE_NAME}"
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f"mount --bind {SYSTEM_DIR} {SYSTEM_DIR}"],
        capture_output=True, timeout=30)
    if probe.returncode != 0:
        return ("cannot bind-mount in a private mount namespace: "
                + probe.stderr.decode(errors="replace").strip())
    return None


def subject_hash(cert):
    done = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert],
                          capture_output=True, check=True, timeout=60)
    return done.stdout.decode().strip()


class SystemStoreTest(NetTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stores = tempfile.mkdtemp(prefix="kelvra-stores-")
        cls.addClassCleanup(shutil.rmtree, cls.stores, True)
        with open(cls.pki.ca.cert) as f:
            cls.ca_pem = f.read()
        with open(os.path.join(SYSTEM_DIR, BUNDLE_NAME)) as f:
            cls.system_bundle = f.read()

    def store(self, name, ca_in_directory=False, ca_in_bundle=False, hashed=True,
              unreadable_block=False):
        """A copy of the system's store: the whole directory, or only the
        bundle when not `hashed`; the test CA added as asked."""
        path = os.path.join(self.stores, name)
        if hashed:
            shutil.copytree(SYSTEM_DIR, path, symlinks=True)
        else:
            os.mkdir(path)
        bundle = self.system_bundle
        if ca_in_bundle:
            bundle += self.ca_pem
        if unreadable_block:
            # In the bundle and, under a hash no subject has here, in the
            # directory: loading the bundle would fail, looking up by
            # subject never reads it.
            bundle += UNREADABLE_BLOCK
            with open(os.path.join(path, "00000000.0"), "w") as f:
                f.write(UNREADABLE_BLOCK)
        with open(os.path.join(path, BUNDLE_NAME), "w") as f:
            f.write(bundle)
        if ca_in_directory:
            shutil.copy(self.pki.ca.cert, os.path.join(path, "kelvra-test-ca.pem"))
            digest = subject_hash(self.pki.ca.cert)
            number = 0
            while os.path.lexists(os.path.join(path, f"{digest}.{number}")):
                number += 1
            os.symlink("kelvra-test-ca.pem", os.path.join(path, f"{digest}.{number}"))
        return path

    def talk_with_store(self, store):
        proxy = self.start_proxy()
        proxy.route("/", Response(200, b"zaufany przez system"))
        launcher = ["unshare", "--mount", "--propagation", "private",
                    "sh", "-c", BIND_AND_RUN, "sh", store]
        return self.talk(self.proxy_env(proxy, SSL_CERT_FILE=None), launcher=launcher)

    def test_ca_in_the_hashed_directory_only(self):
        outcome = self.talk_with_store(self.store("dir-only", ca_in_directory=True))
        self.assertStdout(outcome, self.transcript(OK + b"zaufany przez system\n"))

    def test_bundle_is_not_loaded_when_the_directory_holds_it(self):
        # With the bundle loaded, its unreadable block would end the
        # exchange before any connection; it goes through, so OpenSSL never
        # saw the bundle.
        store = self.store("dir-covers-bundle", ca_in_directory=True, unreadable_block=True)
        outcome = self.talk_with_store(store)
        self.assertStdout(outcome, self.transcript(OK + b"zaufany przez system\n"))

    def test_ca_in_the_bundle_only_with_an_unhashed_directory(self):
        store = self.store("bundle-only", ca_in_bundle=True, hashed=False)
        outcome = self.talk_with_store(store)
        self.assertStdout(outcome, self.transcript(OK + b"zaufany przez system\n"))

    def test_bundle_loaded_when_the_directory_lacks_part_of_it(self):
        # The same unreadable block, now in the bundle only: the directory
        # does not hold the whole bundle, so libcurl's defaults load it, and
        # loading it fails.
        store = self.store("dir-misses-bundle", ca_in_directory=True, unreadable_block=True)
        os.remove(os.path.join(store, "00000000.0"))
        outcome = self.talk_with_store(store)
        cause = self.assertFailureLine(outcome, self.url)
        self.assertIn("certificate", cause)

    def test_ca_in_neither(self):
        outcome = self.talk_with_store(self.store("neither"))
        cause = self.assertFailureLine(outcome, self.url)
        self.assertIn("certificate", cause.lower())


if __name__ == "__main__":
    problem = namespace_problem()
    if problem:
        print(f"SKIPPED: the system-store tests need a private mount namespace: {problem}",
              file=sys.stderr)
        sys.exit(SKIP_EXIT_CODE)
    unittest.main()
