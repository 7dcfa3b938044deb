#!/usr/bin/env bash
# Packs the C# binding as a NuGet package: VexaCore.dll (compiled from
# bindings/dotnet with mcs) in lib/net45/, build/net45/VexaCore.targets (copies
# the native library beside the program) and the native libraries in
# runtimes/<rid>/native/.
#
#   scripts/pack_nuget.sh [--linux-x64 LIB] [--win-x64 DLL] [--output DIR]
#
# --linux-x64  libvexa_core.so to ship
# --win-x64    vexa_core.dll of the MinGW build; the MinGW runtime DLLs it
#              loads are found with the cross toolchain and shipped beside it
# --output     folder for VexaCore.<version>.nupkg (default build/nuget), which
#              then serves as a local package source
# Native libraries are shipped without their debug information.
# Without either library, build/libvexa_core.so is packed. Prints the package's
# path last. MCS and NUGET name other compilers and clients.
#
# Debian's nuget (on Mono) writes the package: the same client that restores it
# produces the OPC parts ([Content_Types].xml, relationships, escaped part
# names such as libstdc%2B%2B-6.dll) and checks the .nuspec.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux="" windows="" output="$root/build/nuget"
while [ $# -gt 0 ]; do
  case "$1" in
    --linux-x64) linux=$2; shift 2 ;;
    --win-x64) windows=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    *) echo "usage: $0 [--linux-x64 LIB] [--win-x64 DLL] [--output DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$linux$windows" ] || linux="$root/build/libvexa_core.so"
mcs=${MCS:-mcs}
nuget=${NUGET:-nuget}
for tool in "$mcs" "$nuget" objcopy; do
  command -v "$tool" >/dev/null 2>&1 || { echo "pack_nuget: $tool not found (scripts/install_deps.sh installs it)" >&2; exit 1; }
done
version=$(sed -n 's/^#define VEXA_CORE_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/vexa_core/vexa_core.h")
[ -n "$version" ] || { echo "pack_nuget: no version in vexa_core.h" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib/net45" "$stage/build/net45"
cat > "$stage/AssemblyInfo.cs" <<CS
[assembly: System.Reflection.AssemblyTitle("VexaCore")]
[assembly: System.Reflection.AssemblyVersion("$version.0")]
[assembly: System.Reflection.AssemblyInformationalVersion("$version")]
CS
"$mcs" -target:library -langversion:7 -warn:4 -warnaserror -optimize+ -out:"$stage/lib/net45/VexaCore.dll" \
  "$stage/AssemblyInfo.cs" "$root/bindings/dotnet/VexaCore.Native.cs" "$root/bindings/dotnet/VexaCore.cs"
rm "$stage/AssemblyInfo.cs"
targets="$root/bindings/dotnet/build/VexaCore.targets"
cp "$targets" "$stage/build/net45/VexaCore.targets"

# The targets file names each native file it copies; a file it does not know
# would be shipped but never reach the program's folder.
ship() {
  local rid=$1 file=$2 name
  name=$(basename "$file")
  grep -qF "<Link>$name</Link>" "$targets" || { echo "pack_nuget: $name is not copied by $targets" >&2; exit 1; }
  mkdir -p "$stage/runtimes/$rid/native"
  # Debug information only: Debian's MinGW libstdc++-6.dll is 24 MB with it, 4 without.
  case "$rid" in
    linux-*) objcopy --strip-debug "$file" "$stage/runtimes/$rid/native/$name" ;;
    win-*) x86_64-w64-mingw32-objcopy --strip-debug "$file" "$stage/runtimes/$rid/native/$name" ;;
  esac
}

if [ -n "$linux" ]; then
  [ -f "$linux" ] || { echo "pack_nuget: $linux not found" >&2; exit 1; }
  linux_real=$(readlink -f "$linux")
  # Shipped under the name DllImport("vexa_core") looks for.
  cp "$linux_real" "$stage/libvexa_core.so"
  ship linux-x64 "$stage/libvexa_core.so"
  rm "$stage/libvexa_core.so"
fi
if [ -n "$windows" ]; then
  [ -f "$windows" ] || { echo "pack_nuget: $windows not found" >&2; exit 1; }
  objdump=x86_64-w64-mingw32-objdump gxx=x86_64-w64-mingw32-g++-posix
  if ! command -v "$objdump" >/dev/null 2>&1 || ! command -v "$gxx" >/dev/null 2>&1 ||
     ! command -v x86_64-w64-mingw32-objcopy >/dev/null 2>&1; then
    echo "pack_nuget: the MinGW-w64 toolchain is needed to find the DLLs vexa_core.dll loads" >&2
    exit 1
  fi
  ship win-x64 "$windows"
  # Every DLL the library loads, directly or through another, that comes with
  # the MinGW toolchain rather than with Windows.
  pending=("$windows")
  while [ ${#pending[@]} -gt 0 ]; do
    current=${pending[0]}
    pending=("${pending[@]:1}")
    for dll in $("$objdump" -p "$current" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
      [ -e "$stage/runtimes/win-x64/native/$dll" ] && continue
      found=$("$gxx" -print-file-name="$dll")
      if [ "$found" = "$dll" ] || [ ! -f "$found" ]; then continue; fi   # a Windows DLL
      ship win-x64 "$found"
      pending+=("$found")
    done
  done
fi

mkdir -p "$output"
output=$(cd "$output" && pwd)
package="$output/VexaCore.$version.nupkg"
rm -f "$package"
# NuGet keeps its settings and caches below these; a pack needs neither.
XDG_CONFIG_HOME="$stage/.config" XDG_DATA_HOME="$stage/.data" \
  "$nuget" pack "$root/bindings/dotnet/VexaCore.nuspec" -BasePath "$stage" -OutputDirectory "$output" \
  -Version "$version" -NoPackageAnalysis -NonInteractive > "$stage/pack.log" 2>&1 ||
  { cat "$stage/pack.log" >&2; exit 1; }
[ -f "$package" ] || { cat "$stage/pack.log" >&2; echo "pack_nuget: no $package" >&2; exit 1; }
python3 - "$package" <<'PY'
import sys, urllib.parse, zipfile
names = sorted(urllib.parse.unquote(n) for n in zipfile.ZipFile(sys.argv[1]).namelist())
for n in names:
    if n.startswith(("lib/", "build/", "runtimes/")):
        print("  " + n)
PY
echo "$package"
