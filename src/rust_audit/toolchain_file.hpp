#pragma once
// A repository's own rustup toolchain file ("rust-toolchain.toml", or the older "rust-toolchain")
// and the toolchain its checks may run: the channel it names, never a `path`, which would have
// rustup run programs of the repository's own choosing as cargo and rustc.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::rust_audit {

// The toolchain files rustup looks for in a folder, in the order it prefers them.
inline constexpr std::string_view kToolchainFileNames[] = {"rust-toolchain", "rust-toolchain.toml"};

// The channel a toolchain file's content names: `channel` of its [toolchain] table, or, in the
// older form, the channel alone on the file's one line. None when the file also names a `path`,
// when the channel is no plain toolchain name (letters, digits, ".", "_" and "-", beginning with
// a letter or digit: rustup would read a path there too, and cargo an option), or when there is
// none to be read.
std::optional<std::string> toolchain_file_channel(std::string_view content);

}  // namespace zarn::rust_audit
