#!/usr/bin/env python3
"""A release configuration (-DINSTALLER_LOCAL_SERVICES=OFF) carries nothing of the LOCAL environment: no LOCAL rows
in the built service tables, no analytics addresses, no TLS files, no generated trust anchors, the platform
compiled without the environment, no bundle signing with the test authority, no reader of the development download
timings. The build this test belongs to, when it has the environment, carries each of them.

    release_configure_test.py --source <tree> --build <this build folder>
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Configured:
    """What a configured build folder says about the LOCAL environment."""

    def __init__(self, folder):
        self.folder = folder

    def local_rows(self):
        return {
            "service hosts": 'name="LOCAL"' in read(os.path.join(self.folder, "app", "service_hosts.xml")),
            "identity services": 'name="LOCAL"' in read(os.path.join(self.folder, "services", "identity_services.xml")),
        }

    def analytics_addresses(self):
        return re.findall(r"<(?:Stage|Production|Development|QA)>([^<]+)<", read(
            os.path.join(self.folder, "app", "analytics_services.xml")))

    def tls_files(self):
        return sorted(os.listdir(os.path.join(self.folder, "local-ca"))) if os.path.isdir(
            os.path.join(self.folder, "local-ca")) else []

    def generated_anchors(self):
        return os.path.exists(os.path.join(self.folder, "generated", "development_trust_anchors.cc"))

    def platform_flags(self):
        """The LOCAL flag each source of the platform library is compiled with."""
        with open(os.path.join(self.folder, "compile_commands.json"), encoding="utf-8") as f:
            commands = json.load(f)
        flags = set()
        for entry in commands:
            if re.search(r"/platform/(internal/)?[^/]+\.cc$", entry["file"]):
                found = re.search(r"-DINSTALLER_LOCAL_SERVICES_ENABLED=(\d)", entry["command"])
                flags.add(found.group(1) if found else None)
        return flags

    def compiles(self, source):
        """True when a source whose path ends in `source` is compiled."""
        with open(os.path.join(self.folder, "compile_commands.json"), encoding="utf-8") as f:
            return any(entry["file"].endswith(source) for entry in json.load(f))

    def ninja(self):
        return read(os.path.join(self.folder, "build.ninja"))


class ReleaseConfigureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="release-configure-")
        configure = subprocess.run(
            ["cmake", "-S", ARGS.source, "-B", cls.scratch, "-G", "Ninja", "-DINSTALLER_LOCAL_SERVICES=OFF",
             "-DINSTALLER_BUILD_TESTS=OFF", "-DINSTALLER_BUILD_BENCH=OFF"],
            capture_output=True, text=True)
        if configure.returncode != 0:
            raise RuntimeError("the release configuration failed:\n" + configure.stdout + configure.stderr)
        cls.release = Configured(cls.scratch)
        cls.local = Configured(ARGS.build)
        cls.local_enabled = "INSTALLER_LOCAL_SERVICES:BOOL=ON" in read(os.path.join(ARGS.build, "CMakeCache.txt"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_release_carries_nothing_of_the_environment(self):
        self.assertEqual(self.release.local_rows(), {"service hosts": False, "identity services": False})
        self.assertEqual(self.release.analytics_addresses(), [])
        self.assertEqual(self.release.tls_files(), [])
        self.assertFalse(self.release.generated_anchors())
        self.assertEqual(self.release.platform_flags(), {"0"})
        self.assertFalse(self.release.compiles("installer/dev_download_timings.cc"))
        ninja = self.release.ninja()
        self.assertNotIn("sign_install_bundle", ninja)
        self.assertNotRegex(ninja, r"copy \S+local-ca/ca\.pem")

    def test_this_build_carries_the_environment_when_it_has_it(self):
        if not self.local_enabled:
            self.skipTest("this build has no LOCAL environment")
        self.assertEqual(self.local.local_rows(), {"service hosts": True, "identity services": True})
        self.assertTrue(self.local.analytics_addresses())
        self.assertTrue(all(a.startswith("127.0.0.1:") for a in self.local.analytics_addresses()))
        self.assertTrue({"ca.pem", "server.pem", "server.key"} <= set(self.local.tls_files()))
        self.assertTrue(self.local.generated_anchors())
        self.assertEqual(self.local.platform_flags(), {"1"})
        self.assertTrue(self.local.compiles("installer/dev_download_timings.cc"))
        self.assertIn("sign_install_bundle", self.local.ninja())


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
