/*
 * Describes how a node reports itself: software, execution profile, capabilities and the
 * inventories of models and runtimes. Nearly all of this is checked in the writing direction,
 * usually with a minimal and a full value, so that both the defaults and the place of each
 * optional key are fixed. Software info is also read back through a table of inputs. Absent values
 * are handled in two ways: most are left out, but the Rust audit capabilities write null, and the
 * tests keep the two apart.
 */
#include <gtest/gtest.h>

#include "core/models/node_capabilities.hpp"
#include "core/models/node_description.hpp"
#include "core/models/node_inventory.hpp"
#include "tests/support/wire_testing.hpp"

namespace zarn::models {
namespace {

using test_support::expect_wire_cases;
using test_support::time_of;
using test_support::wire_outcome;

TEST(NodeSoftwareInfo, WritesFullAndMinimal) {
  // The full value has six keys and the default one five. Build commit is the single optional
  // member, and the other five fall back to the text "unknown", so a consumer can rely on finding
  // them.
  const NodeSoftwareInfo full{.agent_version = "0.4.1",
                              .build_version = "0.4.1+7",
                              .build_commit = "3f9ac2e",
                              .tool_protocol_version = "2",
                              .platform_os = "linux",
                              .platform_arch = "x86_64"};
  EXPECT_EQ(wire::to_json(full), R"({"agent_version":"0.4.1","build_version":"0.4.1+7","build_commit":"3f9ac2e",)"
                                 R"("tool_protocol_version":"2","platform_os":"linux","platform_arch":"x86_64"})");
  EXPECT_EQ(wire::to_json(NodeSoftwareInfo{}),
            R"({"agent_version":"unknown","build_version":"unknown","tool_protocol_version":"unknown",)"
            R"("platform_os":"unknown","platform_arch":"unknown"})");
}

// A missing text takes its default, but an explicit null is refused for the plain strings. Build
// commit is the exception, because there null simply means none.
TEST(NodeSoftwareInfo, ReadsEveryTextAsOptionalButNeverNull) {
  constexpr auto read = &wire_outcome<NodeSoftwareInfo>;
  constexpr std::string_view kDefaults =
      R"({"agent_version":"unknown","build_version":"unknown","tool_protocol_version":"unknown",)"
      R"("platform_os":"unknown","platform_arch":"unknown"})";
  // Since no field is required, arrays of zero or three elements are accepted and the remaining
  // slots take their defaults; just the seventh element is too many. An unknown key is skipped. A
  // repeated key is an error even when both values are equal, so the reader does not quietly let
  // the last one win.
  expect_wire_cases({
      {"empty object", read, "{}", kDefaults},
      {"null commit", read, R"({"build_commit":null})", kDefaults},
      {"unknown key", read, R"({"kernel":"6.1","agent_version":"1"})",
       R"({"agent_version":"1","build_version":"unknown","tool_protocol_version":"unknown",)"
       R"("platform_os":"unknown","platform_arch":"unknown"})"},
      {"short array", read, R"(["1","2",null])",
       R"({"agent_version":"1","build_version":"2","tool_protocol_version":"unknown",)"
       R"("platform_os":"unknown","platform_arch":"unknown"})"},
      {"empty array", read, "[]", kDefaults},
      {"null text", read, R"({"platform_os":null})", "error: invalid type: null, expected a string"},
      {"number commit", read, R"({"build_commit":7})", "error: expected a string"},
      {"long array", read, R"(["1","2",null,"3","4","5","6"])",
       "error: invalid length 7, expected struct NodeSoftwareInfo with 6 elements"},
      {"not a record", read, R"("linux")", "error: expected struct NodeSoftwareInfo"},
      {"duplicate", read, R"({"platform_os":"a","platform_os":"a"})", "error: duplicate field `platform_os`"},
  });
}

// Backend and context window are the two keys that stay. The hash, quantization and tokenizer
// revision disappear when unset, even though the first two stand between the backend and the
// window in the full form.
TEST(NodeExecutionProfile, WritesFullAndMinimal) {
  const NodeExecutionProfile full{.runtime_backend = "llama_cpp",
                                  .model_artifact_hash = "ab12",
                                  .quantization = "Q4_K_M",
                                  .context_window = 8192,
                                  .tokenizer_revision = "r1"};
  EXPECT_EQ(wire::to_json(full),
            R"({"runtime_backend":"llama_cpp","model_artifact_hash":"ab12","quantization":"Q4_K_M",)"
            R"("context_window":8192,"tokenizer_revision":"r1"})");
  EXPECT_EQ(wire::to_json(NodeExecutionProfile{.runtime_backend = "mlx", .context_window = 4096}),
            R"({"runtime_backend":"mlx","context_window":4096})");
}

// Work root and free disk space keep their keys and are written as null when unset, unlike the
// optional members of the other records here. Changing them to be left out would alter the shape
// of the object that this test fixes.
TEST(NodeCapabilities, RustAuditWritesUnknownFiguresAsNull) {
  const RustAuditNodeCapabilities minimal{.enabled = true, .trust_tier = "community", .sandbox_isolation = "none"};
  EXPECT_EQ(wire::to_json(minimal),
            R"({"enabled":true,"cargo":false,"rustc":false,"git":false,"tar":false,"work_root":null,)"
            R"("trust_tier":"community","sandbox_isolation":"none","network_isolation":false,)"
            R"("disk_free_bytes":null,"supported_checks":[],"supported_cargo_cache_policies":[]})");
  // The free space is the largest unsigned 64-bit number, so the writer must handle it as an
  // unsigned integer; a signed one would give -1 and a double would lose digits. The lists keep
  // the order in which they were filled.
  const RustAuditNodeCapabilities full{.enabled = true,
                                       .cargo = true,
                                       .rustc = true,
                                       .git = true,
                                       .tar = true,
                                       .work_root = "/var/tmp/audit",
                                       .trust_tier = "official",
                                       .sandbox_isolation = "bubblewrap",
                                       .network_isolation = true,
                                       .disk_free_bytes = 18446744073709551615ULL,
                                       .supported_checks = {"fmt", "clippy"},
                                       .supported_cargo_cache_policies = {"shared"}};
  EXPECT_EQ(wire::to_json(full),
            R"({"enabled":true,"cargo":true,"rustc":true,"git":true,"tar":true,"work_root":"/var/tmp/audit",)"
            R"("trust_tier":"official","sandbox_isolation":"bubblewrap","network_isolation":true,)"
            R"("disk_free_bytes":18446744073709551615,"supported_checks":["fmt","clippy"],)"
            R"("supported_cargo_cache_policies":["shared"]})");
  // Embeddings is not set and is still written as false. These flags are plain booleans, so a
  // missing ability is stated openly.
  EXPECT_EQ(wire::to_json(NodeModelExecutionCapabilities{.model = "qwen", .chat = true, .tools = true}),
            R"({"model":"qwen","chat":true,"embeddings":false,"tools":true})");
}

TEST(NodeCapabilities, WritesFiveKeysThenTheOptionalCapabilities) {
  // Neither optional capability record is set at first, which leaves five keys. Both model lists
  // are empty and are written as [], so a node without models still has the same basic shape.
  NodeCapabilities capabilities{.ram_gb = 64, .cpu_cores = 16, .supported_models = {}, .max_concurrent_jobs = 2};
  EXPECT_EQ(wire::to_json(capabilities), R"({"ram_gb":64,"cpu_cores":16,"supported_models":[],"max_concurrent_jobs":2,)"
                                         R"("model_execution_capabilities":[]})");
  capabilities.supported_models = {"qwen"};
  // The outer braces are the list and the inner ones a single element, with its members named. The
  // flags not mentioned come out as false.
  capabilities.model_execution_capabilities = {{.model = "qwen", .chat = true}};
  // Enabled is left at its default, so a record can be present and still say false. The nested
  // record keeps its own null rule: work_root and disk_free_bytes appear as null here too,
  // although the record as a whole is left out when unset.
  capabilities.rust_audit = RustAuditNodeCapabilities{.trust_tier = "custom", .sandbox_isolation = "process"};
  // Healthy set to false must be written, next to the error text that goes with it. The unset
  // root, image and limits are left out, and the backend comes from its default.
  capabilities.openclaw_runtime =
      OpenClawRuntimeNodeCapabilities{.enabled = true,
                                      .network_profile = OpenClawNetworkProfile::DenyByDefault,
                                      .healthy = false,
                                      .last_error = "podman not found"};
  EXPECT_EQ(wire::to_json(capabilities),
            R"({"ram_gb":64,"cpu_cores":16,"supported_models":["qwen"],"max_concurrent_jobs":2,)"
            R"("model_execution_capabilities":[{"model":"qwen","chat":true,"embeddings":false,"tools":false}],)"
            R"("rust_audit":{"enabled":false,"cargo":false,"rustc":false,"git":false,"tar":false,"work_root":null,)"
            R"("trust_tier":"custom","sandbox_isolation":"process","network_isolation":false,"disk_free_bytes":null,)"
            R"("supported_checks":[],"supported_cargo_cache_policies":[]},"openclaw_runtime":{"enabled":true,)"
            R"("backend":"podman_rootless","network_profile":"deny_by_default","healthy":false,)"
            R"("last_error":"podman not found"}})");
  // The opposite case: the root, image and limits are set and the error is not, so last_error has
  // no key. The processor limit is text and stays quoted as "1.5", while memory and the process
  // limit are numbers.
  const OpenClawRuntimeNodeCapabilities full{.enabled = true,
                                             .network_profile = OpenClawNetworkProfile::OpenEgress,
                                             .runtime_root = "/srv/openclaw",
                                             .image_digest = "sha256:ab",
                                             .max_runtimes = 4,
                                             .memory_mb = 2048,
                                             .cpus = "1.5",
                                             .pids_limit = 512,
                                             .healthy = true};
  EXPECT_EQ(wire::to_json(full),
            R"({"enabled":true,"backend":"podman_rootless","network_profile":"open_egress",)"
            R"("runtime_root":"/srv/openclaw","image_digest":"sha256:ab","max_runtimes":4,"memory_mb":2048,)"
            R"("cpus":"1.5","pids_limit":512,"healthy":true})");
}

TEST(NodeInventory, WritesOpenClawRuntimes) {
  // The id is given in upper case and is expected in lower case, so what is written does not
  // depend on how the id was spelled. Backend and network profile are not set and show their
  // defaults.
  OpenClawRuntimeInventoryReport runtime{.runtime_id = test_support::uuid_of("3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
                                         .user_id_hash = "b5bb9d80",
                                         .status = OpenClawRuntimeStatus::Paused,
                                         .image_digest = "sha256:ab"};
  EXPECT_EQ(wire::to_json(runtime),
            R"({"runtime_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","user_id_hash":"b5bb9d80","status":"paused",)"
            R"("backend":"podman_rootless","network_profile":"package_web","image_digest":"sha256:ab"})");
  // Adds the three optional members to the runtime already checked. They follow image_digest in
  // the order created_at, last_used_at, last_error.
  runtime.created_at = time_of("2024-01-02T03:04:05Z");
  // Fractions are written with as many digits as they need, in steps of three: a whole second has
  // none, while one microsecond needs six, .000001.
  runtime.last_used_at = time_of("2024-01-02T03:04:06.000001Z");
  runtime.last_error = "exited";
  EXPECT_EQ(
      wire::to_json(runtime),
      R"({"runtime_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","user_id_hash":"b5bb9d80","status":"paused",)"
      R"("backend":"podman_rootless","network_profile":"package_web","image_digest":"sha256:ab",)"
      R"("created_at":"2024-01-02T03:04:05Z","last_used_at":"2024-01-02T03:04:06.000001Z","last_error":"exited"})");
}

TEST(NodeInventory, WritesReportsFullAndMinimal) {
  // A report with just a model and a state has two keys. The state in_use also shows that a
  // two-word variant is joined with an underscore on the wire.
  EXPECT_EQ(wire::to_json(NodeModelCacheStateReport{.model = "qwen", .state = NodeModelCacheState::Cached}),
            R"({"model":"qwen","state":"cached"})");
  EXPECT_EQ(wire::to_json(NodeManagedModelInventoryReport{.model = "qwen", .state = ManagedModelInventoryState::InUse}),
            R"({"model":"qwen","state":"in_use"})");
  // Fills in the optional members, including a nested readiness report, to fix their order. The
  // state, failure text and readiness are independent: nothing in the writer's output is derived
  // from the others. The time .120 keeps its last zero, since the fraction is written in groups of
  // three digits.
  const NodeManagedModelInventoryReport full{
      .model = "qwen",
      .state = ManagedModelInventoryState::Failed,
      .cached_bytes = 4096,
      .last_used_at = time_of("2024-01-02T03:04:05.120Z"),
      .failure = "digest mismatch",
      .readiness = ManagedModelReadinessReport{.ready = false,
                                               .checked_at = time_of("2024-01-02T03:04:05Z"),
                                               .latency_ms = 12,
                                               .probe_kind = "completion",
                                               .output_preview = "ok",
                                               .message = "slow"}};
  // Typed writing keeps the record's own order, with model first. The check after this one
  // compares the same record as a dynamic value, where cached_bytes comes first, so code that uses
  // the dynamic form must not depend on this order.
  EXPECT_EQ(wire::to_json(full),
            R"({"model":"qwen","state":"failed","cached_bytes":4096,"last_used_at":"2024-01-02T03:04:05.120Z",)"
            R"("failure":"digest mismatch","readiness":{"ready":false,"checked_at":"2024-01-02T03:04:05Z",)"
            R"("latency_ms":12,"probe_kind":"completion","output_preview":"ok","message":"slow"}})");
  // The doctor embeds the inventory as a dynamic value, whose keys come out sorted.
  EXPECT_EQ(test_support::dynamic_keys(full),
            (std::vector<std::string>{"cached_bytes", "failure", "last_used_at", "model", "readiness", "state"}));
  // Ready and the time of the check are the two keys that remain. An unset latency is left out, so
  // it cannot be mistaken for a measured zero.
  EXPECT_EQ(wire::to_json(ManagedModelReadinessReport{.ready = true, .checked_at = time_of("2024-01-02T03:04:05Z")}),
            R"({"ready":true,"checked_at":"2024-01-02T03:04:05Z"})");
}

// One variant has two names: InUse through fmt and in_use through wire_name. The latter returns
// the bare word, without the quotes that JSON writing adds, so it can be used directly in text.
TEST(NodeInventory, EnumerationsPrintVariantNames) {
  EXPECT_EQ(fmt::format("{} {}", ManagedModelInventoryState::InUse, NodeModelCacheState::Cold), "InUse Cold");
  EXPECT_EQ(wire_name(ManagedModelInventoryState::InUse), "in_use");
}

}  // namespace
}  // namespace zarn::models
