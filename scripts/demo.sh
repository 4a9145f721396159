#!/usr/bin/env bash
# make demo: builds a small sample image, checks it with blockverify and
# sigverify, then damages copies of it and checks them again.  Everything is
# written below BUILD/demo; keys are made on the spot.  The keyring part runs
# in a session keyring of its own, so the user's keyrings are not touched.
set -u
build=${1:-build}
bin=$build/bin
out=$build/demo
rm -rf "$out" && mkdir -p "$out"

step() { printf '\n== %s\n' "$*"; }
run() {
  printf '$ %s\n' "$*"
  "$@" 2>&1
  local status=$?
  printf '   exit status %d\n' "$status"
  return 0
}

step "A sample image: 1 MiB in four 256 KiB sections, SHA-256 over 64 KiB blocks"
"$bin/make_sample_image" "$out/sample.img" || exit 1
run "$bin/blockverify" "$out/sample.img"

step "A copy with one byte of block 3 changed"
"$bin/make_sample_image" "$out/damaged.img" --tamper-block 3 || exit 1
run "$bin/blockverify" "$out/damaged.img"

if [ -x "$bin/sigverify" ]; then
  step "Signing: a fresh RSA 2048 key, the image's tables signed with it"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/key.pem" 2>/dev/null || exit 1
  openssl pkey -in "$out/key.pem" -pubout -out "$out/pub.pem" || exit 1
  openssl rsa -in "$out/key.pem" -RSAPublicKey_out -outform DER -out "$out/pub.der" 2>/dev/null || exit 1
  "$bin/make_sample_image" "$out/signed.img" --sign "$out/key.pem" || exit 1
  run "$bin/sigverify" "$out/pub.pem" "$out/signed.img"

  step "The same check with the key in the kernel keyring VSF_PARTITION_KEYS (a session of its own)"
  if command -v keyctl >/dev/null; then
    keyctl session - bash -c '
      ring=$(keyctl newring VSF_PARTITION_KEYS @s) &&
      keyctl padd user demo-key "$ring" < "$1" >/dev/null &&
      printf "$ %s\n" "$2 $3" && "$2" "$3"; printf "   exit status %d\n" $?
    ' _ "$out/pub.der" "$bin/sigverify" "$out/signed.img" 2>&1 | grep -v '^Joined session keyring'
  else
    echo "(keyctl is not installed: skipped)"
  fi

  step "A signed copy whose hash table was changed afterwards"
  "$bin/make_sample_image" "$out/forged.img" --sign "$out/key.pem" --tamper-table || exit 1
  run "$bin/sigverify" "$out/pub.pem" "$out/forged.img"
  run "$bin/blockverify" "$out/forged.img"
fi

cat <<'TEXT'

What the statuses mean:
  blockverify FILE          0  every block matches the hash stored in FILE's header
                            1  at least one block does not (each is named on stderr)
                          255  FILE could not be checked (no header, unreadable)
  sigverify [KEY.pem] FILE  0  the signature over the exclusion and hash tables is valid
                            1  keys were tried and none fits
                          255  FILE, the key or the keyring could not be used
An image is intact and authentic when both answer 0.
TEXT
