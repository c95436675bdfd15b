#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, moves the installed tree
# elsewhere (as unpacking a package under another root does), then builds and
# runs a consumer against it with CMake (g++ under C++17 and C++20, and clang
# with no standard set, whose own default is older than C++17) and with
# pkg-config, and runs an installed program with nothing on the library path.
set -euo pipefail
build_dir=$1; source_dir=$2; work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$work/moved"
prefix=$work/moved
unset LD_LIBRARY_PATH
run() { LD_LIBRARY_PATH="$prefix/lib:$prefix/lib64" "$@"; }

# NAME COMPILER [STANDARD]: without a standard, the compiler's default.
cmake_consumer() {
  local name=$1 compiler=$2 std=${3:-}
  cmake -S "$source_dir/tests/install_consumer" -B "$work/$name" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$compiler" \
    ${std:+-DCMAKE_CXX_STANDARD=$std} >/dev/null
  cmake --build "$work/$name" >/dev/null || { echo "the $name consumer does not build" >&2; exit 1; }
  run "$work/$name/consumer" >/dev/null
  run "$work/$name/testing_consumer"
  run "$work/$name/zebx_consumer"
}
cmake_consumer gcc17 g++ 17
cmake_consumer gcc20 g++ 20
cmake_consumer clang-default clang++

pcdir=$(ls -d "$prefix"/lib*/pkgconfig | head -1)
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zeb)
# The include directory must be the moved tree's, and no -std may override ours.
incdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=includedir zeb)
[[ $(realpath "$incdir") == "$(realpath "$prefix/include")" ]] ||
  { echo "pkg-config points elsewhere: $flags" >&2; exit 1; }
[[ $flags != *-std=* ]] || { echo "pkg-config forces a standard: $flags" >&2; exit 1; }
for std in 17 20; do
  # shellcheck disable=SC2086
  c++ -std=c++$std -o "$work/pc_consumer$std" "$source_dir/tests/install_consumer/main.cpp" $flags
  run "$work/pc_consumer$std" >/dev/null
done

# Installed programs carry a RUNPATH relative to themselves.
if [[ -x $prefix/bin/zeb-settings ]]; then
  "$prefix/bin/zeb-settings" --help >/dev/null ||
    { echo "installed zeb-settings does not start without LD_LIBRARY_PATH" >&2; exit 1; }
fi
echo "install tree consumer: ok"
