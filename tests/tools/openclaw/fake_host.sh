#!/bin/sh
# Stand-ins for podman, systemd-run and findmnt, for tests of the OpenClaw runtime host.
#
#   fake_host.sh podman|systemd-run|findmnt ARGS...
#
# State lives in the folder named by ZARN_FAKE_OPENCLAW_STATE:
#   calls.jsonl             one line per call: {"program": ..., "argv": [...]} (argv without the program)
#   containers/NAME/        one folder per container: labels/KEY (one file per label), workspace (its
#                           host folder), command (what it runs, one argument a line), init (present
#                           when run with --init), running (present once started), pid (the host's id
#                           of its first process, when it runs in PID, mount and user namespaces of
#                           its own), launcher (the host's id of the unshare that started it)
#   images                  the images pulled so far, one a line; "run" pulls a missing one first
#   downloads               every folder a pull downloaded into, one a line: $TMPDIR/storageNNNNNN
#                           (podman's default TMPDIR is /var/tmp), removed when the pull completes
#                           and left behind when it is killed, as podman leaves it
#   no-init-binary          present: podman finds no init binary (catatonit), so "run --init" fails
#   rootless                what "podman info" prints (default "true")
#   findmnt                 what findmnt prints; findmnt fails when it is absent
#   fail/KEY                makes a command fail, printing the file on standard error: KEY is the podman
#                           subcommand ("run", "start", "rm", "inspect", "exec", "info", "--version",
#                           "container", "image", "pull") or "systemd-run"
#   hang/KEY                makes a podman command hang (KEY as above), creating hung/KEY once it does
#   delay/pull              seconds that pulling an image takes, by "pull" or inside "run"
#   hold/pull               present: a pull, once it has begun its download, waits until it is gone
#
# A container that "run" or "start" brings up gets namespaces of its own where unshare can make
# them (else it only counts as running): its first process is its command, or with --init
# ZARN_FAKE_CONTAINER_INIT running the command (which, as catatonit does, hands every signal on to
# the command and exits when the command ends), and it sees its own /proc, as in podman. A
# container whose first process has ended is stopped; "start" brings it up again. "rm" kills it
# with all it holds.
#
# "exec" runs its program and arguments in the container's host workspace folder, inside the
# container's namespaces when it has them (never outside them: a stopped container refuses, as in
# podman), with this program's standard input after "-i" (else /dev/null), an argument naming a
# file under /tmp that records a tool command's process group moved to containers/NAME/tmp; the
# exit status and output are the program's own.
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

image_present() {
  [ -e "$state/images" ] && grep -qxF -- "$1" "$state/images"
}

# Downloads into a folder of its own under $TMPDIR, which only a pull that completes removes.
pull_image() {
  download=$(mktemp -d "${TMPDIR:-/var/tmp}/storageXXXXXX")
  printf '%s\n' "$download" >>"$state/downloads"
  printf 'the first layers of %s\n' "$1" >"$download/blob.partial"
  if [ -e "$state/delay/pull" ]; then sleep "$(cat "$state/delay/pull")"; fi
  while [ -e "$state/hold/pull" ]; do sleep 0.05; done
  if [ ! -e "$download/blob.partial" ]; then
    printf 'Error: writing blob: open %s/blob.partial: no such file or directory\n' "$download" >&2
    exit 125
  fi
  rm -rf "$download"
  printf '%s\n' "$1" >>"$state/images"
}

# Whether the process is there and has not ended (a zombie that waits for its reaper has).
process_alive() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Whether the container runs: started, and with namespaces of its own, its first process still
# there, in a PID namespace other than this program's.
container_running() {
  folder=$state/containers/$1
  [ -e "$folder/running" ] || return 1
  [ -e "$folder/pid" ] || return 0
  first=$(cat "$folder/pid")
  process_alive "$first" || return 1
  [ "$(readlink "/proc/$first/ns/pid" 2>/dev/null || true)" != "$(readlink /proc/self/ns/pid)" ]
}

# Brings the container up: its first process in new PID, mount and user namespaces, detached
# from the caller's session so that nothing ending the podman client ends the container.
start_container() {
  # Starting a running container changes nothing.
  if container_running "$1"; then return 0; fi
  folder=$state/containers/$1
  : >"$folder/running"
  rm -f "$folder/pid" "$folder/launcher"
  [ -e "$folder/command" ] || return 0
  set --
  while IFS= read -r arg; do set -- "$@" "$arg"; done <"$folder/command"
  if [ -e "$folder/init" ]; then set -- "$ZARN_FAKE_CONTAINER_INIT" "$@"; fi
  setsid unshare --user --map-root-user --pid --fork --mount --mount-proc --kill-child -- "$@" \
    </dev/null >/dev/null 2>&1 &
  launcher=$!
  # Its first process dies with it (--kill-child), also before the first process is known.
  printf '%s' "$launcher" >"$folder/launcher"
  # The first process is the launcher's child; it is ready once it runs the command.
  while :; do
    first=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
    first=${first%% *}
    if [ -n "$first" ] && [ "$(cat "/proc/$first/comm" 2>/dev/null || true)" != unshare ]; then break; fi
    kill -0 "$launcher" 2>/dev/null || return 0  # no namespaces here
    sleep 0.01
  done
  printf '%s' "$first" >"$folder/pid"
}

require_container() {
  if [ ! -d "$state/containers/$1" ]; then
    printf 'Error: no container with name or ID "%s" found: no such container\n' "$1" >&2
    exit 125
  fi
}

podman_run() {
  name= workspace= labels= init=
  while [ $# -gt 0 ]; do
    case $1 in
      --name) name=$2; shift 2 ;;
      --label) labels="$labels
$2"; shift 2 ;;
      --init) init=1; shift ;;
      --volume) workspace=${2%:/workspace*}; shift 2 ;;
      --security-opt | --cap-drop | --cgroups | --pids-limit | --memory | --cpus | --tmpfs | --workdir | --network) shift 2 ;;
      -*) shift ;;
      *) break ;;
    esac
  done
  image=$1
  shift
  folder=$state/containers/$name
  if [ -e "$folder" ]; then
    printf 'Error: creating container storage: the container name "%s" is already in use\n' "$name" >&2
    exit 125
  fi
  if [ -n "$init" ] && [ -e "$state/no-init-binary" ]; then
    echo "Error: container-init binary not found on the host: stat /usr/libexec/podman/catatonit: no such file or directory" >&2
    exit 125
  fi
  mkdir -p "$folder/labels"
  printf '%s\n' "$labels" | while IFS= read -r label; do
    if [ -n "$label" ]; then printf '%s' "${label#*=}" >"$folder/labels/${label%%=*}"; fi
  done
  printf '%s' "$workspace" >"$folder/workspace"
  printf '%s\n' "$@" >"$folder/command"
  if [ -n "$init" ]; then : >"$folder/init"; fi
  if ! image_present "$image"; then
    printf 'Trying to pull %s...\n' "$image" >&2
    pull_image "$image"
  fi
  start_container "$name"
  printf '%s\n' "$name"
}

podman() {
  fail_if_scripted "$1" 125
  hang_if_scripted "$1"
  case $1 in
    --version) echo "podman version 4.9.4-fake" ;;
    info) if [ -e "$state/rootless" ]; then cat "$state/rootless"; else echo true; fi ;;
    container) [ -d "$state/containers/$3" ] ;;
    image) image_present "$3" ;;
    pull) pull_image "$2"; echo "sha256:fake" ;;
    run) shift; podman_run "$@" ;;
    start) require_container "$2"; start_container "$2"; printf '%s\n' "$2" ;;
    rm)
      eval "name=\${$#}"
      if [ -e "$state/containers/$name/launcher" ] && container_running "$name"; then
        kill -s KILL "$(cat "$state/containers/$name/launcher")" 2>/dev/null || true
      fi
      rm -rf "$state/containers/$name"
      printf '%s\n' "$name"
      ;;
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
      if ! container_running "$name"; then
        echo "Error: can only create exec sessions on running containers: container state improper" >&2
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
      workspace=$(cat "$state/containers/$name/workspace")
      cd "$workspace"
      if [ -e "$state/containers/$name/pid" ]; then
        set -- nsenter --target "$(cat "$state/containers/$name/pid")" --user --pid --mount --preserve-credentials \
          --wd="$workspace" -- "$@"
      fi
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
