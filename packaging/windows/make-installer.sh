#!/usr/bin/env bash
# Builds the Windows installer and the portable zip from a Windows build (make windows-installer
# calls it with the build folder): WINDOWS_BUILD/vexlo-chat-VERSION-setup.exe (NSIS, 64-bit
# Unicode) and WINDOWS_BUILD/vexlo-chat-VERSION-windows-x64.zip (the four programs, the licence
# and a short README). The version is the newest entry of debian/changelog, as everywhere.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: make-installer.sh WINDOWS_BUILD}" && pwd)
version=$(sed -n '1s/^vexlo-chat (\([0-9]*\.[0-9]*\.[0-9]*\)).*/\1/p' "$source/debian/changelog")
[[ -n "$version" ]] || { echo "make-installer: no version in debian/changelog" >&2; exit 1; }
for program in chatclient chatserver chatserverd chatcli; do
  [[ -f "$build/bin/$program.exe" ]] || { echo "make-installer: $program.exe is missing" >&2; exit 1; }
done
stage="$build/package"
rm -rf "$stage" && mkdir -p "$stage/vexlo-chat-$version"
# Windows text: CR LF.
sed "s/@VERSION@/$version/; s/\$/\r/" "$here/README.txt" >"$stage/README.txt"
sed 's/$/\r/' "$source/LICENSE" >"$stage/LICENSE.txt"

setup="$build/vexlo-chat-$version-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBIN="$build/bin" -DSOURCE="$source" \
  -DREADME="$stage/README.txt" -DOUTFILE="$setup" "$here/vexlo-chat.nsi"

zip_folder="$stage/vexlo-chat-$version"
cp "$build/bin/chatclient.exe" "$build/bin/chatserver.exe" "$build/bin/chatserverd.exe" \
  "$build/bin/chatcli.exe" "$stage/README.txt" "$stage/LICENSE.txt" "$zip_folder/"
zip_file="$build/vexlo-chat-$version-windows-x64.zip"
rm -f "$zip_file"
(cd "$stage" && TZ=UTC zip -q -X -r "$zip_file" "vexlo-chat-$version")
echo "installer: $setup"
echo "zip: $zip_file"
