// A prompt or chat job's output as the runtime returns it and streams it, on each llama.cpp road
// (a stand-in resident server streaming an exact text; a stand-in llama-cli printing it between
// its echo and its closing notice): the answer as the model wrote it, whatever in it looks like
// a tool's decoration, and the same text in the output, the chat content, the joined deltas and
// the last progress hash.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/crypto/digest.hpp"
#include "src/config/option_parser.hpp"
#include "src/runtime/llama_cli_runtime.hpp"
#include "tests/support/llama_stand_in.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::runtime {
namespace {

using execution::JobExecutionOutcome;
using execution::PreparedJob;
using test_support::LlamaStandIn;
using test_support::run_async;

const ModelSource kModel{model_cache::ModelRuntimeKind::Gguf, model_cache::LocalModel{"/models/m.gguf"}};

// What one job told: its completion's output and chat content, and its progress updates.
struct JobOutput {
  std::string output;
  std::optional<std::string> chat_content;
  std::string joined_deltas;
  std::string last_hash;
};

LlamaCliRuntime runtime_of(const LlamaStandIn& server, const LlamaStandIn& cli, bool resident) {
  config::Cli options = config::parse_cli({"zarn-agent"}, config::Environment::fixed({}));
  options.llama_server_path = server.program();
  options.llama_cli_path = cli.program();
  options.llama_resident_server = resident;
  options.llama_server_parallel = 1;
  options.inference_timeout_secs = 60;
  options.progress_update_min_interval_ms = 0;
  const ModelSourceTable sources{{"m", kModel}};
  return {options, test_support::test_runtime().executor(), {.model_sources = sources},
          config::Environment::fixed({})};
}

JobOutput run_job(const LlamaCliRuntime& runtime, const std::string& prompt, bool chat) {
  models::NodeJob job;
  job.model = "m";
  job.parameters.max_tokens = 256;
  PreparedJob prepared{.source = kModel, .kind = PreparedJob::Prompt{prompt}};
  if (chat) {
    job.execution = models::InferenceExecutionRequest{
        models::ChatExecutionRequest{.messages = {{.role = models::ChatRole::User, .content = prompt}}}};
    prepared.kind = PreparedJob::Chat{"[user]\n" + prompt + "\n\n[assistant]\n"};
  }
  auto [stop_sender, stop] = execution::JobStopChannel::channel(execution::JobStopSignal::Continue);
  auto [progress, updates] = execution::progress_channel();
  const JobExecutionOutcome outcome =
      run_async(runtime.execute(job, prepared, std::move(progress), std::move(stop), std::nullopt));
  JobOutput told;
  const auto* completed = std::get_if<JobExecutionOutcome::Completed>(&outcome.value);
  if (completed == nullptr) {
    ADD_FAILURE() << "the job did not complete: " << prompt;
    return told;
  }
  told.output = completed->completion.output;
  if (const auto& result = completed->completion.execution_result) {
    told.chat_content = std::get<models::ChatExecutionResult>(result->value).content;
  }
  while (auto update = updates.updates().try_receive()) {
    if (update->chat_delta && update->chat_delta->content) told.joined_deltas += *update->chat_delta->content;
    told.last_hash = update->output_hash_chain;
  }
  return told;
}

TEST(JobOutput, TheAnswerAsTheModelWroteItOnEveryRoadAndInEveryReport) {
  const struct {
    std::string prompt;
    std::string answer;
  } answers[] = {
      {"Quote Hamlet",
       "Here is the famous line:\n\n> To be, or not to be, that is the question.\n\nHamlet says it in Act 3."},
      {"How do I run it?",
       "Run the script; it prints Exiting... and then the shell prompt returns. After that, check the log file."},
      {"List the steps", "Steps:\n> step one\n> step two"},
      {"Once", "Once there was a cat. She said: Once upon a time is how stories start."},
  };
  LlamaStandIn server("llama-server", "streamed-replies");
  LlamaStandIn cli("llama-cli", "reply");
  std::string replies;
  for (const auto& a : answers) replies += nlohmann::json(a.answer).dump() + "\n";
  // Each answer is asked for twice, as a prompt and as a chat.
  test_support::write_file(server.dir() / "replies", replies + replies);
  const LlamaCliRuntime resident = runtime_of(server, cli, true);
  const LlamaCliRuntime one_shot = runtime_of(server, cli, false);

  for (const bool chat : {false, true}) {
    for (const auto& a : answers) {
      test_support::write_file(cli.dir() / "reply", a.answer);
      for (const LlamaCliRuntime* runtime : {&resident, &one_shot}) {
        const JobOutput told = run_job(*runtime, a.prompt, chat);
        const std::string where = std::string(runtime == &resident ? "resident server" : "llama-cli") +
                                  (chat ? ", chat: " : ", prompt: ") + a.prompt;
        EXPECT_EQ(told.output, a.answer) << where;
        if (chat) {
          EXPECT_EQ(told.chat_content, a.answer) << where;
        }
        EXPECT_EQ(told.joined_deltas, a.answer) << where;
        EXPECT_EQ(told.last_hash, crypto::sha256_hex(a.answer)) << where;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::runtime
