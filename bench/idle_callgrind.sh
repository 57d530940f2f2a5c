# Sourced by the callgrind scripts of bench/: runs the idle benchmark (a 1 s heartbeat over TLS, the
# real llama.cpp tools) with the agent under callgrind and dumps its counts, into WORK_DIR as
# callgrind.out.1, .2, ...
#   idle_under_callgrind BUILD_DIR WORK_DIR DUMPS SECONDS_APART [VALGRIND_OPTION...]
# BUILD_DIR is a configured release build, brought up to date first. The counts start once
# start-up and the first heartbeats and claims are over; each dump holds the SECONDS_APART before it.
idle_under_callgrind() {
  local build=$1 work=$2 dumps=$3 apart=$4
  shift 4
  command -v valgrind >/dev/null || { echo "$0 needs valgrind (apt-get install valgrind)" >&2; return 1; }
  cmake --build "$build" --target zarn-agent zarn_bench >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; return 1; }
  cat >"$work/wrapper" <<WRAPPER
#!/bin/sh
exec valgrind --tool=callgrind $* --callgrind-out-file=$work/callgrind.out "\$@"
WRAPPER
  chmod +x "$work/wrapper"
  ZARN_BENCH_AGENT_WRAPPER="$work/wrapper" "$build/bench/zarn_bench" \
    --benchmark_filter='AgentIdle60s/tls:1/llama_tools:1' >"$work/bench.log" 2>&1 &
  local bench=$! agent
  # Start-up and the first heartbeats and claims are over within 25 s, even under callgrind.
  sleep 25
  agent=$(pgrep -n -f "callgrind-out-file=$work/callgrind.out") || { kill "$bench"; cat "$work/bench.log" >&2; return 1; }
  callgrind_control -z "$agent" >/dev/null 2>&1
  for _ in $(seq "$dumps"); do
    sleep "$apart"
    callgrind_control -d "$agent" >/dev/null 2>&1
  done
  wait "$bench" || { cat "$work/bench.log" >&2; return 1; }
}
