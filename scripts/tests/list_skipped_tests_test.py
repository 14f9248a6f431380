#!/usr/bin/env python3
"""Tests of scripts/list_skipped_tests.py on a small ctest log: a skip with its reason, a skip that CI forbids, a
passing test and a failing one."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import list_skipped_tests  # noqa: E402

LOG = """Start testing: Dec 17 04:07 UTC
----------------------------------------------------------
1/4 Testing: Suite.Passes
1/4 Test: Suite.Passes
Output:
----------------------------------------------------------
[ RUN      ] Suite.Passes
[       OK ] Suite.Passes (0 ms)
<end of output>
2/4 Testing: Suite.SkipsWithAReason
Output:
----------------------------------------------------------
[ RUN      ] Suite.SkipsWithAReason
/src/a_test.cc:38: Skipped
needs root: the program runs in a private mount namespace
[  SKIPPED ] Suite.SkipsWithAReason (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Suite.SkipsWithAReason
<end of output>
3/4 Testing: Suite.FailsWhereItMayNotSkip
Output:
----------------------------------------------------------
[ RUN      ] Suite.FailsWhereItMayNotSkip
/src/b_test.cc:12: Not run, which CI=true forbids
the interactive run needs a display (xvfb-run)
[  FAILED  ] Suite.FailsWhereItMayNotSkip (0 ms)
<end of output>
4/4 Testing: Suite.Fails
Output:
----------------------------------------------------------
[ RUN      ] Suite.Fails
/src/c_test.cc:9: Failure
Skipped
[  FAILED  ] Suite.Fails (0 ms)
<end of output>
"""


class ListSkippedTestsTest(unittest.TestCase):
    def test_only_the_skipped_test_is_listed_with_its_reason(self):
        self.assertEqual(list_skipped_tests.skipped(LOG.splitlines(keepends=True)),
                         [("Suite.SkipsWithAReason", "needs root: the program runs in a private mount namespace")])


if __name__ == "__main__":
    unittest.main()
