#!/usr/bin/env bash
# Runs a test binary as N gtest shards side by side and fails when any does:
# for the real bus, whose tests mostly wait (umockdev's round trips, the
# driver's waits on the real clock), so that one ctest slot overlaps their
# waits instead of holding N slots through them. Each shard's output follows
# the others', in shard order.
#   side_by_side.sh N BINARY [ARGS...]
set -u
shards=$1
shift
logs=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$logs"; exit 1' INT TERM
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i "$@" >"$logs/$i" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < shards; i++)); do
  wait "${pids[$i]}" || status=1
done
for ((i = 0; i < shards; i++)); do
  cat "$logs/$i"
done
rm -rf "$logs"
exit $status
