#!/bin/sh
# Every program answers --help and --version without a display (as on a
# server, over ssh, or in a package's checks), and the window programs end
# with a sentence rather than Qt's abort when they are started without one.
# Arguments: the version, then the programs' files.
set -u
version=$1
shift
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
for program in "$@"; do
  name=$(basename "$program")
  for option in --help --version; do
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$option" 2>&1)
    status=$?
    [ "$status" -eq 0 ] || fail "$name $option: exit status $status: $out"
    case "$option" in
      --help) printf '%s' "$out" | grep -qi "usage" || fail "$name --help: no usage: $out" ;;
      --version) [ "$out" = "$name (Lumora) $version" ] || fail "$name --version: \"$out\"" ;;
    esac
  done
  case "$name" in
    Lumora | LmAdmin | lmstudent)
      out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="${TMPDIR:-/tmp}" "$program" 2>&1 </dev/null)
      status=$?
      [ "$status" -eq 1 ] || fail "$name without a display: exit status $status: $out"
      printf '%s' "$out" | grep -q "no display" || fail "$name without a display: \"$out\""
      ;;
  esac
done
[ "$failed" -eq 0 ] && echo "all programs answer without a display"
exit "$failed"
