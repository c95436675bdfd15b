#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then configures, builds and runs
# a consumer project against it, with CMake and with pkg-config.
set -euo pipefail
build_dir=$1; source_dir=$2; work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/tests/install_consumer" -B "$work/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/build/consumer"
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -1)
PKG_CONFIG_PATH="$libdir" pkg-config --exists zeb
sed -i "s|^prefix=.*|prefix=$work/prefix|" "$libdir/zeb.pc"
c++ -o "$work/pc_consumer" "$source_dir/tests/install_consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs zeb)
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:${LD_LIBRARY_PATH:-}" "$work/pc_consumer" >/dev/null
echo "install tree consumer: ok"
