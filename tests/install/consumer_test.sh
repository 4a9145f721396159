#!/usr/bin/env bash
# consumer_test.sh SOURCE_DIR BUILD_DIR: installs the build into a temporary
# prefix and builds programs outside the tree against it, in C and in C++,
# through pkg-config and through find_package(partkit); runs them on a signed
# sample image and an image with one damaged block and compares their output.
# Also checks what gets installed, DESTDIR staging, that every installed
# header compiles on its own as C and as C++, and the example of partkit(3).
#
# CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS are the build's compilers and flags
# (a sanitizer build needs them to link its library).  Everything is written
# below one temporary folder, removed on exit.
set -eu
src=$1
build=$2
CC=${CC:-cc}
CXX=${CXX:-c++}
CFLAGS=${CFLAGS:-}
CXXFLAGS=${CXXFLAGS:-}
LDFLAGS=${LDFLAGS:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log"; fail "cmake --install"; }

# What is installed: the public headers and nothing private.
expected=""
for sub in hash signature directory device; do
  [ -f "$src/partkit/$sub/$sub.h" ] && expected+="partkit/$sub/$sub.h"$'\n'
done
got=$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$(printf '%s' "$expected" | sort)" ] ||
  fail "installed headers: got [$got] expected [$expected]"
for f in lib/libpartkit.a lib/pkgconfig/partkit.pc \
         lib/cmake/partkit/partkitConfig.cmake \
         lib/cmake/partkit/partkitConfigVersion.cmake \
         share/man/man1/blockverify.1 share/man/man1/sigverify.1 \
         share/man/man3/partkit.3; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for tool in blockverify sigverify; do
  if [ -x "$build/bin/$tool" ]; then
    [ -x "$prefix/bin/$tool" ] || fail "not installed: bin/$tool"
  fi
done
grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/partkit.pc" ||
  fail "partkit.pc does not name the prefix $prefix"

# DESTDIR stages the same tree under another root; the files name the prefix.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/partkit >/dev/null
[ -f "$tmp/stage/opt/partkit/lib/libpartkit.a" ] || fail "DESTDIR: no library"
grep -qx "prefix=/opt/partkit" "$tmp/stage/opt/partkit/lib/pkgconfig/partkit.pc" ||
  fail "DESTDIR: partkit.pc names the staging folder"

# Each installed header on its own, as C99 and as C++17.
for h in $expected; do
  echo "#include <$h>" >"$tmp/one.c"
  "$CC" $CFLAGS -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" \
    -fsyntax-only "$tmp/one.c" || fail "$h does not compile alone as C"
  "$CXX" $CXXFLAGS -std=c++17 -Wall -Wextra -Wpedantic -Werror \
    -I"$prefix/include" -fsyntax-only -x c++ "$tmp/one.c" ||
    fail "$h does not compile alone as C++"
done

# A signed sample image and a copy with one byte of block 3 changed.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
  -out "$tmp/key.pem" 2>/dev/null
openssl pkey -in "$tmp/key.pem" -pubout -out "$tmp/pub.pem"
"$build/bin/make_sample_image" "$tmp/good.img" --sign "$tmp/key.pem"
"$build/bin/make_sample_image" "$tmp/bad.img" --sign "$tmp/key.pem" --tamper-block 3

# The installed program runs.
"$prefix/bin/blockverify" "$tmp/good.img" || fail "installed blockverify: status $?"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags partkit)
libs=$(pkg-config --static --libs partkit)

"$CC" $CFLAGS -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags \
  -o "$tmp/c_pkgconfig" "$src/tests/install/consumer_c/consumer.c" $LDFLAGS $libs
"$CXX" $CXXFLAGS -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags \
  -o "$tmp/cxx_pkgconfig" "$src/tests/install/consumer_cxx/consumer.cc" $LDFLAGS $libs

for lang in c cxx; do
  cmake -S "$src/tests/install/consumer_$lang" -B "$tmp/build_$lang" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" \
    -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
    >"$tmp/configure_$lang.log" 2>&1 || {
      cat "$tmp/configure_$lang.log"; fail "configuring consumer_$lang"; }
  cmake --build "$tmp/build_$lang" >"$tmp/build_$lang.log" 2>&1 || {
    cat "$tmp/build_$lang.log"; fail "building consumer_$lang"; }
  cp "$tmp/build_$lang/consumer_$lang" "$tmp/${lang}_cmake"
done

expect() {  # expect PROGRAM IMAGE LINE
  local out
  out=$("$1" "$2" "$tmp/pub.pem") || fail "$(basename "$1") $(basename "$2"): status $?"
  [ "$out" = "$3" ] ||
    fail "$(basename "$1") $(basename "$2"): got [$out] expected [$3]"
}
for how in pkgconfig cmake; do
  expect "$tmp/c_$how" "$tmp/good.img" "blocks 16 failed 0 signature 0 section 6 hex dead007f"
  expect "$tmp/c_$how" "$tmp/bad.img" "blocks 16 failed 1 signature 0 section 6 hex dead007f"
  expect "$tmp/cxx_$how" "$tmp/good.img" "blocks 16 failed 0 signature 0 fragments 3 4+3 9+2 2+1 crc 2639f4cb"
  expect "$tmp/cxx_$how" "$tmp/bad.img" "blocks 16 failed 1 signature 0 fragments 3 4+3 9+2 2+1 crc 2639f4cb"
done
# The example of partkit(3), as the installed page shows it.
groff -man -Tascii -P-cbou "$prefix/share/man/man3/partkit.3" 2>/dev/null |
  awk '/^EXAMPLES/ { e = 1 } /^SEE ALSO/ { e = 0 }
       e && /#include/ { c = 1 }
       c { sub(/^ +/, ""); print } c && /^}$/ { exit }' >"$tmp/example.c"
grep -q 'int main' "$tmp/example.c" || fail "no example in partkit(3)"
"$CC" $CFLAGS -std=c99 -Wall -Wextra -Wpedantic -Werror $cflags \
  -o "$tmp/example" "$tmp/example.c" $LDFLAGS $libs || fail "partkit(3) example"
out=$("$tmp/example" "$tmp/pub.pem" "$tmp/good.img") ||
  fail "partkit(3) example on good.img: status $?"
[ "$out" = "intact and authentic" ] || fail "partkit(3) example: got [$out]"
status=0
out=$("$tmp/example" "$tmp/pub.pem" "$tmp/bad.img") || status=$?
[ "$out:$status" = "rejected:1" ] || fail "partkit(3) example on bad.img: got [$out:$status]"

echo "consumer builds: C and C++, through pkg-config and find_package: ok"
