#!/usr/bin/env bash
# man_test.sh SOURCE_DIR: renders each manual page with groff (every warning
# on) and with man -l, and fails on any warning; then checks that every
# message the programs print (the string literals ending in a newline in
# their sources and in the library files on their paths) is listed, word for
# word, in the program's page.  Writes nothing outside a temporary folder.
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

for page in blockverify.1 sigverify.1 partkit.3; do
  groff -man -Tutf8 -ww -z "$src/man/$page" 2>"$tmp/err" ||
    fail "groff $page: status $?"
  [ ! -s "$tmp/err" ] || { cat "$tmp/err" >&2; fail "groff warns about $page"; }
  MANWIDTH=80 man --warnings -l "$src/man/$page" >"$tmp/out" 2>"$tmp/err" ||
    fail "man -l $page: status $?"
  [ ! -s "$tmp/err" ] || { cat "$tmp/err" >&2; fail "man warns about $page"; }
  [ -s "$tmp/out" ] || fail "man -l $page rendered nothing"
done

# check_messages PAGE SOURCE...: each message of the sources, its printf
# conversions standing for any text, must appear in PAGE rendered as plain
# text on lines long enough that no message is broken.
check_messages() {
  local page=$1
  shift
  groff -man -Tascii -P-cbou -rLL=400n -rHY=0 "$src/man/$page" >"$tmp/page.txt"
  perl -e '
    my $text = do { local $/; open my $f, "<", shift or die; <$f> };
    $text =~ s/\s+/ /g;
    my $missing = 0;
    for my $file (@ARGV) {
      my $code = do { local $/; open my $f, "<", $file or die "$file: $!"; <$f> };
      $code =~ s/"\s*"//g;    # adjacent literals are one string
      while ($code =~ /"((?:[^"\\\n]|\\.)*)"/g) {
        my $msg = $1;
        next unless $msg =~ s/\\n$//;
        $msg =~ s/\s+/ /g;
        $msg =~ s/^ | $//g;
        my $re = join ".+", map { quotemeta } split /%[-+ #0-9.]*[a-z]+/, $msg, -1;
        next if $text =~ /$re/;
        print STDERR "not in the page: \"$msg\" ($file)\n";
        $missing = 1;
      }
    }
    exit $missing;
  ' "$tmp/page.txt" "$@" || fail "$page does not list every message"
}
check_messages blockverify.1 "$src/tools/blockverify/main.cc" \
  "$src/partkit/hash/hash_header.cc" "$src/partkit/hash/block_hash.cc"
check_messages sigverify.1 "$src/tools/sigverify/main.cc" \
  "$src/partkit/signature/partition_keyring.cc" "$src/partkit/signature/verify.cc"
echo "manual pages: rendered without warnings, messages listed: ok"
