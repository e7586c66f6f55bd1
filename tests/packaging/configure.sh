#!/usr/bin/env bash
# Configures scratch trees from the source tree with the packaging settings
# that a publisher sets, and checks what lands in the metadata: web addresses
# only when given, escaped for XML, still valid for AppStream; the Maintainer
# field as given; a contact that Debian cannot parse refused at once.
# Nothing is built.
# Usage: configure.sh SOURCE_DIR CMAKE GENERATOR
set -uo pipefail
src="$1"
cmake="$2"
generator="$3"

for tool in appstreamcli xmllint; do
  if ! command -v "$tool" >/dev/null; then
    echo "FAIL: $tool is not installed (scripts/deps.sh test installs it)"
    exit 1
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

n=0
# configure NAME [-DVAR=VALUE...]: configures a fresh tree $tmp/NAME; status
# of cmake, output in $tmp/NAME.log.
configure() {
  local name="$1"
  shift
  "$cmake" -S "$src" -B "$tmp/$name" -G "$generator" -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF "$@" \
    >"$tmp/$name.log" 2>&1
}
metainfo() { echo "$tmp/$1/data/org.korvane.Korvane.metainfo.xml"; }
xpath() { xmllint --xpath "$2" "$(metainfo "$1")" 2>/dev/null; }
cpack_value() { sed -n "s/^set($2 \"\\(.*\\)\")\$/\\1/p" "$tmp/$1/CPackConfig.cmake"; }
validates() {
  appstreamcli validate --no-net --strict --explain "$(metainfo "$1")" >"$tmp/$1.validate" 2>&1 || {
    cat "$tmp/$1.validate"
    fail "$1: metainfo does not validate"
  }
}

# --- Addresses given, with characters XML must escape --------------------------
home='https://korvane.test/start?lang=de&ref=deb'
shot='https://korvane.test/shots/window.png?size=1280&v=2'
who='Erika Mustermann <erika@korvane.test>'
if ! configure urls "-DKORVANE_HOMEPAGE_URL=$home" "-DKORVANE_SCREENSHOT_URL=$shot" "-DKORVANE_DEB_MAINTAINER=$who"; then
  cat "$tmp/urls.log"
  fail "urls: configuring failed"
else
  validates urls
  [[ "$(xpath urls 'string(/component/url[@type="homepage"])')" == "$home" ]] ||
    fail "urls: home page in metainfo is '$(xpath urls 'string(/component/url[@type="homepage"])')'"
  [[ "$(xpath urls 'string(/component/screenshots/screenshot[@type="default"]/image)')" == "$shot" ]] ||
    fail "urls: screenshot in metainfo is '$(xpath urls 'string(//screenshot/image)')'"
  [[ "$(xpath urls 'count(//screenshot/caption)')" == 2 ]] || fail "urls: screenshot captions missing"
  # Source belongs to the header paragraph; the Files paragraph follows it.
  awk -v src="Source: $home" 'BEGIN { RS = ""; FS = "\n" }
      NR == 1 { for (i = 1; i <= NF; i++) if ($i == src) head = 1 }
      NR == 2 && $1 == "Files: *" { files = 1 }
      END { exit !(head && files) }' "$tmp/urls/data/copyright" ||
    fail "urls: copyright lacks 'Source: $home' in its header paragraph: $(cat "$tmp/urls/data/copyright")"
  [[ "$(cpack_value urls CPACK_DEBIAN_PACKAGE_HOMEPAGE)" == "$home" ]] ||
    fail "urls: package Homepage is '$(cpack_value urls CPACK_DEBIAN_PACKAGE_HOMEPAGE)'"
  [[ "$(cpack_value urls CPACK_DEBIAN_PACKAGE_MAINTAINER)" == "$who" ]] ||
    fail "urls: package Maintainer is '$(cpack_value urls CPACK_DEBIAN_PACKAGE_MAINTAINER)'"
fi

# --- Nothing given: no address at all, still valid --------------------------------
# A tree configured before the addresses became optional carries the old
# made-up screenshot address in its cache; it must not reach the metadata.
if ! configure none -DKORVANE_SCREENSHOT_URL=https://korvane.example/data/screenshots/window.png; then
  cat "$tmp/none.log"
  fail "none: configuring failed"
else
  validates none
  [[ "$(xpath none 'count(//url | //screenshots)')" == 0 ]] || fail "none: metainfo names web addresses"
  grep -q '^Source:' "$tmp/none/data/copyright" && fail "none: copyright names a Source"
  [[ -z "$(cpack_value none CPACK_DEBIAN_PACKAGE_HOMEPAGE)" ]] || fail "none: package has a Homepage"
  grep -q 'example' "$(metainfo none)" "$tmp/none/data/copyright" && fail "none: placeholder address shipped"
  # The default contact parses the way Debian reads it: a name and an address.
  [[ "$(cpack_value none CPACK_DEBIAN_PACKAGE_MAINTAINER)" =~ ^[^\<\>]+\ \<[^@\<\>\ ]+@[^@\<\>\ ]+\.[a-z]+\>$ ]] ||
    fail "none: default Maintainer '$(cpack_value none CPACK_DEBIAN_PACKAGE_MAINTAINER)' is no 'Name <address>'"
fi

# --- Contacts lintian calls malformed are refused when configuring ---------------
for bad in 'Brelund' 'brelund@korvane.test' 'Brelund <brelund>' 'Brelund <a@b.test> trailing'; do
  n=$((n + 1))
  if configure "bad$n" "-DKORVANE_DEB_MAINTAINER=$bad"; then
    fail "Maintainer '$bad' was accepted"
  elif ! grep -q 'KORVANE_DEB_MAINTAINER' "$tmp/bad$n.log"; then
    cat "$tmp/bad$n.log"
    fail "Maintainer '$bad': the error does not name KORVANE_DEB_MAINTAINER"
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "packaging configuration: $failures check(s) failed"
  exit 1
fi
echo "packaging configuration: all checks passed"
