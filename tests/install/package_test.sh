#!/usr/bin/env bash
# package_test.sh SOURCE_DIR BUILD_DIR [DEB]: installs the Debian package DEB
# (without DEB: one that CPack makes from BUILD_DIR) with dpkg in a throwaway
# root, an overlay of / in a private mount namespace whose changes vanish
# with it, then runs the installed programs on sample images made with
# BUILD_DIR/bin/make_sample_image, builds a program against the installed
# library, and removes the package again.  Needs root; the real machine is
# never changed and everything else is written below one temporary folder.
set -eu
src=$1
build=$2
deb=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (for the private root)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/files" "$tmp/ns"

if [ -z "$deb" ]; then
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/package" \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; fail "cpack"; }
  deb=$(ls "$tmp"/package/partkit_*.deb)
fi
[ -f "$deb" ] || fail "no package $deb"

# Run-time dependencies come from the programs' shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libb2-1 libkeyutils1; do
  [[ ", $depends," =~ ,\ $lib[\ ,] ]] || fail "Depends lacks $lib: $depends"
done

cp "$deb" "$tmp/files/partkit.deb"
cp "$src/tests/install/consumer_c/consumer.c" "$tmp/files/"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
  -out "$tmp/files/key.pem" 2>/dev/null
openssl pkey -in "$tmp/files/key.pem" -pubout -out "$tmp/files/pub.pem"
"$build/bin/make_sample_image" "$tmp/files/good.img" --sign "$tmp/files/key.pem"
"$build/bin/make_sample_image" "$tmp/files/bad.img" --sign "$tmp/files/key.pem" \
  --tamper-block 3

# What runs inside the throwaway root, as root, with /pkgtest holding the files.
cat >"$tmp/files/inside.sh" <<'INSIDE'
set -eu
fail() { echo "FAIL (in the package root): $*" >&2; exit 1; }
# expect STATUS STDERR COMMAND...: exit status and standard error exactly,
# standard output empty.
expect() {
  local want_status=$1 want_err=$2 status=0
  shift 2
  "$@" >/pkgtest/out 2>/pkgtest/err || status=$?
  [ "$status" = "$want_status" ] || fail "$*: status $status, expected $want_status"
  [ "$(cat /pkgtest/err)" = "$want_err" ] || fail "$*: stderr [$(cat /pkgtest/err)]"
  [ ! -s /pkgtest/out ] || fail "$*: wrote to standard output"
}
export DEBIAN_FRONTEND=noninteractive
# Skip rebuilding the manual page index on install (this root is thrown away).
echo 'man-db man-db/auto-update boolean false' | debconf-set-selections
dpkg -i /pkgtest/partkit.deb >/pkgtest/dpkg.log 2>&1 || {
  cat /pkgtest/dpkg.log; fail "dpkg -i"; }
dpkg-query -W -f='${Status}' partkit | grep -qx 'install ok installed' ||
  fail "partkit is not installed"
[ "$(command -v blockverify)" = /usr/bin/blockverify ] || fail "no /usr/bin/blockverify"
[ "$(command -v sigverify)" = /usr/bin/sigverify ] || fail "no /usr/bin/sigverify"

expect 0 "" blockverify /pkgtest/good.img
expect 1 "Block 3 failed to validate" blockverify /pkgtest/bad.img
expect 255 "Failed to open file: No such file or directory" blockverify /pkgtest/none
expect 0 "" sigverify /pkgtest/pub.pem /pkgtest/good.img
expect 255 "Either provide path to pem file with key, or just one argument to use kernel keystore" sigverify

for page in blockverify.1 sigverify.1 partkit.3; do
  where=$(man -w "${page##*.}" "${page%.*}") || fail "man -w: no page $page"
  [ "$where" = "/usr/share/man/man${page##*.}/$page" ] || fail "man -w $page: $where"
done

cc -std=c99 -Wall -Wextra -Werror -o /pkgtest/consumer /pkgtest/consumer.c \
  $(pkg-config --cflags partkit) $(pkg-config --static --libs partkit) ||
  fail "building against the installed package"
out=$(/pkgtest/consumer /pkgtest/good.img /pkgtest/pub.pem)
[ "$out" = "blocks 16 failed 0 signature 0 section 6 hex dead007f" ] ||
  fail "consumer: [$out]"

dpkg -r partkit >/pkgtest/dpkg.log 2>&1 || { cat /pkgtest/dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/bin/blockverify ] && [ ! -e /usr/lib/libpartkit.a ] &&
  [ ! -e /usr/include/partkit ] || fail "dpkg -r left files behind"
INSIDE

# The throwaway root: a tmpfs holds the overlay's upper layer, so nothing the
# package does reaches the real /; the namespace ends with the command.
unshare --mount --propagation private bash -eu -c '
  ns=$1 files=$2
  mount -t tmpfs partkit-package "$ns"
  mkdir "$ns/upper" "$ns/work" "$ns/root"
  mount -t overlay partkit-package -o "lowerdir=/,upperdir=$ns/upper,workdir=$ns/work" "$ns/root"
  mount --rbind /proc "$ns/root/proc"
  mount --rbind /sys "$ns/root/sys"
  mount -t tmpfs -o mode=0755 partkit-package-dev "$ns/root/dev"
  for node in null zero full random urandom; do
    touch "$ns/root/dev/$node"
    mount --bind "/dev/$node" "$ns/root/dev/$node"
  done
  mount -t tmpfs partkit-package-tmp "$ns/root/tmp"
  mkdir "$ns/root/pkgtest"
  cp -a "$files"/. "$ns/root/pkgtest/"
  chroot "$ns/root" /bin/bash /pkgtest/inside.sh
' _ "$tmp/ns" "$tmp/files" || fail "the package did not install and run (see above)"

# The real machine is untouched.
if dpkg-query -W -f='${Status}' partkit 2>/dev/null | grep -q 'install ok installed'; then
  echo "note: partkit was already installed on this machine" >&2
fi
echo "package $(basename "$deb"): installs, runs and removes cleanly: ok"
