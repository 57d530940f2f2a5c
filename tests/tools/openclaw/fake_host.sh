#!/bin/sh
# Stand-ins for podman, systemd-run and findmnt, for tests of the OpenClaw runtime host.
#
#   fake_host.sh podman|systemd-run|findmnt ARGS...
#
# State lives in the folder named by ZARN_FAKE_OPENCLAW_STATE:
#   calls.jsonl             one line per call: {"program": ..., "argv": [...]} (argv without the program)
#   containers/NAME/        one folder per container: labels/KEY (one file per label), workspace (its
#                           host folder), running (present while it runs)
#   rootless                what "podman info" prints (default "true")
#   findmnt                 what findmnt prints; findmnt fails when it is absent
#   fail/KEY                makes a command fail, printing the file on standard error: KEY is the podman
#                           subcommand ("run", "start", "rm", "inspect", "exec", "info", "--version",
#                           "container") or "systemd-run"
#   hang/KEY                makes a podman command hang (KEY as above), creating hung/KEY once it does
#
# "exec" runs its program and arguments in the container's host workspace folder, with this
# program's standard input after "-i" (else /dev/null), an argument naming a file under /tmp that
# records a tool command's process group moved to containers/NAME/tmp; the exit status and output
# are the program's own.
set -eu

state=$ZARN_FAKE_OPENCLAW_STATE
program=$1
shift

awk 'function esc(s) { gsub(/\\/, "&&", s); gsub(/"/, "\\\"", s); gsub(/\n/, "\\n", s); gsub(/\r/, "\\r", s); gsub(/\t/, "\\t", s); return s }
BEGIN {
  line = "{\"program\":\"" esc(ARGV[1]) "\",\"argv\":["
  for (i = 2; i < ARGC; i++) line = line (i > 2 ? "," : "") "\"" esc(ARGV[i]) "\""
  print line "]}"
}' "$program" "$@" >>"$state/calls.jsonl"

fail_if_scripted() {
  if [ -e "$state/fail/$1" ]; then
    cat "$state/fail/$1" >&2
    exit "$2"
  fi
}

hang_if_scripted() {
  if [ -e "$state/hang/$1" ]; then
    mkdir -p "$state/hung"
    : >"$state/hung/$1"
    exec sleep 300
  fi
}

require_container() {
  if [ ! -d "$state/containers/$1" ]; then
    printf 'Error: no container with name or ID "%s" found: no such container\n' "$1" >&2
    exit 125
  fi
}

podman_run() {
  name= workspace= labels=
  while [ $# -gt 0 ]; do
    case $1 in
      --name) name=$2; shift 2 ;;
      --label) labels="$labels
$2"; shift 2 ;;
      --volume) workspace=${2%:/workspace*}; shift 2 ;;
      --security-opt | --cap-drop | --cgroups | --pids-limit | --memory | --cpus | --tmpfs | --workdir | --network) shift 2 ;;
      -*) shift ;;
      *) break ;;
    esac
  done
  folder=$state/containers/$name
  if [ -e "$folder" ]; then
    printf 'Error: creating container storage: the container name "%s" is already in use\n' "$name" >&2
    exit 125
  fi
  mkdir -p "$folder/labels"
  printf '%s\n' "$labels" | while IFS= read -r label; do
    if [ -n "$label" ]; then printf '%s' "${label#*=}" >"$folder/labels/${label%%=*}"; fi
  done
  printf '%s' "$workspace" >"$folder/workspace"
  : >"$folder/running"
  printf '%s\n' "$name"
}

podman() {
  fail_if_scripted "$1" 125
  hang_if_scripted "$1"
  case $1 in
    --version) echo "podman version 4.9.4-fake" ;;
    info) if [ -e "$state/rootless" ]; then cat "$state/rootless"; else echo true; fi ;;
    container) [ -d "$state/containers/$3" ] ;;
    run) shift; podman_run "$@" ;;
    start) require_container "$2"; : >"$state/containers/$2/running"; printf '%s\n' "$2" ;;
    rm) eval "name=\${$#}"; rm -rf "$state/containers/$name"; printf '%s\n' "$name" ;;
    inspect)
      require_container "$4"
      key=${3#*\"}
      key=${key%%\"*}
      if [ -e "$state/containers/$4/labels/$key" ]; then cat "$state/containers/$4/labels/$key"; echo; else echo '<no value>'; fi
      ;;
    exec)
      shift
      input=/dev/null
      while [ $# -gt 0 ]; do
        case $1 in
          -i) input=; shift ;;
          --workdir) shift 2 ;;
          *) break ;;
        esac
      done
      name=$1
      shift
      require_container "$name"
      if [ ! -e "$state/containers/$name/running" ]; then
        echo "Error: can only create exec sessions on running containers" >&2
        exit 125
      fi
      # The container's /tmp is its own: the files that record a tool command's process group
      # go to the container's folder, not to the host's /tmp.
      mkdir -p "$state/containers/$name/tmp"
      for arg do
        case $arg in /tmp/.openclaw-tool-*) arg=$state/containers/$name/tmp/${arg#/tmp/} ;; esac
        set -- "$@" "$arg"
        shift
      done
      cd "$(cat "$state/containers/$name/workspace")"
      if [ -n "$input" ]; then exec "$@" <"$input"; fi
      exec "$@"
      ;;
    *) printf 'Error: unknown command %s\n' "$1" >&2; exit 125 ;;
  esac
}

case $program in
  podman) podman "$@" ;;
  systemd-run)
    fail_if_scripted systemd-run 1
    while [ $# -gt 0 ]; do
      case $1 in --*) shift ;; *) break ;; esac
    done
    exec "$@"
    ;;
  findmnt)
    [ -e "$state/findmnt" ] || exit 1
    cat "$state/findmnt"
    ;;
esac
