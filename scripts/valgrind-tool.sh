#!/usr/bin/env bash
# valgrind-tool.sh PROGRAM ARGS...: runs PROGRAM under valgrind's memcheck
# with its standard streams and exit status left as they are, so that the
# tools' process tests can run through it (PARTKIT_TOOL_WRAPPER, see
# tests/support/process.h).  When memcheck finds an error, a definite or
# indirect leak, or a descriptor that the program opened and left open at
# exit, the valgrind report is appended to standard error and the exit status
# is 99.
set -u
log=$(mktemp /tmp/partkit-valgrind-XXXXXX)
trap 'rm -f "$log"' EXIT
valgrind -q --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --track-fds=yes \
  --log-file="$log" "$@"
status=$?
# A descriptor the program opened itself is followed by its "at" stack
# instead of "<inherited from parent>".
open_fds=$(awk '/Open file descriptor/ { fd = $0; getline; if ($0 !~ /inherited from parent/) print fd }' "$log")
if [ "$status" -eq 99 ] || [ -n "$open_fds" ]; then
  echo "valgrind-tool: memcheck report for $*:" >&2
  cat "$log" >&2
  exit 99
fi
exit "$status"
