/*
 * Unpacks tar archives built in memory into a sandbox, then checks the files that appear there or
 * the exact text of the refusal. An archive travels from TarBuilder through base64 into
 * unpack_rust_audit_archive, which decodes it, reads its entries and writes them below the sandbox
 * root. The limits are read from the environment, so Intake takes them as strings and sets them
 * before unpacking. Each unpacking gets an Intake of its own, so files from one archive cannot
 * affect the check of another.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/encoding/base64.hpp"
#include "src/rust_audit/archive_intake.hpp"
#include "src/rust_audit/tar_reader.hpp"
#include "tests/rust_audit/sandbox_rig.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/tar_builder.hpp"

namespace zarn::rust_audit {
namespace {

namespace fs = std::filesystem;
using test_support::error_text;
using test_support::TarBuilder;
using test_support::TarFormat;
using test_support::TarHeader;

// Every refusal starts with this text, whichever stage it comes from: decoding, reading the tar
// entries, or checking paths and limits.
constexpr std::string_view kPrefix = "repo archive could not be unpacked: ";

// A sandbox and the limits its archive is unpacked under.
struct Intake {
  // The default arguments equal the built-in limits that the last test checks, 20000 entries and
  // 536870912 bytes (512 MiB), so a test names only the limit it lowers. To set the byte limit
  // alone, it has to repeat the 20000.
  explicit Intake(std::string entries = "20000", std::string bytes = "536870912")
      : rig({{"ZARN_RUST_AUDIT_MAX_ARCHIVE_ENTRIES", entries}, {"ZARN_RUST_AUDIT_MAX_EXPANDED_ARCHIVE_BYTES", bytes}}),
        env(testing::environment_with_work_root(
            rig.dir,
            {{"ZARN_RUST_AUDIT_MAX_ARCHIVE_ENTRIES", entries}, {"ZARN_RUST_AUDIT_MAX_EXPANDED_ARCHIVE_BYTES", bytes}})) {}

  // The error text, or "no error".
  std::string unpack(const TarBuilder& archive) { return unpack_text(archive.base64()); }
  // Takes the encoded text directly, so that a test can hand over damaged base64 or a cut archive
  // that TarBuilder would not produce.
  std::string unpack_text(const std::string& base64) {
    return error_text([&] { unpack_rust_audit_archive(base64, rig.sandbox.root(), env); });
  }
  fs::path at(std::string_view relative) const { return rig.sandbox.root() / relative; }

  // env is built from rig.dir, and members are initialised in the order they are declared, so rig
  // has to stay above env.
  testing::SandboxRig rig;
  config::Environment env;
};

std::string refused(std::string_view cause) { return std::string(kPrefix) + std::string(cause); }

TEST(ArchiveIntake, UnpacksFilesAndDirectories) {
  Intake intake;
  TarBuilder archive;
  // Each entry covers one way of naming a file. A leading "./" is dropped, missing parent
  // directories are created, and a header's prefix is joined to its name with a slash. The
  // 150-letter name does not fit the 100-byte name field, so it travels in a record of its own.
  // That record, like the pax path, replaces the name of the entry right after it, so the order of
  // these calls matters.
  archive.directory("src/")
      .file("./src/main.rs", "fn main() {}\n")
      .file("deep/without/parent.rs", "deep")
      .file("run.sh", "#!/bin/sh\n", 04755)
      .file("src/main.rs", "fn main() { later(); }\n")
      .add(TarHeader{.name = "lib.rs", .prefix = "crates/core/src"}, "prefixed")
      .long_name("crates/" + std::string(150, 'n') + ".rs")
      .file("ignored-short-name", "long")
      .pax({{"path", "crates/pax/é.rs"}, {"mtime", "1700000000.5"}})
      .file("ignored", "pax");
  ASSERT_EQ(intake.unpack(archive), "no error");
  EXPECT_EQ(test_support::read_file(intake.at("src/main.rs")), "fn main() { later(); }\n");  // the later entry wins
  EXPECT_EQ(test_support::read_file(intake.at("deep/without/parent.rs")), "deep");
  EXPECT_EQ(test_support::read_file(intake.at("crates/core/src/lib.rs")), "prefixed");
  EXPECT_EQ(test_support::read_file(intake.at("crates/" + std::string(150, 'n') + ".rs")), "long");
  EXPECT_EQ(test_support::read_file(intake.at("crates/pax/é.rs")), "pax");
  // Executable stays executable; set-user-id and the like are never restored.
  const unsigned mode = test_support::file_mode(intake.at("run.sh"));
  EXPECT_NE(mode & 0100, 0u);
  EXPECT_EQ(mode & 07000, 0u);
  EXPECT_EQ(test_support::file_mode(intake.at("src/main.rs")) & 0111, 0u);
}

TEST(ArchiveIntake, EntryAndSizeLimits) {
  // Three entries, one of them a directory, with 5 + 5 = 10 bytes of content.
  const auto three_entries = [] {
    TarBuilder archive;
    archive.directory("src").file("src/a.rs", "12345").file("src/b.rs", "67890");
    return archive;
  };
  // The limit is inclusive: three entries pass under 3 and are refused under 2.
  EXPECT_EQ(Intake("3").unpack(three_entries()), "no error");
  EXPECT_EQ(Intake("2").unpack(three_entries()), refused("repo archive contains more than 2 entries"));
  // Directories count as entries but not as bytes.
  EXPECT_EQ(Intake("20000", "10").unpack(three_entries()), "no error");
  // The first file brings the total to 5, within 9, and the second would bring it to 10. The
  // refusal therefore falls on src/b.rs.
  Intake one_byte_short("20000", "9");
  EXPECT_EQ(one_byte_short.unpack(three_entries()), refused("repo archive expands beyond configured limit of 9 bytes"));
  EXPECT_FALSE(fs::exists(one_byte_short.at("src/b.rs")));  // refused before it was written
}

TEST(ArchiveIntake, TheSizeThatFramesAnEntryIsTheOneCounted) {
  const std::string large(5000, 'x');
  // The octal size field says 0; the pax record that frames the entry says 5000.
  TarBuilder hidden;
  // If the header's 0 were counted, 5000 bytes would slip under the limit of 1000. The same
  // archive then unpacks in full under a limit of exactly 5000, which shows that the pax size also
  // decides how much is read.
  hidden.pax({{"size", "5000"}}).add(TarHeader{.name = "src/large.rs", .size = 0}, large);
  Intake small("20000", "1000");
  EXPECT_EQ(small.unpack(hidden), refused("repo archive expands beyond configured limit of 1000 bytes"));
  EXPECT_FALSE(fs::exists(small.at("src/large.rs")));
  Intake roomy("20000", "5000");
  ASSERT_EQ(roomy.unpack(hidden), "no error");
  EXPECT_EQ(test_support::read_file(roomy.at("src/large.rs")), large);

  // GNU base-256 sizes frame and count the same way.
  TarBuilder binary_size;
  // GNU tar can store a size as a binary number in place of octal digits. A reader that knew only
  // octal would misjudge both the limit and where the next header starts.
  binary_size.add(TarHeader{.name = "src/big.rs", .base256_size = true, .format = TarFormat::Gnu}, large);
  EXPECT_EQ(Intake("20000", "4999").unpack(binary_size),
            refused("repo archive expands beyond configured limit of 4999 bytes"));
  Intake fits("20000", "5000");
  ASSERT_EQ(fits.unpack(binary_size), "no error");
  EXPECT_EQ(test_support::read_file(fits.at("src/big.rs")), large);
}

TEST(ArchiveIntake, RefusesEntriesOtherThanFilesAndDirectories) {
  // A type without a name of its own is reported by its character code, so 'Z' appears as 90.
  const std::pair<char, std::string> types[] = {
      {'1', "Link"},          {'2', "Symlink"},       {'3', "Char"},      {'4', "Block"},
      {'6', "Fifo"},          {'7', "Continuous"},    {'S', "GNUSparse"}, {'g', "XGlobalHeader"},
      {'Z', "__Nonexhaustive(90)"},
  };
  for (const auto& [type, name] : types) {
    TarBuilder archive;
    archive.add(TarHeader{.name = "src/x", .type = type});
    EXPECT_EQ(Intake().unpack(archive), refused("repo archive contains unsupported entry type " + name)) << type;
  }
  // Long-name and pax records are folded only under a ustar or GNU header.
  for (const auto& [type, name] : {std::pair{'L', "GNULongName"}, {'K', "GNULongLink"}, {'x', "XHeader"}}) {
    TarBuilder archive;
    archive.add(TarHeader{.name = "src/x", .type = type, .format = TarFormat::V7}, "a\n");
    EXPECT_EQ(Intake().unpack(archive), refused(std::string("repo archive contains unsupported entry type ") + name));
  }
  // Old archives mark a regular file with a zero byte instead of the digit '0', so it must not be
  // taken for an unknown type.
  EXPECT_EQ(tar_entry_type_name('\0'), "Regular");
}

TEST(ArchiveIntake, RefusesUnsafeAndDisallowedPaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "repo archive contains unsafe path ../x"},
      {"/etc/x", "repo archive contains unsafe path /etc/x"},
      {".", "repo archive contains empty path"},
      {".git/config", "repo archive contains disallowed path .git/config"},
      {"target/debug/x", "repo archive contains disallowed path target/debug/x"},
      {"web/node_modules/a.js", "repo archive contains disallowed path web/node_modules/a.js"},
      {"config/.env", "repo archive contains disallowed path config/.env"},
      {"keys/server.pem", "repo archive contains disallowed path keys/server.pem"},
      // Names git takes for ".git" and will not track.
      {"sub/git~1/x.rs", "repo archive contains disallowed path sub/git~1/x.rs"},
      {"sub/.git./x.rs", "repo archive contains disallowed path sub/.git./x.rs"},
  };
  for (const auto& [path, cause] : cases) {
    TarBuilder archive;
    archive.file(path, "x");
    EXPECT_EQ(Intake().unpack(archive), refused(cause)) << path;
  }
  // A link refuses the archive even when it points somewhere harmless.
  TarBuilder link;
  link.add(TarHeader{.name = "src/alias.rs", .type = '2'});
  EXPECT_EQ(Intake().unpack(link), refused("repo archive contains unsupported entry type Symlink"));
}

TEST(ArchiveIntake, RefusesTextThatIsNoArchive) {
  TarBuilder archive;
  archive.file("src/a.rs", "x");
  std::string wrapped = archive.base64();
  // Many encoders break lines after 76 characters, but the decoder accepts no line breaks.
  wrapped.insert(76, "\n");
  // Cutting at the first '=' removes only the padding. All the data is still there, and the text
  // is refused nevertheless.
  const std::string unpadded = archive.base64().substr(0, archive.base64().find('='));
  for (const auto& text : {wrapped, unpadded, std::string("not base64!")}) {
    EXPECT_TRUE(Intake().unpack_text(text).starts_with(refused("repo archive was not valid base64: "))) << text;
  }

  std::string bytes = archive.bytes();
  // The header checksum is a sum over the header's bytes, so changing the first letter of the name
  // is enough to break it.
  bytes[0] = 'X';  // the checksum no longer matches
  EXPECT_EQ(Intake().unpack_text(encoding::encode_base64(bytes)),
            refused("read Rust audit tar entry: tar header checksum mismatch"));
  TarBuilder two;
  two.file("src/a.rs", "x").file("src/b.rs", "y");
  // The first entry fills 1024 bytes, a 512-byte header and one 512-byte block for its single byte
  // of data. The cut leaves 100 bytes of the second header.
  EXPECT_EQ(Intake().unpack_text(encoding::encode_base64(two.bytes().substr(0, 1024 + 100))),
            refused("read Rust audit tar entry: tar archive ends inside a header"));
  TarBuilder truncated;
  // The header promises 4096 bytes, but after the cut at 1024 only 512 follow it.
  truncated.add(TarHeader{.name = "src/a.rs", .size = 4096}, "short");
  EXPECT_EQ(Intake().unpack_text(encoding::encode_base64(truncated.bytes().substr(0, 1024))),
            refused("read Rust audit tar entry: tar entry runs past the end of the archive"));
  EXPECT_EQ(Intake().unpack_text(""), "no error");  // an empty archive holds nothing
}

TEST(ArchiveLimits, EnvironmentValues) {
  // Zero, negative numbers and words fall back to the default, so a bad setting neither switches
  // the limit off nor blocks every archive. Spaces around a number and a leading plus sign are
  // accepted.
  const auto entries = [](const char* value) {
    return rust_audit_max_archive_entries(config::Environment::fixed({{"ZARN_RUST_AUDIT_MAX_ARCHIVE_ENTRIES", value}}));
  };
  EXPECT_EQ(entries("0"), 20000u);
  EXPECT_EQ(entries("-5"), 20000u);
  EXPECT_EQ(entries("many"), 20000u);
  EXPECT_EQ(entries(" 7 "), 7u);
  EXPECT_EQ(entries("+12"), 12u);
  EXPECT_EQ(rust_audit_max_archive_entries(config::Environment::fixed({})), 20000u);
  EXPECT_EQ(rust_audit_max_expanded_archive_bytes(config::Environment::fixed({})), 536870912u);
}

}  // namespace
}  // namespace zarn::rust_audit
