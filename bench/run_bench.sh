#!/usr/bin/env bash
# run_bench.sh BUILD_DIR: measures blockverify against the in-memory hashing
# limit and its peers on the same images, and writes BUILD_DIR/bench/report.md.
#
#   BENCH_SIZE       image size in bytes (default 1 GiB)
#   BENCH_RUNS       warm runs per measurement, the median counts (default 5)
#   BENCH_COLD_RUNS  cold runs per measurement as root (default 3; 0: none)
#
# Images are made once per size in BUILD_DIR/bench (one at a time; images of
# other sizes are removed first, to spare the disk).  Warm runs read the file
# from the page cache; as root, cold runs drop the page cache before each run
# and compare with the cold read time of the same file (cat FILE).
set -euo pipefail

build=$(realpath "$1")
bin=$build/bin
out=$build/bench
size=${BENCH_SIZE:-1073741824}
runs=${BENCH_RUNS:-5}
cold_runs=${BENCH_COLD_RUNS:-3}
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# name block_size hash_algo hash_size
cases=(
  "sha256-4k 4096 1 32"
  "sha256-256k 262144 1 32"
  "sha256-1m 1048576 1 32"
  "blake2b64-64k 65536 0 64"
  "blake2b32-64k 65536 0 32"
  "sha3-512-64k 65536 2 64"
)

now() { date +%s.%N; }

# run_once CMD...: runs CMD with its output discarded and prints
# "wall_s cpu_s max_rss_kb"; a failing CMD stops the benchmark.
run_once() {
  local t0 t1
  t0=$(now)
  if ! /usr/bin/time -f "%U %S %M" -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr.txt"; then
    echo "run_bench: failed: $*" >&2
    cat "$out/stderr.txt" >&2
    exit 1
  fi
  t1=$(now)
  awk -v t0="$t0" -v t1="$t1" '{printf "%.4f %.3f %d\n", t1 - t0, $1 + $2, $3}' "$out/time.txt"
}

# measure N CMD...: median wall, median CPU and largest RSS of N runs.
measure() {
  local n=$1
  shift
  local i
  for ((i = 0; i < n; i++)); do
    run_once "$@"
  done >"$out/runs.txt"
  echo "$(median 1 <"$out/runs.txt") $(median 2 <"$out/runs.txt") $(sort -g -k3 "$out/runs.txt" | tail -1 | cut -d' ' -f3)"
}

# median K: the median of column K of the lines on standard input.
median() {
  sort -g -k"$1" | awk -v k="$1" '{a[NR] = $k} END {print a[int((NR + 1) / 2)]}'
}

drop_caches() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
}

mbs() { awk -v b="$size" -v s="$1" 'BEGIN {printf "%.0f", b / s / 1e6}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Images: one at a time; images of another size are removed first.
find "$out" -maxdepth 1 -name '*.img' ! -name "*-$size.img" -delete
if [ ! -f "$out/key.pem" ]; then
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$out/key.pem" 2>/dev/null
  openssl pkey -in "$out/key.pem" -pubout -out "$out/pub.pem"
fi
for c in "${cases[@]}"; do
  read -r name block algo hsize <<<"$c"
  img=$out/$name-$size.img
  if [ ! -f "$img" ]; then
    echo "making $img"
    "$bin/make_bench_image" "$img" "$size" "$block" "$algo" "$hsize" \
      --sign "$out/key.pem" >"$img.info"
  fi
done

echo "warm runs (median of $runs)"
declare -A warm_wall
rows=()
verity_root=""
for c in "${cases[@]}"; do
  read -r name block algo hsize <<<"$c"
  img=$out/$name-$size.img
  peers=()
  case "$algo/$hsize" in
    1/*) peers=("openssl dgst -sha256") ;;
    0/64) peers=("openssl dgst -blake2b512" "b2sum") ;;
    0/*) peers=("b2sum -l $((hsize * 8))") ;;
    2/*) peers=("openssl dgst -sha3-512") ;;
  esac
  if [ "$algo" = 1 ]; then
    # veritysetup with SHA-256 over 4 KiB blocks of the same file.
    veritysetup format "$img" "$out/verity.hash" --hash sha256 \
      --data-block-size 4096 --hash-block-size 4096 >"$out/verity.txt"
    verity_root=$(awk '/^Root hash:/ {print $3}' "$out/verity.txt")
    peers+=("veritysetup verify $img $out/verity.hash $verity_root")
  fi
  cat "$img" >/dev/null
  # The measurements take turns, run by run, so that each sees the machine
  # as the others do.
  rm -f "$out"/bv.txt "$out"/limit.txt "$out"/peer*.txt
  for ((r = 0; r < runs; r++)); do
    run_once "$bin/blockverify" "$img" >>"$out/bv.txt"
    "$bin/hash_limit" "$img" "$block" "$algo" "$hsize" 1 >>"$out/limit.txt"
    for i in "${!peers[@]}"; do
      # shellcheck disable=SC2086
      if [[ ${peers[$i]} == veritysetup* ]]; then
        run_once ${peers[$i]} >>"$out/peer$i.txt"
      else
        run_once ${peers[$i]} "$img" >>"$out/peer$i.txt"
      fi
    done
  done
  wall=$(median 1 <"$out/bv.txt")
  cpu=$(median 2 <"$out/bv.txt")
  rss=$(sort -g -k3 "$out/bv.txt" | tail -1 | cut -d' ' -f3)
  warm_wall[$name]=$wall
  bv=$(mbs "$wall")
  bv_cpu=$(mbs "$cpu")
  # The limit: the implementation with the highest median by CPU time.
  impl="" limit=0 limit_cpu=0
  for im in $(cut -d' ' -f1 "$out/limit.txt" | sort -u); do
    w=$(grep "^$im " "$out/limit.txt" | cut -d' ' -f2- | median 1)
    c2=$(grep "^$im " "$out/limit.txt" | cut -d' ' -f2- | median 2)
    if awk -v a="$c2" -v b="$limit_cpu" 'BEGIN {exit !(a > b)}'; then
      impl=$im limit=$w limit_cpu=$c2
    fi
  done
  peer_cells=""
  for i in "${!peers[@]}"; do
    pm=$(mbs "$(median 1 <"$out/peer$i.txt")")
    pcm=$(mbs "$(median 2 <"$out/peer$i.txt")")
    label=${peers[$i]}
    [[ $label == veritysetup* ]] && label="veritysetup verify (4 KiB blocks)"
    peer_cells+="${peer_cells:+; }$label: $pm / $pcm MB/s, x$(ratio "$bv" "$pm") / x$(ratio "$bv_cpu" "$pcm")"
  done
  rm -f "$out/verity.hash"
  read -r _ exclusions _ blocks _ <"$img.info"
  budget=$(awk -v b="$block" -v n="$blocks" -v h="$hsize" -v x="$exclusions" \
    'BEGIN {printf "%.1f", (b + n * h + x * 24) / 1048576 + 16}')
  rows+=("| $name | $bv / $bv_cpu | $impl $(printf '%.0f / %.0f' "$limit" "$limit_cpu") | $(ratio "$bv" "$limit") / $(ratio "$bv_cpu" "$limit_cpu") | $peer_cells | $(awk -v r="$rss" 'BEGIN {printf "%.1f", r / 1024}') | $budget |")
  echo "  $name: $bv MB/s ($bv_cpu by CPU time), limit $limit MB/s ($limit_cpu by CPU time, $impl)"
done

cold_rows=()
if [ "$(id -u)" = 0 ] && [ "$cold_runs" -gt 0 ]; then
  echo "cold runs (median of $cold_runs)"
  for c in "${cases[@]}"; do
    read -r name _ _ _ <<<"$c"
    img=$out/$name-$size.img
    bvs=()
    cats=()
    for ((i = 0; i < cold_runs; i++)); do
      drop_caches
      read -r w _ _ < <(run_once "$bin/blockverify" "$img")
      bvs+=("$w")
      drop_caches
      read -r w _ _ < <(run_once cat "$img")
      cats+=("$w")
    done
    cold=$(printf '%s\n' "${bvs[@]}" | median 1)
    cat_s=$(printf '%s\n' "${cats[@]}" | median 1)
    bound=$(awk -v a="$cat_s" -v b="${warm_wall[$name]}" 'BEGIN {print (a > b ? a : b)}')
    cold_rows+=("| $name | $cold | $(mbs "$cold") | $cat_s | ${warm_wall[$name]} | $(ratio "$cold" "$bound") |")
    echo "  $name: cold $cold s, cat $cat_s s"
  done
fi

sig_line=""
if [ -x "$bin/sigverify" ]; then
  img=$out/sha256-4k-$size.img
  cat "$img" >/dev/null
  read -r sw _ _ < <(measure "$runs" "$bin/sigverify" "$out/pub.pem" "$img")
  sig_line="sigverify with a PEM key on the SHA-256 4 KiB image: $(awk -v s="$sw" 'BEGIN {printf "%.1f", s * 1000}') ms (median of $runs)."
else
  sig_line="sigverify: not built (tools/sigverify/main.cc is not in this tree)."
fi

{
  echo "## Benchmark: blockverify on $(awk -v b="$size" 'BEGIN {printf "%.2f GiB", b / 1073741824}') images"
  echo
  echo "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores; $(date -u '+%Y-%m-%d %H:%M UTC'); load average before the run: $load_before."
  echo
  echo "Warm page cache, median of $runs runs. Each figure is given as wall / CPU: MB/s = 10^6 bytes per"
  echo "second of wall time / of the process's CPU time (user + system; the fairer measure when other work"
  echo "shares the machine). The limit hashes the same blocks of the same file in memory with the fastest"
  echo "library implementation (bench/hash_limit.cc); x = blockverify MB/s / limit or peer MB/s."
  echo "RSS budget = one block + the tables + 16 MiB."
  echo
  echo "| case | blockverify MB/s | limit MB/s | x limit | peers | peak RSS MiB | RSS budget MiB |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
  if [ ${#cold_rows[@]} -gt 0 ]; then
    echo
    echo "Cold page cache (dropped before each run), median of $cold_runs runs; bound = the larger of the"
    echo "cold read time (cat FILE > /dev/null) and the warm blockverify time."
    echo
    echo "| case | cold blockverify s | MB/s | cold cat s | warm blockverify s | x bound |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "${cold_rows[@]}"
  fi
  echo
  echo "$sig_line"
} >"$out/report.md"
echo
cat "$out/report.md"
