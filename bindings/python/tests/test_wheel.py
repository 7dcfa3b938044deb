"""The wheel: built by pip with the project's CMake build of the library inside,
installed into a fresh virtual environment without the system's packages, and
used there with no environment variable for a whole tool-using turn.

Environment (set by the CMake test entry):
  VEXA_PYTHON_WHEEL_WORK       work directory (default: a temporary one)
  VEXA_PYTHON_WHEEL_CMAKE_DIR  the wheel's CMake build directory, kept between
                               runs (default: under the work directory)
  VEXA_LLAMA_DIR               the llama.cpp prefix the main build uses, if any:
                               the wheel is then built with local inference on
                               it, so its compiles are the main build's and come
                               from the compiler cache
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import unittest
import zipfile

from .support import PACKAGE_DIR, ROOT, ScriptedServer, answer, tool_call, write_agent_config

TURN = textwrap.dedent("""\
    import os
    from typing import Dict

    import vexa_core


    def clock(zone: str = "utc") -> Dict[str, str]:
        \"\"\"Tells the time.

        Args:
            zone: Time zone.
        \"\"\"
        return {"time": "12:00", "zone": zone}


    with vexa_core.Session(base_dir=os.environ["APP_DIR"], policy=vexa_core.POLICY_NO_LOCAL_MEMORY) as s:
        s.register_tool(clock)
        for event in s.stream("What time is it?"):
            if isinstance(event, vexa_core.ToolCallStarted):
                print("[tool]", event.tool_name)
            elif isinstance(event, vexa_core.ContentDelta):
                print(event.text, end="", flush=True)
    print()
    print("library:", vexa_core._native.library()._name)
    """)


def _run(command, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(command, **kwargs)


class WheelTest(unittest.TestCase):
    def setUp(self):
        self.work = os.environ.get("VEXA_PYTHON_WHEEL_WORK") or tempfile.mkdtemp(prefix="vexa_py_wheel_")
        for name in ("src", "venv-build", "venv-run", "dist", "app"):
            shutil.rmtree(os.path.join(self.work, name), ignore_errors=True)
        os.makedirs(self.work, exist_ok=True)
        self.cmake_dir = os.environ.get("VEXA_PYTHON_WHEEL_CMAKE_DIR") or os.path.join(self.work, "cmake")
        # What a user's shell would have: no library path, no package path.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VEXA_CORE_LIBRARY", "PYTHONPATH", "PYTHONHOME")}
        self.env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
        self.env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"

    def timed(self, what, command, timeout, **kwargs):
        started = time.monotonic()
        result = _run(command, env=kwargs.pop("env", self.env), timeout=timeout, **kwargs)
        print("%s: %.1f s" % (what, time.monotonic() - started), file=sys.stderr)
        self.assertEqual(result.returncode, 0, "%s failed:\n%s\n%s" % (what, result.stdout[-6000:],
                                                                       result.stderr[-6000:]))
        return result

    def test_wheel_builds_the_library_and_runs_a_turn_in_a_fresh_venv(self):
        work = self.work
        # A copy of the package, so the build leaves nothing in the source
        # tree; the library's sources are the repository's.
        source = os.path.join(work, "src")
        shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                                           "*.egg-info", ".mypy_cache"))
        build_env = dict(self.env, VEXA_CORE_SOURCE_DIR=ROOT, VEXA_CORE_CMAKE_BUILD_DIR=self.cmake_dir)
        build_env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 2))
        llama = os.environ.get("VEXA_LLAMA_DIR", "")
        if llama:
            build_env.update(VEXA_CORE_LOCAL_INFERENCE="1", VEXA_CORE_LLAMA_DIR=llama)

        venv_build = os.path.join(work, "venv-build")
        self.timed("build venv", [sys.executable, "-m", "venv", "--system-site-packages", venv_build], 120)
        dist = os.path.join(work, "dist")
        self.timed("pip wheel", ["nice", "-n", "10", os.path.join(venv_build, "bin", "pip"), "wheel",
                                 "--no-build-isolation", "--no-deps", "-w", dist, source], 1800, env=build_env)

        wheels = os.listdir(dist)
        platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
        self.assertEqual(wheels, ["vexa_core-0.1.0-py3-none-%s.whl" % platform])
        wheel = os.path.join(dist, wheels[0])
        with zipfile.ZipFile(wheel) as z:
            names = set(z.namelist())
            metadata = z.read("vexa_core-0.1.0.dist-info/METADATA").decode()
            wheel_info = z.read("vexa_core-0.1.0.dist-info/WHEEL").decode()
        for name in ("vexa_core/libvexa_core.so", "vexa_core/py.typed", "vexa_core/async_session.py"):
            self.assertIn(name, names)
        self.assertIn("Root-Is-Purelib: false", wheel_info)
        self.assertIn("Requires-External: libcurl4", metadata.split("\n\n", 1)[0])

        venv_run = os.path.join(work, "venv-run")
        self.timed("run venv", [sys.executable, "-m", "venv", venv_run], 120)
        python = os.path.join(venv_run, "bin", "python")
        self.timed("pip install", [python, "-m", "pip", "install", "--no-deps", wheel], 300)

        server = ScriptedServer([tool_call("clock", {"zone": "utc"}), answer(["It is ", "noon."])])
        self.addCleanup(server.stop)
        app = os.path.join(work, "app")
        write_agent_config(app, server.base_url)
        script = os.path.join(work, "turn.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(TURN)
        run = self.timed("turn", [python, script], 120, cwd=work, env=dict(self.env, APP_DIR=app))
        lines = run.stdout.splitlines()
        self.assertEqual(lines[:2], ["[tool] clock", "It is noon."], run.stdout)
        bundled = os.path.join(venv_run, "lib")
        self.assertTrue(lines[2].startswith("library: " + bundled), run.stdout)
        self.assertTrue(lines[2].endswith("/site-packages/vexa_core/libvexa_core.so"), run.stdout)
        bodies = server.request_bodies()
        self.assertEqual(len(bodies), 2)
        tool_result = [m for m in bodies[1]["messages"] if m["role"] == "tool"][0]["content"]
        self.assertEqual(json.loads(tool_result), {"time": "12:00", "zone": "utc"})

        if importlib.util.find_spec("mypy") is not None:
            # The installed package carries its types (py.typed): a host's own
            # code type-checks against it.
            self.timed("mypy", [sys.executable, "-m", "mypy", "--strict", "--cache-dir", os.devnull,
                                "--python-executable", python, script], 240, cwd=work)

        for name in ("src", "venv-build", "venv-run", "dist", "app"):
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)
        if not os.environ.get("VEXA_PYTHON_WHEEL_WORK"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
