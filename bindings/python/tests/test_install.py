"""The pure-Python package (without the library inside) installed into a fresh
virtual environment, for users who bring their own library."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from .support import PACKAGE_DIR, ScriptedServer, answer, write_agent_config

SCRIPT = textwrap.dedent("""\
    import os, vexa_core
    with vexa_core.Session(base_dir=os.environ["APP_DIR"], policy=vexa_core.POLICY_NO_LOCAL_MEMORY) as s:
        for event in s.stream("Hello!"):
            if isinstance(event, vexa_core.ContentDelta):
                print(event.text, end="", flush=True)
    """)


class InstallTest(unittest.TestCase):
    def test_pure_package_uses_the_library_named_by_the_environment(self):
        work = tempfile.mkdtemp(prefix="vexa_py_install_")
        self.addCleanup(shutil.rmtree, work, True)
        # Build from a copy so the source tree gets no build/ or egg-info litter.
        source = os.path.join(work, "src")
        shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                                           "*.egg-info"))
        venv = os.path.join(work, ".venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
        python = os.path.join(venv, "bin", "python")
        pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
                              "--disable-pip-version-check", "-q", source],
                             env=dict(os.environ, VEXA_CORE_BUILD_LIBRARY="0"), capture_output=True, text=True)
        self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)

        server = ScriptedServer([answer(["Hello ", "from ", "a venv"])])
        self.addCleanup(server.stop)
        app = os.path.join(work, "app")
        write_agent_config(app, server.base_url)
        with open(os.path.join(work, "hello.py"), "w", encoding="utf-8") as f:
            f.write(SCRIPT)
        env = dict(os.environ, APP_DIR=app)
        env.pop("PYTHONPATH", None)
        run = subprocess.run([python, "hello.py"], cwd=work, env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "Hello from a venv")
        where = subprocess.run([python, "-c", "import vexa_core, vexa_core._native as n; print(vexa_core.__file__); "
                                "print(n.library()._name)"], cwd=work, env=env, capture_output=True, text=True)
        package_file, library = where.stdout.split()
        self.assertTrue(package_file.startswith(venv), where.stdout + where.stderr)
        # Nothing bundled: the library is the one VEXA_CORE_LIBRARY names.
        self.assertEqual(os.listdir(os.path.dirname(package_file)).count("libvexa_core.so"), 0)
        self.assertEqual(library, os.environ["VEXA_CORE_LIBRARY"])


if __name__ == "__main__":
    unittest.main()
