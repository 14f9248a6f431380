#!/usr/bin/env python3
"""The README's guide to the headers names every public header of the tree (headers outside tests/ and internal/);
the fakes of a folder may be named together as "<folder>/fakes/*_fake.h" with each fake's short name."""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def public_headers():
    try:
        listed = subprocess.run(["git", "ls-files", "*.h"], cwd=ROOT, capture_output=True, text=True, check=True)
        paths = listed.stdout.split()
    except (OSError, subprocess.CalledProcessError):
        paths = [os.path.relpath(os.path.join(d, f), ROOT) for d, _, fs in os.walk(ROOT) for f in fs if f.endswith(".h")]
    return sorted(p for p in paths if not re.search(r"(^|/)(tests|internal|build[^/]*)/", p) and "/" in p)


class ReadmeHeadersTest(unittest.TestCase):
    def test_every_public_header_is_in_the_guide(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        for header in public_headers():
            with self.subTest(header):
                if f"`{header}`" in readme:
                    continue
                folder, name = os.path.split(header)
                if folder.endswith("/fakes") and name.endswith("_fake.h"):
                    line = next((l for l in readme.splitlines() if f"`{folder}/*_fake.h`" in l), "")
                    self.assertIn(f"`{name[:-len('_fake.h')]}`", line, f"{header} is missing from the README's guide")
                else:
                    self.fail(f"{header} is missing from the README's guide to the headers")


if __name__ == "__main__":
    unittest.main()
