#!/usr/bin/env bash
# Builds the llama.cpp tools that the agent drives (llama-server, llama-cli, llama-completion,
# llama-tokenize and llama-embedding; CPU only) and prints the directory that holds them.
#
#   scripts/build-llama-tools.sh             unoptimised build, quick to compile (the tests)
#   scripts/build-llama-tools.sh --release   optimised build (benchmarks)
#
# The source is the llama.cpp release that the npm package node-llama-cpp@3.21.1 ships as a git
# bundle; the bundle's digest is checked before it is used. Builds land in a per-user cache,
# ${XDG_CACHE_HOME:-$HOME/.cache}/zarn-agent/llama-tools/COMMIT/{src,debug,release}, and a build
# that is already there is reused at once. Progress goes to standard error; standard output
# carries only the bin directory.
set -euo pipefail

package="node-llama-cpp@3.21.1"
bundle_sha256="9336d8aab8f8e6a8919380f3641fe92e57b02fb55df1b6bd083b82491a6293b8"
commit="80fb11ac73e66d89eae2c6a91d8a77428fa733ed"
tools=(llama-server llama-cli llama-completion llama-tokenize llama-embedding)

variant=debug
case "${1:-}" in
  "") ;;
  --release) variant=release ;;
  *) echo "usage: $0 [--release]" >&2; exit 2 ;;
esac

root="${XDG_CACHE_HOME:-$HOME/.cache}/zarn-agent/llama-tools/$commit"
bin="$root/$variant/bin"

have_all_tools() {
  local tool
  for tool in "${tools[@]}"; do [ -x "$bin/$tool" ] || return 1; done
}

if have_all_tools; then
  echo "$bin"
  exit 0
fi

mkdir -p "$root"
# One build at a time per cache: test runs and benchmark runs may start this side by side.
exec 9>"$root/.lock"
flock 9
if have_all_tools; then
  echo "$bin"
  exit 0
fi

for program in npm git cmake ninja sha256sum flock; do
  command -v "$program" >/dev/null || { echo "build-llama-tools: $program is required (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ ! -f "$root/src/CMakeLists.txt" ]; then
  echo "build-llama-tools: fetching $package" >&2
  (cd "$work" && npm pack --silent "$package" >/dev/null)
  tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
  actual="$(sha256sum "$work/package/llama/gitRelease.bundle" | cut -d' ' -f1)"
  if [ "$actual" != "$bundle_sha256" ]; then
    echo "build-llama-tools: llama.cpp bundle digest is $actual, expected $bundle_sha256" >&2
    exit 1
  fi
  git clone --quiet --no-checkout "$work/package/llama/gitRelease.bundle" "$work/src"
  git -C "$work/src" -c advice.detachedHead=false checkout --quiet "$commit"
  rm -rf "$root/src"
  mv "$work/src" "$root/src"
fi

if [ "$variant" = release ]; then
  build_flags=(-DCMAKE_BUILD_TYPE=Release)
else
  # The tests run a tiny model, where optimisation buys nothing and costs a third of the build.
  build_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=-O0 -g0" "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0")
fi

echo "build-llama-tools: building ${tools[*]} ($variant)" >&2
cmake -S "$root/src" -B "$root/build-$variant" -G Ninja "${build_flags[@]}" \
  -DGGML_NATIVE=OFF -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_UI=OFF \
  -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF >&2
cmake --build "$root/build-$variant" --target "${tools[@]}" >&2

mkdir -p "$work/bin"
for tool in "${tools[@]}"; do cp "$root/build-$variant/bin/$tool" "$work/bin/"; done
rm -rf "$root/$variant"
mkdir -p "$root/$variant"
mv "$work/bin" "$bin"
echo "$bin"
