#!/usr/bin/env bash
# Packs the NuGet package (linux-x64 only) into a local folder feed, restores it
# into nuget_consumer/ with Debian's nuget, builds that project with xbuild and
# runs a turn with a tool through it under mono against the scripted server.
# The program must load the libvexa_core.so that the package's build step put
# beside it, with no LD_LIBRARY_PATH.
#   check_nuget.sh <source dir> <work dir> <libvexa_core.so> <scripted server> <mcs> <mono>
set -euo pipefail
root=$1 work=$2 library=$3 server=$4 mcs=$5 mono=$6
for tool in nuget xbuild; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: scripts/install_deps.sh installs it"; exit 1; }
done
version=$(sed -n 's/^#define VEXA_CORE_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/vexa_core/vexa_core.h")
rm -rf "$work"
mkdir -p "$work/app"
# NuGet's own settings and caches go to the work folder: a developer's
# configured sources and cached packages must not take part.
export XDG_CONFIG_HOME="$work/xdg-config" XDG_DATA_HOME="$work/xdg-data"
unset LD_LIBRARY_PATH

echo "== pack"
MCS="$mcs" bash "$root/scripts/pack_nuget.sh" --linux-x64 "$library" --output "$work/feed"

echo "== restore"
app="$work/app"
cp "$root/tests/api/nuget_consumer/NuGetConsumer.csproj" "$root/tests/api/nuget_consumer/Program.cs" "$app/"
cat > "$app/packages.config" <<XML
<?xml version="1.0" encoding="utf-8"?>
<packages>
  <package id="VexaCore" version="$version" targetFramework="net45" />
</packages>
XML
cat > "$app/NuGet.Config" <<XML
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <packageSources>
    <clear />
    <add key="local" value="$work/feed" />
  </packageSources>
</configuration>
XML
(cd "$app" && nuget restore packages.config -PackagesDirectory packages -ConfigFile NuGet.Config -NoCache -NonInteractive)
test -f "$app/packages/VexaCore.$version/runtimes/linux-x64/native/libvexa_core.so" ||
  { echo "restored package lacks runtimes/linux-x64/native/libvexa_core.so"; exit 1; }

echo "== build"
(cd "$app" && xbuild /nologo /verbosity:minimal /p:VexaCoreVersion="$version" NuGetConsumer.csproj) > "$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
for file in NuGetConsumer.exe VexaCore.dll libvexa_core.so; do
  test -f "$app/bin/$file" || { cat "$work/build.log"; echo "the build put no $file in bin/"; exit 1; }
done

echo "== turn"
bash "$root/examples/check_example.sh" "$server" "$work/turn" "$mono" "$app/bin/NuGetConsumer.exe"
grep -qxF "native library: $app/bin/libvexa_core.so" "$work/turn/out.txt" ||
  { echo "the program did not load $app/bin/libvexa_core.so"; exit 1; }
echo "nuget consumer ok"
