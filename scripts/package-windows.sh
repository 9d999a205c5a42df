#!/usr/bin/env bash
# Makes build/windows/tamsel-proxy-VERSION-windows-x86_64.zip: tamsel-proxy.exe, the README's
# Windows section as README-windows.txt (CRLF line ends) and the license file when the project has
# one; and build/windows/tamsel-proxy-VERSION-windows-x86_64.msi (wixl), which installs the same
# files into "Program Files\TamselProxy" for every user and adds that folder to the system's PATH
# (taken out again on removal). Builds the .exe first (scripts/build-windows.sh); checks the MSI's
# tables with msiinfo. Prints the MSI's path, then the zip's.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
exe=$(scripts/build-windows.sh | tail -1)
version=$(sed -n 's/^project(tamsel-proxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package-windows: no version in CMakeLists.txt" >&2; exit 1; }
name=tamsel-proxy-$version-windows-x86_64
stage=build/windows/package/$name
rm -rf build/windows/package && mkdir -p "$stage"
cp "$exe" "$stage/tamsel-proxy.exe"
# The section from "## Windows" to the next second-level heading.
awk '/^## / { inside = ($0 == "## Windows") } inside' README.md | sed 's/$/\r/' >"$stage/README-windows.txt"
[ -s "$stage/README-windows.txt" ] || { echo "package-windows: README.md has no Windows section" >&2; exit 1; }
for f in LICENSE LICENSE.txt LICENSE.md COPYING; do
  [ -f "$f" ] && sed 's/$/\r/' "$f" >"$stage/LICENSE.txt" && break
done
# The installer. The upgrade code names the product across versions and the component's GUID the
# installed files: both stay as they are for good.
msi="$here/build/windows/$name.msi"
wxs=build/windows/package/tamsel-proxy.wxs
license_file=""
[ -f "$stage/LICENSE.txt" ] &&
  license_file="<File Id=\"License\" Name=\"LICENSE.txt\" Source=\"$stage/LICENSE.txt\"/>"
cat >"$wxs" <<WXS
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="TamselProxy" Language="1033" Version="$version" Manufacturer="TamselProxy"
           UpgradeCode="0640F3AF-B650-4F90-8C4A-81FC1B9FFF89">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"
             Description="TamselProxy $version, a forward HTTP and HTTPS proxy"/>
    <Media Id="1" Cabinet="tamsel.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="TamselProxy">
          <Component Id="Program" Guid="54827F9A-BDFA-413B-BEC6-ACFD8CE95C5B" Win64="yes">
            <File Id="Program" Name="tamsel-proxy.exe" Source="$stage/tamsel-proxy.exe" KeyPath="yes"/>
            <File Id="Readme" Name="README-windows.txt" Source="$stage/README-windows.txt"/>
            $license_file
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1">
      <ComponentRef Id="Program"/>
    </Feature>
  </Product>
</Wix>
WXS
rm -f "$msi"
wixl -a x64 -o "$msi" "$wxs"
# wixl has no Environment element: the PATH entry is added as a table of its own, with the two
# standard actions that write it on installing and take it out on removal. "=-*PATH" with
# "[~];[INSTALLDIR]": the system's PATH, the folder appended on install and removed on removal.
idt=build/windows/package/Environment.idt
printf '%s\r\n' $'Environment\tName\tValue\tComponent_' $'s72\tl255\tL255\ts72' \
  $'Environment\tEnvironment' $'Path\t=-*PATH\t[~];[INSTALLDIR]\tProgram' >"$idt"
msibuild "$msi" -i "$idt"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)"
msibuild "$msi" -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)"
# The program and the PATH entry must be in the installer's tables.
files=$(msiinfo export "$msi" File)
grep -q $'\ttamsel-proxy.exe\t' <<<"$files" ||
  { echo "package-windows: $msi holds no tamsel-proxy.exe" >&2; exit 1; }
environment=$(msiinfo export "$msi" Environment)
sequence=$(msiinfo export "$msi" InstallExecuteSequence)
grep -qF $'=-*PATH\t[~];[INSTALLDIR]\tProgram' <<<"$environment" &&
  grep -q '^WriteEnvironmentStrings' <<<"$sequence" ||
  { echo "package-windows: $msi does not put its folder on PATH" >&2; exit 1; }
echo "$msi"

zip="$here/build/windows/$name.zip"
rm -f "$zip"
(cd build/windows/package && zip -q -r -X "$zip" "$name")
echo "$zip"
