#include <gtest/gtest.h>
#include <fmt/format.h>

#include <string>

#include "core/error/error.hpp"
#include "src/execution/execution_failure.hpp"
#include "src/execution/job_stop.hpp"
#include "tests/support/error_text.hpp"

namespace zarn::execution {
namespace {

using models::NodeJobFailureClass;

TEST(JobExecutionFailure, ClassifiedByTheWholeChainOfTheError) {
  const struct {
    std::vector<std::string> chain;  // outermost first
    NodeJobFailureClass expected;
  } cases[] = {
      {{"request to http://127.0.0.1/completion failed", "operation timed out"}, NodeJobFailureClass::Timeout},
      {{"llama-cli FAILED TO SPAWN: no such file"}, NodeJobFailureClass::ProcessFailure},
      {{"llama-cli failed", "exit status 1"}, NodeJobFailureClass::ProcessFailure},
      {{"worker terminated by signal 9"}, NodeJobFailureClass::ProcessFailure},
      {{"llama-cli exit status 137 after it Timed Out"}, NodeJobFailureClass::Timeout},
      {{"model 'x' is not configured or staged on this node"}, NodeJobFailureClass::RuntimeFailure},
  };
  for (const auto& c : cases) {
    std::exception_ptr error = std::make_exception_ptr(Error(c.chain.back()));
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error = std::make_exception_ptr(Error::wrap(error, *it));
    const JobExecutionFailure failure = JobExecutionFailure::from_runtime_error(error);
    EXPECT_EQ(failure.failure_class, c.expected) << c.chain.front();
    EXPECT_EQ(failure.message, fmt::format("{}", fmt::join(c.chain, ": ")));
    EXPECT_EQ(failure.raw_output, std::nullopt);
  }
}

TEST(JobExecutionFailure, RawOutputIsTrimmedAndNeverEmpty) {
  const JobExecutionFailure base(NodeJobFailureClass::ParseError, "bad");
  EXPECT_EQ(JobExecutionFailure(base).with_raw_output("  {\"a\":1} \n").raw_output, "{\"a\":1}");
  EXPECT_EQ(JobExecutionFailure(base).with_raw_output(" \n\n ").raw_output, std::nullopt);
  EXPECT_EQ(JobExecutionFailure(base).with_raw_output("first").with_raw_output(" \n").raw_output, "first");
}

TEST(JobExecutionFailure, OnlyTheThreeLocalClassesAreTheNodesFault) {
  for (const auto failure_class :
       {NodeJobFailureClass::ProtocolMismatch, NodeJobFailureClass::ParseError, NodeJobFailureClass::ToolProtocolEmptyFinal,
        NodeJobFailureClass::RepeatedToolCallLoop}) {
    EXPECT_FALSE(models::is_local_failure_class(failure_class)) << variant_name(failure_class);
  }
  for (const auto failure_class :
       {NodeJobFailureClass::RuntimeFailure, NodeJobFailureClass::ProcessFailure, NodeJobFailureClass::Timeout}) {
    EXPECT_TRUE(models::is_local_failure_class(failure_class)) << variant_name(failure_class);
  }
}

TEST(BoundedFailureMessage, CleanedTrimmedAndCutOnACharacterBoundary) {
  config::Cli cli;
  const struct {
    std::size_t limit;
    std::string text;
    std::string bounded;
  } cases[] = {
      {100, "  \x1b[31mdisk\x1b[0m full\r\n ", "disk full"},
      {5, "caf\xC3\xA9s", "caf\xC3\xA9"},
      {4, "caf\xC3\xA9s", "caf"},
      {0, "abc", "a"},
      {16384, std::string(20000, 'x'), std::string(16384, 'x')},
      {100, "\x1b[2J\r\n\t ", ""},
  };
  for (const auto& c : cases) {
    cli.max_failure_error_bytes = c.limit;
    EXPECT_EQ(bounded_failure_message(cli, c.text), c.bounded) << c.text;
  }
}

TEST(CompletionOutputLimit, MeasuresTheCleanedOutput) {
  const struct {
    std::size_t limit;
    std::string output;
    std::optional<std::string> error;
  } cases[] = {
      {5, "hello", std::nullopt},
      {5, "hello!", "sanitized completion output exceeded the maximum allowed size of 5 bytes (got 6)"},
      {5, "  hello \n\n", std::nullopt},
      {5, "\x1b[32mhello\x1b[0m", std::nullopt},
      {0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(test_support::error_text([&] { ensure_completion_output_within_limit(c.limit, c.output); }), *c.error);
    } else {
      EXPECT_NO_THROW(ensure_completion_output_within_limit(c.limit, c.output)) << c.output;
    }
  }
}

TEST(JobStopSignalText, IsTheVariantName) {
  EXPECT_EQ(fmt::format("{} {} {} {}", JobStopSignal::Continue, JobStopSignal::ControlPlaneCancel,
                        JobStopSignal::Shutdown, JobStopSignal::RuntimeDeadline),
            "Continue ControlPlaneCancel Shutdown RuntimeDeadline");
}

}  // namespace
}  // namespace zarn::execution
