/*
 * Checks how a job becomes input for MLX: the text and its format, the command-line options of a
 * single run, and the JSON request to a resident worker. A chat that cannot call tools goes out as
 * a JSON payload, while prompts and tool chats go out as raw text. Stop sequences are filtered
 * first and then passed on to the options.
 */
#include <gtest/gtest.h>

#include "core/wire/codec.hpp"
#include "src/backends/mlx/mlx_chat_payload.hpp"
#include "src/backends/mlx/mlx_generation_input.hpp"

namespace zarn::backends {
namespace {

// An empty choice leaves tool_choice unset, which is not the same as None: a chat that offers
// tools without a choice may still call them.
models::ChatExecutionRequest chat_offering_search(std::optional<models::ChatToolChoiceMode> choice) {
  models::ChatExecutionRequest chat;
  chat.messages = {models::ChatMessage{.role = models::ChatRole::User, .content = "find x"}};
  models::ChatToolDefinition tool;
  tool.function.name = "search";
  chat.tools = {tool};
  if (choice) chat.tool_choice = models::ChatToolChoice{*choice};
  return chat;
}

TEST(MlxGenerationInput, PromptsGoRawPlainChatsAsPayloadsToolChatsAsRawTextWithoutThinking) {
  // A null chat marks a plain prompt, which passes unchanged, trailing spaces included.
  const MlxGenerationInput prompt = mlx_generation_input("Say hi  ", nullptr);
  EXPECT_EQ(prompt.text, "Say hi  ");
  EXPECT_EQ(prompt.format, "raw");

  const auto plain_chat = chat_offering_search(models::ChatToolChoiceMode::None);
  // For this chat the rendered text is set aside and the payload is built from the chat itself.
  const MlxGenerationInput plain = mlx_generation_input("[user]\nfind x\n\n[assistant]\n", &plain_chat);
  EXPECT_EQ(plain.text, render_mlx_plain_chat_payload(plain_chat).value());
  EXPECT_EQ(plain.format, "chat");

  const auto tool_chat = chat_offering_search(models::ChatToolChoiceMode::Auto);
  // The rendered text may or may not already end with the assistant header. Both must give the
  // same result, so the header is added when missing and not doubled when present.
  for (const char* rendered : {"[user]\nfind x\n\n[assistant]\n", "[user]\nfind x"}) {
    const MlxGenerationInput tools = mlx_generation_input(rendered, &tool_chat);
    EXPECT_EQ(tools.text, "[system]\n/no_think\n\n[user]\nfind x\n\n[assistant]\n") << rendered;
    EXPECT_EQ(tools.format, "raw");
  }
}

TEST(MlxGenerationInput, PerRequestOptionsPassStopsAsOneArgumentEach) {
  models::InferenceParameters parameters;
  parameters.max_tokens = 64;
  parameters.top_p = 0.9f;
  parameters.seed = 42;
  // The empty stop is dropped. The last one looks like an option, and joining it as --stop=--model
  // keeps it from being read as a second --model.
  parameters.stop_sequences = std::vector<std::string>{"END", "", "--model"};
  const auto stops = mlx_stop_sequences(parameters);
  EXPECT_EQ(stops, (std::vector<std::string>{"END", "--model"}));
  EXPECT_EQ(mlx_generate_options("org/m", {"text", "chat"}, parameters, 0.7f, stops),
            (std::vector<std::string>{"--model", "org/m", "--input-format", "chat", "--max-tokens", "64",
                                      "--temperature", "0.7", "--top-p", "0.9", "--seed", "42", "--stop=END",
                                      "--stop=--model"}));
  // Unset options leave no trace in the arguments, neither a name nor an empty value.
  parameters.top_p.reset();
  parameters.seed.reset();
  EXPECT_EQ(mlx_generate_options("/models/m", {"text", "raw"}, parameters, 1.0f, {}),
            (std::vector<std::string>{"--model", "/models/m", "--input-format", "raw", "--max-tokens", "64",
                                      "--temperature", "1"}));

  const struct {
    float value;
    const char* text;
  } floats[] = {{0.7f, "0.7"}, {1.0f, "1"}, {0.0f, "0"}, {0.25f, "0.25"}, {12.5f, "12.5"}};
  // Floats must print in their short form. Widened to double, 0.7f would show as about
  // 0.699999988, and whole numbers carry no decimal point, so 1.0f gives "1".
  for (const auto& f : floats) EXPECT_EQ(mlx_float_text(f.value), f.text);
}

TEST(MlxGenerationInput, TheResidentRequestCarriesTheJobsSettings) {
  models::NodeJob job;
  job.request_id = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF").value();
  job.parameters.max_tokens = 16;
  job.parameters.seed = 9;
  const auto request = mlx_worker_generate_request(job, {"hello", "raw"}, 0.2f, {"STOP"});
  // The id is written in lower case although it was parsed from upper case. The unset top_p is
  // missing from the request, and the temperature is the value passed in, 0.2. Comparing strings
  // also fixes the order of the fields.
  EXPECT_EQ(wire::to_json(request),
            R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","op":"generate","input":"hello","input_format":"raw",)"
            R"("max_tokens":16,"temperature":0.2,"seed":9,"stop":["STOP"]})");
}

}  // namespace
}  // namespace zarn::backends
