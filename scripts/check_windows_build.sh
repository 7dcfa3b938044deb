#!/usr/bin/env bash
# Cross-compiles the Windows DLL with MinGW-w64 (Win32 seams: WinHTTP, code
# pages, debugger output, module path) warnings-as-errors, checks that it
# exports the 32 C functions and CoreSession and nothing else, and runs the C
# interface tests and whole turns over WinHTTP against it under Wine. Then packs
# the NuGet package with the win-x64 and linux-x64 native libraries, restores
# it, and runs the C interface tests on the DLLs the package holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/compiler_cache.sh"
build="$root/build-windows"
missing=()
for pkg in g++-mingw-w64-x86-64-posix wine64; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
"$root/scripts/install_deps.sh"

# nlohmann/json is header-only: stage the host's copy for the target, without
# putting /usr/include (glibc's headers) on the cross compiler's path.
prefix="$build/prefix"
mkdir -p "$prefix/include" "$prefix/share/cmake"
rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVEXA_CROSS_PREFIX="$prefix" \
  -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror \
  -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCHMARKS=OFF -DVEXA_BUILD_EXAMPLES=OFF
cmake --build "$build" -j "$(nproc)"

dll="$build/vexa_core.dll"
exports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && NF==0{on=0} on{print $NF}')
c_count=$(grep -c '^vexa_core_' <<<"$exports" || true)
stray=$(grep -v -e '^vexa_core_' -e '^_ZN9vexa_core11CoreSession' -e '^_ZNK9vexa_core11CoreSession' <<<"$exports" || true)
if [ "$c_count" -ne 32 ] || [ -n "$stray" ]; then
  echo "vexa_core.dll exports $c_count C functions; unexpected exports:" >&2
  echo "$stray" >&2
  exit 1
fi
echo "windows build: vexa_core.dll exports the 32 C functions and CoreSession only"

# The C interface tests, as a Windows program beside the DLL and its runtime.
run_dir="$build/c_api_test"
rm -rf "$run_dir"
mkdir -p "$run_dir"
cp "$dll" "$run_dir/"
for runtime in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(x86_64-w64-mingw32-g++-posix -print-file-name="$runtime")" "$run_dir/"
done
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -I"$root/include" "$root/tests/api/c_api_test.c" \
  "$build/vexa_core.dll.a" -o "$run_dir/c_api_test.exe"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -I"$root/include" \
  "$root/tests/llm/windows/winhttp_turn_test.c" "$build/vexa_core.dll.a" -o "$run_dir/winhttp_turn_test.exe"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEDEBUG=-all WINEPREFIX="$build/wine"
(cd "$run_dir" && timeout 600 "$wine" c_api_test.exe work)

# Turns against a loopback server; a second port with nobody listening.
rm -f "$run_dir/port"
python3 "$root/tests/llm/windows/sse_server.py" "$run_dir/port" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$run_dir/port" ] && break; sleep 0.1; done
free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$run_dir" && timeout 300 "$wine" winhttp_turn_test.exe "$(cat "$run_dir/port")" "$free_port")

# The NuGet package with both native libraries: this DLL with the MinGW runtime
# DLLs it loads, and the plain build's libvexa_core.so (VEXA_LINUX_LIBRARY
# names another). Restored from its folder with nuget, as a project would.
linux_lib=${VEXA_LINUX_LIBRARY:-$root/build/libvexa_core.so}
pack_args=(--win-x64 "$dll" --output "$build/nuget")
expected=(lib/net45/VexaCore.dll build/net45/VexaCore.targets runtimes/win-x64/native/vexa_core.dll
          runtimes/win-x64/native/libstdc++-6.dll runtimes/win-x64/native/libgcc_s_seh-1.dll
          runtimes/win-x64/native/libwinpthread-1.dll)
if [ -f "$linux_lib" ]; then
  pack_args+=(--linux-x64 "$linux_lib")
  expected+=(runtimes/linux-x64/native/libvexa_core.so)
else
  echo "windows build: no $linux_lib (scripts/test.sh builds it); packing win-x64 only"
fi
"$root/scripts/pack_nuget.sh" "${pack_args[@]}"
version=$(sed -n 's/^#define VEXA_CORE_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/vexa_core/vexa_core.h")
restored="$build/nuget-restored"
rm -rf "$restored"
XDG_CONFIG_HOME="$restored/xdg-config" XDG_DATA_HOME="$restored/xdg-data" \
  nuget install VexaCore -Version "$version" -Source "$build/nuget" -OutputDirectory "$restored" -NoCache -NonInteractive
for file in "${expected[@]}"; do
  test -f "$restored/VexaCore.$version/$file" || { echo "VexaCore.$version.nupkg lacks $file" >&2; exit 1; }
done
echo "windows build: VexaCore.$version.nupkg holds ${expected[*]}"
# The package's win-x64 files are enough to run a Windows program.
packaged="$build/nuget-run"
rm -rf "$packaged"
mkdir -p "$packaged"
cp "$restored/VexaCore.$version/runtimes/win-x64/native/"* "$run_dir/c_api_test.exe" "$packaged/"
(cd "$packaged" && timeout 600 "$wine" c_api_test.exe work)
