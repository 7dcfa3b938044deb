"""Build steps of the vexa_core wheel: the project's CMake build of libvexa_core.so.

`pip wheel ./bindings/python` compiles the library from the repository this
package sits in and puts `libvexa_core.so` beside the package's modules, where
the loader looks first. The wheel is then tagged for the platform
(py3-none-linux_x86_64: the Python side is plain ctypes, so any Python 3 works,
but the library is machine code for this platform and links the system's
libcurl, declared as Requires-External).

Environment:
  VEXA_CORE_BUILD_LIBRARY    1 (default): build and bundle the library.
                             0: a pure-Python package for users who bring their
                             own library (VEXA_CORE_LIBRARY or the system loader).
  VEXA_CORE_SOURCE_DIR       the vexa_core repository (default: two levels up).
  VEXA_CORE_CMAKE_BUILD_DIR  CMake build directory (default: under build/);
                             kept between builds, so a rebuild is incremental.
  VEXA_CORE_CMAKE_ARGS       extra configure arguments, split like a shell would.
  VEXA_CORE_LOCAL_INFERENCE  1: with the in-process llama.cpp backend. Off by
                             default: it needs a llama.cpp build first.
  VEXA_CORE_LLAMA_DIR        prefix of that llama.cpp build; unset, the
                             repository's scripts/build_llama.sh makes (or
                             reuses) one, portable unless VEXA_LLAMA_NATIVE=ON.
  CMAKE_BUILD_PARALLEL_LEVEL parallel compile jobs (default: all CPUs).
"""

import os
import shlex
import shutil
import subprocess
import sys
from typing import Dict, List, Optional

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # without the wheel package only sdists and plain installs work
    bdist_wheel = None

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY_NAME = "libvexa_core.so"
# The system libraries the bundled library links besides the C and C++ runtimes.
REQUIRES_EXTERNAL = ["libcurl4 (>= 7.68)"]


def _flag(name: str, default: bool) -> bool:
    value = os.environ.get(name, "").strip().lower()
    if not value:
        return default
    if value in ("1", "on", "yes", "true"):
        return True
    if value in ("0", "off", "no", "false"):
        return False
    raise SystemExit("%s=%r: expected 1 or 0" % (name, os.environ[name]))


def bundles_library() -> bool:
    return _flag("VEXA_CORE_BUILD_LIBRARY", True) and sys.platform.startswith("linux")


def _source_dir() -> str:
    source = os.path.abspath(os.environ.get("VEXA_CORE_SOURCE_DIR") or os.path.join(HERE, "..", ".."))
    if not os.path.isfile(os.path.join(source, "include", "vexa_core", "vexa_core.h")):
        raise SystemExit(
            "vexa_core: no vexa_core repository at %s to build the library from. Build from the "
            "repository's bindings/python, set VEXA_CORE_SOURCE_DIR to the repository, or set "
            "VEXA_CORE_BUILD_LIBRARY=0 for a package without the library (then VEXA_CORE_LIBRARY or the "
            "system loader provides it)." % source)
    return source


def _build_env(source: str) -> Dict[str, str]:
    """The environment for CMake: the repository's compiler cache set-up, so a
    rebuild in a fresh directory costs seconds once the cache has the objects."""
    env = dict(os.environ)
    script = os.path.join(source, "scripts", "compiler_cache.sh")
    if os.path.isfile(script) and shutil.which("bash"):
        out = subprocess.run(["bash", "-c", 'root="$1"; . "$1/scripts/compiler_cache.sh"; env -0', "_", source],
                             stdout=subprocess.PIPE, check=True, env=env).stdout
        env = dict(entry.split("=", 1) for entry in out.decode("utf-8", "surrogateescape").split("\0")
                   if "=" in entry)
    return env


def _llama_prefix(source: str, env: Dict[str, str]) -> str:
    if not _flag("VEXA_CORE_LOCAL_INFERENCE", False):
        return ""
    prefix = os.environ.get("VEXA_CORE_LLAMA_DIR", "")
    if not prefix:
        script = os.path.join(source, "scripts", "build_llama.sh")
        # A wheel runs on other machines than the one that built it.
        script_env = dict(env, VEXA_LLAMA_NATIVE=env.get("VEXA_LLAMA_NATIVE", "OFF"))
        prefix = subprocess.run(["bash", script, "--print-prefix"], stdout=subprocess.PIPE, check=True,
                                env=script_env, text=True).stdout.strip()
    if not os.path.isfile(os.path.join(prefix, "include", "llama.h")):
        raise SystemExit("vexa_core: VEXA_CORE_LLAMA_DIR=%s holds no llama.cpp build (include/llama.h)" % prefix)
    return prefix


def _run(command: List[str], env: Dict[str, str]) -> None:
    print(" ".join(shlex.quote(c) for c in command), flush=True)
    subprocess.run(command, check=True, env=env)


def build_library(build_temp: str) -> str:
    """Configures and builds the shared library; returns the built file."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise SystemExit("vexa_core: building the library needs cmake (apt-get install cmake), "
                         "or set VEXA_CORE_BUILD_LIBRARY=0")
    source = _source_dir()
    build_dir = os.path.abspath(os.environ.get("VEXA_CORE_CMAKE_BUILD_DIR") or os.path.join(build_temp, "cmake"))
    env = _build_env(source)
    output_dir = os.path.join(build_dir, "lib")
    configure = [cmake, "-S", source, "-B", build_dir,
                 "-DVEXA_BUILD_TESTS=OFF", "-DVEXA_BUILD_BENCHMARKS=OFF", "-DVEXA_BUILD_EXAMPLES=OFF",
                 "-DVEXA_BUILD_FUZZERS=OFF", "-DVEXA_SANITIZE=",
                 "-DVEXA_LLAMA_DIR=" + _llama_prefix(source, env),
                 "-DCMAKE_LIBRARY_OUTPUT_DIRECTORY=" + output_dir]
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and shutil.which("ninja"):
        configure[1:1] = ["-G", "Ninja"]
    configure += shlex.split(os.environ.get("VEXA_CORE_CMAKE_ARGS", ""))
    _run(configure, env)
    jobs = env.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
    _run([cmake, "--build", build_dir, "--target", "vexa_core", "-j", jobs], env)
    built = os.path.realpath(os.path.join(output_dir, LIBRARY_NAME))
    if not os.path.isfile(built):
        raise SystemExit("vexa_core: the build produced no %s" % os.path.join(output_dir, LIBRARY_NAME))
    return built


class BuildPyWithLibrary(build_py):
    """build_py that also builds the library into the package directory."""

    def run(self) -> None:
        super().run()
        target = os.path.join(self.build_lib, "vexa_core", LIBRARY_NAME)
        if not bundles_library() or getattr(self, "editable_mode", False):
            # build/lib outlives a build: a library from an earlier one must
            # not slip into a package that is meant to come without it.
            if os.path.exists(target):
                os.remove(target)
            return
        build_temp = self.get_finalized_command("build").build_temp
        built = build_library(build_temp)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)
        os.chmod(target, 0o755)
        strip = shutil.which("strip")
        if strip:
            # The build keeps debug information for the tests; the wheel need not.
            subprocess.run([strip, "--strip-debug", target], check=True)


class LibraryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        # Makes the install platform-specific (platlib) when the library is inside.
        return bundles_library()


commands = {"build_py": BuildPyWithLibrary}

if bdist_wheel is not None:
    class PlatformWheel(bdist_wheel):
        """py3-none-<platform> when the library is inside, py3-none-any without it."""

        def finalize_options(self) -> None:
            super().finalize_options()
            self.root_is_pure = not bundles_library()

        def get_tag(self):  # type: ignore[no-untyped-def]
            python, abi, platform = super().get_tag()
            if bundles_library():
                return "py3", "none", platform
            return python, abi, platform

        def egg2dist(self, egginfo_path: str, distinfo_path: str) -> None:
            super().egg2dist(egginfo_path, distinfo_path)
            if bundles_library():
                _add_requires_external(os.path.join(distinfo_path, "METADATA"))

    commands["bdist_wheel"] = PlatformWheel


def _add_requires_external(path: str) -> None:
    """Declares the system libraries in the wheel's metadata (a core metadata
    field setuptools has no option for), among the headers before the body."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head, sep, body = text.partition("\n\n")
    lines = [line for line in head.split("\n") if not line.startswith("Requires-External:")]
    lines += ["Requires-External: " + r for r in REQUIRES_EXTERNAL]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + sep + body)


setup(cmdclass=commands, distclass=LibraryDistribution)
