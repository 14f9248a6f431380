#!/usr/bin/env python3
"""Tests of scripts/check_layers.py: small trees with one include each, checked against a small table, and the
real tree against the real table."""

import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import check_layers  # noqa: E402

TABLE = """
platform:
foundation: platform
analytics: foundation
app: analytics
workflow: app
tools: *
tools/stand-in: * testsupport
testsupport: foundation
"""


class Tree:
    def __init__(self, files, table=TABLE):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        os.makedirs(os.path.join(self.root, "scripts"))
        with open(os.path.join(self.root, "scripts", "layers.txt"), "w") as f:
            f.write(table)
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)

    def check(self):
        out = io.StringIO()
        rc = check_layers.run(self.root, os.path.join(self.root, "scripts", "layers.txt"), out)
        self.dir.cleanup()
        return rc, out.getvalue()


BASE = {
    "platform/console_user.h": "#pragma once\n",
    "foundation/logger.h": '#pragma once\n#include "platform/console_user.h"\n',
    "foundation/fakes/clock_fake.h": '#pragma once\n#include "foundation/logger.h"\n',
    "foundation/internal/utf8.h": "#pragma once\n",
    "platform/fakes/console_user_fake.h": '#include "platform/console_user.h"\n',
    "analytics/events.h": '#pragma once\n#include "foundation/logger.h"\n',
    "app/context.h": '#pragma once\n#include "analytics/events.h"\n',
    "testsupport/sandbox.h": '#pragma once\n#include "platform/fakes/console_user_fake.h"\n',
}

# (name, file, text, expected rule fragment or None when the include is allowed)
CASES = [
    ("own folder", "foundation/a.cc", '#include "foundation/logger.h"\n', None),
    ("layer below", "analytics/a.cc", '#include "platform/console_user.h"\n', None),
    ("named subsystem edge", "app/a.cc", '#include "analytics/events.h"\n', None),
    ("transitive edge", "workflow/a.cc", '#include "analytics/events.h"\n', None),
    ("executable sees every library", "tools/x/main.cc", '#include "app/context.h"\n', None),
    ("system header", "platform/a.cc", "#include <gtk/gtk.h>\n#include \"gtest/gtest.h\"\n", None),
    ("test uses sandbox and own fakes", "foundation/tests/a_test.cc",
     '#include "testsupport/sandbox.h"\n#include "foundation/fakes/clock_fake.h"\n', None),
    ("test uses fakes of a lower folder", "analytics/tests/a_test.cc",
     '#include "platform/fakes/console_user_fake.h"\n', None),
    ("own internal header", "foundation/tests/b_test.cc", '#include "foundation/internal/utf8.h"\n', None),
    ("upward include", "foundation/a.cc", '#include "analytics/events.h"\n',
     "foundation/ may not include analytics/ (layers.txt: foundation: platform)"),
    ("include against the edge", "analytics/a.cc", '#include "app/context.h"\n',
     "analytics/ may not include app/"),
    ("test of a lower folder reaches up", "foundation/tests/a_test.cc", '#include "app/context.h"\n',
     "foundation/ may not include app/"),
    ("production code uses a fake", "foundation/a.cc", '#include "foundation/fakes/clock_fake.h"\n',
     "fakes/ are for tests only"),
    ("production code uses test support", "app/a.cc", '#include "testsupport/sandbox.h"\n',
     "testsupport/ is for tests only"),
    ("program whose row names test support", "tools/stand-in/main.cc", '#include "testsupport/sandbox.h"\n', None),
    ("other program uses test support", "tools/x/main.cc", '#include "testsupport/sandbox.h"\n',
     "testsupport/ is for tests only"),
    ("another folder's internal header", "analytics/a.cc", '#include "foundation/internal/utf8.h"\n',
     "foundation/internal/ is private to foundation/"),
    ("another folder's tests", "analytics/tests/a_test.cc", '#include "foundation/tests/helpers.h"\n',
     "foundation/tests/ belongs to foundation's tests"),
    ("folder outside the table", "extras/a.cc", '#include "platform/console_user.h"\n',
     "extras/a.cc lies in no folder of the layer table"),
]


class CheckLayersTest(unittest.TestCase):
    def test_each_include_is_judged_by_its_rule(self):
        for name, path, text, rule in CASES:
            with self.subTest(name):
                files = dict(BASE)
                files["foundation/tests/helpers.h"] = "#pragma once\n"
                files[path] = "// a file\n" + text
                rc, out = Tree(files).check()
                if rule is None:
                    self.assertEqual(rc, 0, out)
                else:
                    self.assertEqual(rc, 1, out)
                    # The failure names the file, the line of the include and the rule.
                    self.assertIn(f"{path}:2: includes", out)
                    self.assertIn(rule, out)

    def test_loop_between_components_fails_with_both_includes(self):
        files = dict(BASE)
        files["foundation/lock.h"] = "#pragma once\n"
        files["foundation/lock.cc"] = '#include "foundation/lock.h"\n#include "foundation/utils.h"\n'
        files["foundation/utils.h"] = "#pragma once\n"
        files["foundation/utils.cc"] = '#include "foundation/utils.h"\n#include "foundation/lock.h"\n'
        rc, out = Tree(files).check()
        self.assertEqual(rc, 1, out)
        self.assertIn("include loop between foundation/lock, foundation/utils", out)
        self.assertIn("foundation/lock.cc:2", out)
        self.assertIn("foundation/utils.cc:2", out)

    def test_linux_source_belongs_to_its_header(self):
        files = dict(BASE)
        files["platform/volumes.h"] = '#pragma once\n'
        files["platform/volumes_linux.cc"] = '#include "platform/volumes.h"\n#include "platform/console_user.h"\n'
        files["platform/console_user_linux.cc"] = '#include "platform/console_user.h"\n#include "platform/volumes.h"\n'
        rc, out = Tree(files).check()
        self.assertEqual(rc, 1, out)
        self.assertIn("include loop between platform/console_user, platform/volumes", out)

    def test_table_with_a_loop_is_refused(self):
        rc, out = Tree(dict(BASE), table="platform: foundation\nfoundation: platform\n").check()
        self.assertEqual(rc, 2, out)
        self.assertIn("layer table has a loop", out)

    def test_the_tree_keeps_its_layers(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        out = io.StringIO()
        rc = check_layers.run(root, os.path.join(root, "scripts", "layers.txt"), out)
        self.assertEqual(rc, 0, out.getvalue())


if __name__ == "__main__":
    unittest.main()
