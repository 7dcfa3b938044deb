"""The package and the Python examples type-check under mypy --strict."""

import glob
import importlib.util
import os
import subprocess
import sys
import unittest

from .support import PACKAGE_DIR, ROOT


class TypingTest(unittest.TestCase):
    def test_package_and_examples_pass_mypy_strict(self):
        if importlib.util.find_spec("mypy") is None:
            self.skipTest("mypy is not installed (Debian: python3-mypy)")
        examples = sorted(glob.glob(os.path.join(ROOT, "examples", "python", "*.py")))
        self.assertTrue(examples, "no Python examples found")
        # No cache: nothing is written into the source tree, and a run costs seconds.
        run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
                              os.path.join(PACKAGE_DIR, "vexa_core")] + examples,
                             cwd=PACKAGE_DIR, env=dict(os.environ, MYPYPATH=PACKAGE_DIR),
                             capture_output=True, text=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
