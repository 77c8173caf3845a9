#!/usr/bin/env python3
"""Runs one end-to-end test script for CTest and turns its outcome into an
exit status that CTest can tell apart:

  0   every case ran and passed;
  1   a case failed or broke, or the script ran no case at all;
  77  nothing failed, but the script or some of its cases were skipped
      (CTest's SKIP_RETURN_CODE for these tests: reported as Skipped).

A skipped case therefore never passes for a passed one. The skipped cases
and their reasons are listed at the end of the output.

The script runs as its own main program, so whatever it checks before it
calls unittest.main() still happens (and may itself exit with 77); only
unittest.main() is replaced by the run that reports skips.

    run_suite.py test_offline.py [-v]
"""

import os
import runpy
import sys
import unittest

SKIPPED = 77


def outcome(result, name):
    """The exit status for a finished run of `name`."""
    if not result.wasSuccessful():
        return 1
    if result.skipped:
        print(f"\n{name}: {len(result.skipped)} skipped, {result.testsRun} run; "
              "reported as skipped, not as passed:")
        for test, reason in result.skipped:
            print(f"  {test}: {reason}")
        return SKIPPED
    if result.testsRun == 0:
        print(f"\n{name}: no case ran")
        return 1
    return 0


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = os.path.abspath(argv[1])
    name = os.path.basename(path)
    verbosity = 2 if "-v" in argv[2:] else 1
    # The scripts import their shared modules from their own directory and
    # see no arguments of ours.
    sys.path.insert(0, os.path.dirname(path))
    sys.argv = [path]

    def run_tests(*_args, **_kwargs):
        # Called by the script as unittest.main(): its module is __main__.
        suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
        result = unittest.TextTestRunner(verbosity=verbosity).run(suite)
        sys.exit(outcome(result, name))

    unittest.main = run_tests
    runpy.run_path(path, run_name="__main__")
    print(f"\n{name} ended without running its cases")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
