// The missing-runtime rule: which llama.cpp tools it reports missing and which action it
// suggests, given the set-up switches.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/async/runtime.hpp"
#include "src/heartbeat/missing_runtime_rule.hpp"
#include "tests/support/registry_fixture.hpp"

namespace zarn::heartbeat {
namespace {

using models::NodeDiagnosticCode;
using models::NodeDiagnosticSeverity;
using models::NodeOperatorActionKind;
using status::testing::RegistryTest;

class MissingRuntimeRuleTest : public RegistryTest {
 protected:
  // Runs the rule once and waits for it, so the caller can read registry_ straight afterwards. The
  // fixed environment means that only the given variables count, whatever is set on the machine.
  void record(const std::string& cli_path, const std::string& tokenize_path, std::optional<std::string> detail,
              config::Environment::Variables variables) {
    config::Cli cli;
    cli.llama_cli_path = cli_path;
    cli.llama_tokenize_path = tokenize_path;
    const auto env = config::Environment::fixed(std::move(variables));
    async::Runtime tasks;
    tasks.block_on(record_missing_runtime_diagnostics(registry_, cli, std::move(detail), env));
  }
};

TEST_F(MissingRuntimeRuleTest, BothToolsMissingWithAutomaticSetUp) {
  record("/nonexistent/llama-cli", "/nonexistent/llama-tokenize", std::nullopt, {{"ZARN_AUTO_SETUP_LLAMA", "1"}});
  const auto issues = registry_->snapshot().active_issues;
  // Stops the test here if an issue is missing, since the indexing below would otherwise read past
  // the end. The llama-cli issue is expected first.
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].code, NodeDiagnosticCode::MissingLlamaCli);
  EXPECT_EQ(issues[0].title, "llama-cli is missing");
  // Comparing the whole map also shows that no "detail" entry is added when the caller gives no
  // detail.
  EXPECT_EQ(issues[0].evidence, (std::map<std::string, std::string>{{"binary", "llama-cli (/nonexistent/llama-cli)"}}));
  EXPECT_EQ(issues[1].code, NodeDiagnosticCode::MissingLlamaTokenize);
  EXPECT_EQ(issues[1].title, "llama-tokenize is missing");
  for (const auto& issue : issues) {
    EXPECT_EQ(issue.severity, NodeDiagnosticSeverity::Critical);
    EXPECT_EQ(issue.operator_message, "The local llama.cpp runtime is incomplete on this operator.");
    EXPECT_EQ(issue.suggested_actions, std::vector{NodeOperatorActionKind::AttemptRuntimeSetup});
    EXPECT_EQ(issue.technical_detail, std::nullopt);
    EXPECT_EQ(issue.target, std::nullopt);
  }
}

TEST_F(MissingRuntimeRuleTest, SuggestionFollowsTheSetUpSwitches) {
  struct Case {
    config::Environment::Variables variables;
    NodeOperatorActionKind suggested;
  };
  // Either switch is enough to suggest the set-up: in the last case the "0" of the first does not
  // overrule " TRUE " in the second, which is trimmed and matched without regard to case. With
  // neither switch on, the suggestion falls back to a new preflight.
  const std::vector<Case> cases = {
      {{}, NodeOperatorActionKind::RerunPreflight},
      {{{"ZARN_AUTO_SETUP_LLAMA", "y"}}, NodeOperatorActionKind::RerunPreflight},  // "y" is not enough
      {{{"ZARN_AUTO_SETUP_LLAMA", "0"}, {"ZARN_SETUP_LLAMA", " TRUE "}}, NodeOperatorActionKind::AttemptRuntimeSetup},
  };
  for (const Case& c : cases) {
    // "true" is a standard command that succeeds whatever its arguments, so it stands in for a
    // working llama-cli.
    record("true", "/nonexistent/llama-tokenize", "startup check", c.variables);
    // The registry is kept across the cases, so recording the same problem again must update the
    // one active issue and not add a second.
    const auto issue = only_active_issue();
    EXPECT_EQ(issue.code, NodeDiagnosticCode::MissingLlamaTokenize) << "llama-cli works";
    EXPECT_EQ(issue.suggested_actions, std::vector{c.suggested});
    EXPECT_EQ(issue.technical_detail, "startup check");
    // The detail is expected twice, as the technical detail and again among the evidence.
    EXPECT_EQ(issue.evidence.at("detail"), "startup check");
  }
}

TEST_F(MissingRuntimeRuleTest, WorkingToolsRaiseNothing) {
  record("true", "true", std::nullopt, {});
  // Looks at the events and not just the active issues, so an event that opened no issue would be
  // noticed too.
  EXPECT_TRUE(registry_->snapshot().recent_events.empty());
}

}  // namespace
}  // namespace zarn::heartbeat
