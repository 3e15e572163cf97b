# Shared by the scripts: the jobs setting, the compiler cache, and running a
# step as a stage that prints one line with what it did and how long it took.
# Sourced, not run.

# ZORV_JOBS: parallel jobs for builds, tests and fuzzing (default: all cores).
jobs=${ZORV_JOBS:-$(nproc)}
export ZORV_JOBS=$jobs

# One compiler cache for every build dir and worktree: paths are rewritten
# relative to the source root and the working dir is left out of the hash,
# so builds with the same flags share their objects.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_NOHASHDIR=1

# CPU seconds (user + system) of this shell's finished children, in REPLY.
# Called without a command substitution and writing to a file, not a pipe,
# so that the builtin runs in this shell.
_children_cpu() {
  local file shell_times child_times
  file=$(mktemp)
  times >"$file"
  { read -r shell_times; read -r child_times; } <"$file"
  rm -f "$file"
  REPLY=$(awk -v t="$child_times" 'function sec(x,  m) { m = x; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", x); sub(/s$/, "", x); return m * 60 + x }
    BEGIN { split(t, f, " "); printf "%.1f", sec(f[1]) + sec(f[2]) }')
}

# stage NAME COMMAND...: runs the command with its output in a log; prints
# "stage NAME: ok (W s wall, C s CPU)" or, on failure, the log and the line.
# ZORV_VERBOSE=1 shows the output as it comes.
stage() {
  local name=$1; shift
  local log start cpu0 status=0
  log=$(mktemp)
  start=$(date +%s.%N)
  _children_cpu; cpu0=$REPLY
  if [ "${ZORV_VERBOSE:-0}" = 1 ]; then
    "$@" 2>&1 | tee "$log" || status=$?
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  local wall cpu
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  _children_cpu
  cpu=$(awk -v a="$cpu0" -v b="$REPLY" 'BEGIN { printf "%.1f", b - a }')
  if [ $status -ne 0 ]; then
    [ "${ZORV_VERBOSE:-0}" = 1 ] || cat "$log"
    echo "stage $name: FAILED with status $status (${wall} s wall, ${cpu} s CPU)"
    rm -f "$log"
    return $status
  fi
  local summary=""
  # The stage's own summary line: the suite's pass count, the fuzzers', the
  # cross build's final verdict.
  [ -s "$log" ] && summary=$(grep -E '^(summary: |[0-9]+% tests passed|.*: all checks passed$)' "$log" | tail -n 1 || true)
  echo "stage $name: ok${summary:+ - $summary} (${wall} s wall, ${cpu} s CPU)"
  rm -f "$log"
}
