#!/bin/sh
# Installs the build into a private prefix, then runs each installed program's version or usage line
# from there, found through PATH and away from the build tree. bin/ holds the four programs and the
# screen saver's pictures, and nothing else: no test builds, harnesses or lumetra_sim.
# Argument: the build folder.
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -d "$prefix/bin" ] || { echo "nothing installed under bin/"; exit 1; }
found=$(cd "$prefix/bin" && ls | LC_ALL=C sort | tr '\n' ' ')
want="TalvaneScreenSaver lumetra mirl-jetpack-glide.webp talvane-pontiq talvane-sidecar talvane-wordmark.png "
if [ "$found" != "$want" ]; then
  echo "bin/ holds: $found"
  echo "expected:   $want"
  exit 1
fi

cd "$prefix"
PATH="$prefix/bin:$PATH"
export PATH
status=0
# A program's exit status, standard output and standard error, compared with the wanted ones.
check() {
  name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  if [ "$(command -v "$name")" != "$prefix/bin/$name" ]; then
    echo "$name: not the installed program"
    status=1
    return
  fi
  rc=0
  "$name" "$@" >out.txt 2>err.txt || rc=$?
  out=$(head -n 1 out.txt)
  err=$(head -n 1 err.txt)
  if [ "$rc" != "$want_status" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "$name $*: status $rc, stdout '$out', stderr '$err'"
    echo "  wanted status $want_status, stdout '$want_out', stderr '$want_err'"
    status=1
  fi
}
check talvane-pontiq 0 "talvane-pontiq 0.1.0 protocol=1" "" --version
check talvane-sidecar 0 "" "talvane-sidecar 0.1.0" --version
check lumetra 0 "usage:" "" --help
check TalvaneScreenSaver 2 "" "usage: TalvaneScreenSaver [--window-id <id>]" --help
exit $status
