#!/usr/bin/env bash
# Builds fetchcontent_consumer/, a host project that pulls this source tree in
# with FetchContent, and runs a turn with a tool through it against the scripted
# server. The sub-project must build only the library (no tests, benchmarks or
# examples) and the host must find its libvexa_core.so without LD_LIBRARY_PATH.
#   check_fetchcontent.sh <source dir> <work dir> <scripted server> <cmake> <generator> <cc> <c++>
set -euo pipefail
root=$1 work=$2 server=$3 cmake=$4 generator=$5 cc=$6 cxx=$7
. "$root/scripts/compiler_cache.sh"
build="$work/build"
mkdir -p "$work"

# Configured afresh each run: cached option values from an earlier run would
# hide a change of the sub-project defaults. The object files and the
# generator's records stay, and ccache covers a new tree, so a run compiles only
# what changed.
rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
show() { echo "--- $1"; tail -n 40 "$1"; }
# No build type: the library must follow the host's (here: no optimisation
# flags) rather than impose its own RelWithDebInfo, and unoptimised it compiles
# in about half the time when the cache is cold.
nice "$cmake" -S "$root/tests/api/fetchcontent_consumer" -B "$build" -G "$generator" \
  -DCMAKE_BUILD_TYPE= -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DVEXA_CORE_SOURCE_DIR="$root" -DFETCHCONTENT_FULLY_DISCONNECTED=ON > "$work/configure.log" 2>&1 ||
  { show "$work/configure.log"; exit 1; }
for option in TESTS BENCHMARKS EXAMPLES FUZZERS; do
  grep -q "^VEXA_BUILD_$option:BOOL=OFF$" "$build/CMakeCache.txt" ||
    { echo "VEXA_BUILD_$option is not OFF in a sub-project"; exit 1; }
done
if grep -qF -- '-O2 -g -DNDEBUG' "$build/compile_commands.json"; then
  echo "the sub-project chose its own build type"; exit 1
fi
start=$(date +%s)
nice "$cmake" --build "$build" -j 2 > "$work/build.log" 2>&1 || { show "$work/build.log"; exit 1; }
echo "built in $(( $(date +%s) - start )) s"

# The host must run against the library its own build made, found through the
# build tree's run path.
loaded=$(env -u LD_LIBRARY_PATH ldd "$build/consumer" | awk '/libvexa_core/ {print $3}')
case "$loaded" in
  "$build"/*) echo "consumer loads $loaded" ;;
  *) echo "consumer does not load its own libvexa_core.so: '$loaded'"; exit 1 ;;
esac
env -u LD_LIBRARY_PATH bash "$root/examples/check_example.sh" "$server" "$work/turn" "$build/consumer"
echo "fetchcontent consumer ok"
