#!/usr/bin/env python3
"""Every public header of the tree (headers outside tests/ and internal/) is named in the README of its folder or of
an enclosing folder (the top README included); the fakes of a folder may be named together as
"<folder>/fakes/*_fake.h" with each fake's short name. Every folder's README and every page of docs/ is linked from
the top README's table, or from the README of an enclosing folder."""

import os
import re
import subprocess
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIPPED = r"(^|/)(tests|internal|build[^/]*)/"


def tracked(pattern):
    try:
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", pattern], cwd=ROOT,
                                capture_output=True, text=True, check=True)
        return listed.stdout.split()
    except (OSError, subprocess.CalledProcessError):
        suffix = pattern.lstrip("*")
        return [os.path.relpath(os.path.join(d, f), ROOT) for d, _, fs in os.walk(ROOT) for f in fs
                if f.endswith(suffix)]


def public_headers():
    return sorted(p for p in tracked("*.h") if not re.search(SKIPPED, p) and "/" in p)


def enclosing_folders(path):
    """The folders that hold `path`, nearest first, the top folder ("") last."""
    folder = os.path.dirname(path)
    while folder:
        yield folder
        folder = os.path.dirname(folder)
    yield ""


def readme_text(folder):
    try:
        with open(os.path.join(ROOT, folder, "README.md"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def names_header(readme, header):
    if f"`{header}`" in readme:
        return True
    folder, name = os.path.split(header)
    if folder.endswith("/fakes") and name.endswith("_fake.h"):
        return any(f"`{folder}/*_fake.h`" in line and f"`{name[:-len('_fake.h')]}`" in line
                   for line in readme.splitlines())
    return False


class ReadmeHeadersTest(unittest.TestCase):
    def test_every_public_header_is_named_in_the_readme_of_its_folder_or_above(self):
        for header in public_headers():
            with self.subTest(header):
                readmes = [readme_text(folder) for folder in enclosing_folders(header)]
                self.assertTrue(any(names_header(readme, header) for readme in readmes),
                                f"{header} is named in no README of its folder or of a folder above it")

    def test_every_readme_and_docs_page_is_linked_from_above(self):
        pages = [p for p in tracked("*.md") if not re.search(SKIPPED, p)]
        pages = [p for p in pages if os.path.basename(p) == "README.md" and "/" in p or p.startswith("docs/")]
        for page in sorted(pages):
            with self.subTest(page):
                above = list(enclosing_folders(page))
                if os.path.basename(page) == "README.md":
                    above = above[1:]  # a folder's README is linked from the folders above it
                linked = False
                for folder in above:
                    relative = os.path.relpath(os.path.join(ROOT, page), os.path.join(ROOT, folder))
                    linked = linked or f"]({relative})" in readme_text(folder)
                self.assertTrue(linked, f"{page} is linked from no README above it")


if __name__ == "__main__":
    unittest.main()
