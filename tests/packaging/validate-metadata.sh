#!/usr/bin/env bash
# Validates one desktop-integration file with the tool the desktops use.
# Usage: validate-metadata.sh desktop|metainfo|manpage|icon FILE
# Any diagnostic fails the check, hints included: they are cheap to fix now
# and would otherwise pile up unseen.
set -uo pipefail
kind="$1"
file="$2"

if [[ ! -f "$file" ]]; then
  echo "FAIL: $file does not exist"
  exit 1
fi

need() {
  if ! command -v "$1" >/dev/null; then
    echo "FAIL: $1 is not installed (scripts/deps.sh test installs it)"
    exit 1
  fi
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

case "$kind" in
desktop)
  need desktop-file-validate
  desktop-file-validate "$file" >"$tmp/out" 2>&1
  status=$?
  cat "$tmp/out"
  if [[ $status -ne 0 || -s "$tmp/out" ]]; then
    echo "FAIL: desktop-file-validate $file"
    exit 1
  fi
  ;;
metainfo)
  need appstreamcli
  # --strict fails on infos and warnings as well as errors.
  if ! appstreamcli validate --no-net --strict --explain "$file"; then
    echo "FAIL: appstreamcli validate $file"
    exit 1
  fi
  ;;
manpage)
  need man
  # Rendered for a UTF-8 terminal and for plain ASCII (where every special
  # character needs a fallback glyph), at the usual width.
  for locale in C.UTF-8 C; do
    for warnings in mac all; do
      LC_ALL="$locale" MANWIDTH=80 MAN_KEEP_FORMATTING=0 \
        man --warnings="$warnings" -l "$file" >"$tmp/page" 2>"$tmp/err"
      status=$?
      if [[ $status -ne 0 || -s "$tmp/err" || ! -s "$tmp/page" ]]; then
        cat "$tmp/err"
        echo "FAIL: man --warnings=$warnings -l $file (LC_ALL=$locale, exit $status)"
        exit 1
      fi
    done
  done
  ;;
icon)
  need xmllint
  need rsvg-convert
  # Icon themes scale the SVG into square slots: it must parse, be square and
  # render at the sizes menus and panels ask for.
  if ! xmllint --noout "$file"; then
    echo "FAIL: $file is not well-formed XML"
    exit 1
  fi
  viewbox="$(xmllint --xpath 'string(/*[local-name()="svg"]/@viewBox)' "$file")"
  read -r _ _ vw vh <<<"$viewbox"
  if [[ -z "${vw:-}" || "$vw" != "${vh:-}" ]]; then
    echo "FAIL: $file needs a square viewBox, has '$viewbox'"
    exit 1
  fi
  for size in 16 48 256; do
    if ! rsvg-convert -w "$size" -h "$size" -o "$tmp/icon.png" "$file" 2>"$tmp/err" || [[ -s "$tmp/err" ]]; then
      cat "$tmp/err"
      echo "FAIL: $file does not render at ${size}x${size}"
      exit 1
    fi
  done
  ;;
*)
  echo "usage: $0 desktop|metainfo|manpage|icon FILE"
  exit 2
  ;;
esac
echo "OK: $kind $file"
