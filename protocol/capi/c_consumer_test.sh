#!/bin/sh
# Installs the library into a private prefix, builds the C consumer against it through pkg-config
# and runs it; the shared library must define only tlpq_ names.
# With a test box program it then links to that box as a separate process.
# Arguments: build folder, consumer source, C compiler, sanitizer flags (may be empty), tal-test-box.
set -eu
build=$1 source=$2 cc=$3 sanitize=${4:-} box=${5:-}
prefix=$(mktemp -d)
box_pid=
cleanup() {
  if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT INT TERM

cmake --install "$build" --prefix "$prefix" --component talpontiq >/dev/null
for f in include/tlpq.h lib/libtalpontiq.so.1 lib/pkgconfig/talpontiq.pc; do
  test -e "$prefix/$f" || { echo "not installed: $f"; exit 1; }
done

foreign=$(nm -D --defined-only "$prefix/lib/libtalpontiq.so.1" | awk '{print $3}' | grep -v '^tlpq_' || true)
if [ -n "$foreign" ]; then
  echo "names other than tlpq_ exported:"; echo "$foreign"; exit 1
fi

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $sanitize -o "$prefix/consumer" "$source" \
  $(pkg-config --cflags --libs talpontiq) -Wl,-rpath,"$prefix/lib"
"$prefix/consumer"
[ -n "$box" ] || exit 0

mkfifo "$prefix/box.in"
"$box" --http <"$prefix/box.in" >"$prefix/box.out" 2>&1 &
box_pid=$!
exec 3>"$prefix/box.in"
tries=0
until grep -q '^ready$' "$prefix/box.out"; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || { echo "the test box did not start"; cat "$prefix/box.out"; exit 1; }
  sleep 0.05
done
url=$(sed -n 's/^url //p' "$prefix/box.out")
code=$(sed -n 's/^code //p' "$prefix/box.out")
fingerprint=$(sed -n 's/^fingerprint //p' "$prefix/box.out")
"$prefix/consumer" "$url" "$code" "$fingerprint" "$prefix/box.in"
echo seen >&3
echo quit >&3
exec 3>&-
wait "$box_pid"
box_pid=
seen=$(grep '^seen ' "$prefix/box.out")
echo "test box: $seen"
case "$seen" in
  *" screen=0 "*) echo "the box got no screen unit"; exit 1 ;;
esac
case "$seen" in
  *" leave=2 "*) ;;
  *) echo "the box did not see the two leaves"; exit 1 ;;
esac
