#!/usr/bin/env bash
# Uses the library as other projects do: installed (static and shared) through
# the CMake package and through pkg-config, and from the source tree with
# add_subdirectory, also by a parent that exports a library of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=$root/examples/consumer/expected_output.txt

for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  prefix=$work/prefix-$kind
  cmake -S "$root" -B "$work/build-$kind" -DCMAKE_BUILD_TYPE=Release -DFANOUT_BUILD_TESTS=OFF \
    -DBUILD_SHARED_LIBS=$shared >/dev/null
  cmake --build "$work/build-$kind" -j2 >/dev/null
  cmake --install "$work/build-$kind" --prefix "$prefix" >/dev/null
  test -f "$prefix/share/doc/fanout/LICENSE"

  # The installed program starts from where it was installed, and so does
  # the HTTP it hands --backend to: a back-end nobody listens for fails as
  # a connection, not as a program that cannot be found.
  "$prefix/bin/subtasks" --help | grep -q '^usage: subtasks'
  status=0
  "$prefix/bin/subtasks" --backend nobody=http://127.0.0.1:9/ --timeout 5s >/dev/null 2>"$work/backend-$kind.err" ||
    status=$?
  test "$status" = 1
  grep -q '^subtasks: nobody: ' "$work/backend-$kind.err"

  cmake -S "$root/examples/consumer" -B "$work/consumer-$kind" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/consumer-$kind" -j2 >/dev/null
  LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-$kind/consumer" | cmp - "$expected"

  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs fanout)
  # shellcheck disable=SC2086 # the flags are words
  g++ -std=c++20 "$root/examples/consumer/main.cpp" -o "$work/pkg-config-$kind" $flags
  LD_LIBRARY_PATH="$prefix/lib" "$work/pkg-config-$kind" | cmp - "$expected"
done

# The library's name before 0.3 still links, for one release.
cmake -S "$root/examples/consumer" -B "$work/consumer-old-name" -DCMAKE_PREFIX_PATH="$work/prefix-static" \
  -DCONSUMER_FANOUT_TARGET=fanout::subtasks >/dev/null
cmake --build "$work/consumer-old-name" -j2 >/dev/null
"$work/consumer-old-name/consumer" | cmp - "$expected"

# A consumer that compiles with every warning as an error, under g++ and
# clang, C++20 and C++23: each installed header alone, and the example.
strict=(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror -fsyntax-only -I"$work/prefix-static/include")
headers=$(cd "$work/prefix-static/include" && find fanout -name '*.hpp' | sort)
for compiler in g++ clang++; do
  for standard in c++20 c++2b; do
    for header in $headers; do
      echo "#include <$header>" >"$work/header.cpp"
      "$compiler" -std=$standard "${strict[@]}" "$work/header.cpp" || {
        echo "$header warns under $compiler -std=$standard"
        exit 1
      }
    done
    "$compiler" -std=$standard "${strict[@]}" "$root/examples/consumer/main.cpp"
  done
done
echo "every installed header and the consumer compile warning-free under g++ and clang, C++20 and C++23"

# The shared libraries export the public interface and nothing else.
if nm -DC --defined-only "$work/prefix-shared/lib/libfanout_tasks.so" | grep -q 'PoolRegistry'; then
  echo "libfanout_tasks.so exports its internals"
  exit 1
fi

cmake -S "$root/examples/consumer" -B "$work/consumer-subdir" -DFANOUT_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/consumer-subdir" -j2 >/dev/null
"$work/consumer-subdir/consumer" | cmp - "$expected"

cmake -S "$root/examples/consumer" -B "$work/consumer-export" -DFANOUT_SOURCE_DIR="$root" -DCONSUMER_EXPORT=ON >/dev/null
cmake --build "$work/consumer-export" -j2 >/dev/null
cmake --install "$work/consumer-export" --prefix "$work/prefix-export" >/dev/null
test -f "$work/prefix-export/lib/cmake/consumer/consumerTargets.cmake"
echo "consumer builds and runs against the installed package (static, shared, pkg-config) and the source tree"
