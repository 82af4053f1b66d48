#!/usr/bin/env bash
# Builds the Debian packages tarnel and tarnel-conf with dpkg-buildpackage
# from a copy of this checkout in build/deb (so the checkout stays clean) and
# checks them with lintian: no errors, and no warnings without an override.
# The packages end up in build/deb.
set -euo pipefail
cd "$(dirname "$0")/.."

# The package version is the project's one version number.
project_version=$(sed -n 's/^project(Tarnel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package_version=$(dpkg-parsechangelog -S Version)
if [[ $package_version != "$project_version" ]]; then
  echo "build-packages: debian/changelog is at $package_version," \
       "CMakeLists.txt at $project_version: add a changelog entry" >&2
  exit 1
fi

out=build/deb
source_dir=$out/tarnel-$package_version
rm -rf "$out"
mkdir -p "$source_dir"
# The files git knows or would add, as they are now (edits included).
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do [[ -e $file ]] && printf '%s\0' "$file"; done |
  tar -c --null -T - | tar -x -C "$source_dir"

(cd "$source_dir" && dpkg-buildpackage -us -uc -b)

changes=("$out"/tarnel_"$package_version"_*.changes)
lintian --fail-on error,warning --info "${changes[@]}"
echo "build-packages: lintian found no errors and no warnings without an override"
ls "$out"/*.deb
