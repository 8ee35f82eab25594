#!/bin/sh
# Installs the library into a private prefix, builds the C consumer against it through pkg-config
# and runs it; the shared library must define only tlpq_ names.
# Arguments: build folder, consumer source, C compiler, sanitizer flags (may be empty).
set -eu
build=$1 source=$2 cc=$3 sanitize=${4:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT INT TERM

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
