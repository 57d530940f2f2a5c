#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/async/process_run.hpp"
#include "src/backends/mlx/mlx_helper.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/run_async.hpp"
#include "tests/support/temp_dir.hpp"

namespace zarn::backends {
namespace {

using test_support::run_async;

const std::string kStandInPython = ZARN_FIXTURES_DIR "/mlx_python/python3-standin";
// The stand-in runs the real helper under Python: a loaded machine or a sanitizer build slows it.
constexpr std::uint64_t kStandInLimitSecs = 120;

struct HelperRun {
  int status;  // exit code, -1 after a signal
  std::string out;
  std::string err;
};

// One run of the embedded helper under the stand-in packages.
HelperRun run_mlx_helper(std::vector<std::string> args, std::string input = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
  async::Command command = mlx_helper_command(kStandInPython, args.front(), {args.begin() + 1, args.end()});
  command.environment = std::move(env);
  async::RunOptions options;
  options.stdin_data = std::move(input);
  const auto output = async::run_blocking(std::move(command), std::move(options));
  // A process ended by a signal has no exit code; -1 keeps that apart from any real status.
  return {output.status.code().value_or(-1), output.stdout_output.bytes, output.stderr_output.bytes};
}

// The helper's own text on disk, for the driver that imports it.
class MlxHelperDriver {
 public:
  MlxHelperDriver() { test_support::write_file(dir_ / "mlx_helper.py", MLX_HELPER_SCRIPT); }
  // Evaluates a Python expression inside the helper's module under the given version and prints
  // the result after whatever the expression itself wrote. The status is that of the driver, not
  // the one a helper command would have ended with.
  HelperRun eval(const std::string& python_version, const std::string& expression,
                 std::map<std::string, std::optional<std::string>> env = {}) const {
    async::Command command{.program = kStandInPython,
                           .args = {ZARN_FIXTURES_DIR "/mlx_python/helper_driver.py",
                                    (dir_ / "mlx_helper.py").string(), python_version, expression},
                           .environment = std::move(env)};
    const auto output = async::run_blocking(std::move(command), {});
    return {output.status.code().value_or(-1), output.stdout_output.bytes, output.stderr_output.bytes};
  }

 private:
  test_support::TempDir dir_;
};

// The probe reports the version of the interpreter that really runs it, so the expected text has
// to be built from the machine's own. The cut at the newline drops the line end that print adds.
std::string real_python_version() {
  const auto output = async::run_blocking(
      {.program = "/usr/bin/python3", .args = {"-c", "import platform; print(platform.python_version())"}}, {});
  return output.stdout_output.bytes.substr(0, output.stdout_output.bytes.find('\n'));
}

TEST(MlxHelperProbe, AnInterpreterOlderThanTheRequirementIsReportedAndRefused) {
  // Both packages satisfy the requirements, so the refusal comes from the interpreter alone. The
  // test therefore needs a system Python below 3.12.0. The report still goes to stdout although
  // the status is 1.
  const HelperRun run = run_mlx_helper({"probe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{\"ok\": false, \"python_version\": \"" + real_python_version() +
                         "\", \"requirements\": {\"python\": \"3.12.0\", \"mlx_lm\": \"0.31.0\"}, \"modules\": "
                         "{\"mlx_lm\": \"0.31.0\", \"transformers\": \"4.0.0-standin\"}}\n");
  EXPECT_FALSE(mlx_runtime_is_available(kStandInPython));
  // Without the packages the import fails before any report.
  const auto bare = async::run_blocking(mlx_helper_command("python3", "probe", {}), {});
  EXPECT_EQ(bare.status.code(), 1);
  EXPECT_EQ(bare.stdout_output.bytes, "");
  EXPECT_NE(bare.stderr_output.bytes.find("ModuleNotFoundError"), std::string::npos);
  EXPECT_FALSE(mlx_runtime_is_available("python3"));
  // An interpreter that cannot be started counts as unavailable and does not raise an error.
  EXPECT_FALSE(mlx_runtime_is_available("/nonexistent/python3"));
}

TEST(MlxHelperProbe, PassesOnlyWhenBothInterpreterAndMlxLmAreNewEnough) {
  const MlxHelperDriver driver;
  // Versions compare as number triples, part by part: 4.0.0 passes 3.12.0 although 0 is below 12,
  // and 1.2 passes 0.31.0 although 2 is below 31. The suffix in 0.31.0rc1 is ignored, so it equals
  // the minimum and passes. A package without a version is reported as "unknown" and refused.
  const struct {
    const char* python;
    const char* mlx_lm;
    bool ok;
    const char* module_version;
  } cases[] = {
      {"3.12.0", "0.31.0rc1", true, "0.31.0rc1"}, {"3.12.0", "0.30.9", false, "0.30.9"},
      {"3.12.0", "none", false, "unknown"},       {"3.11.9", "0.31.0", false, "0.31.0"},
      {"4.0.0", "1.2", true, "1.2"},
  };
  for (const auto& c : cases) {
    const HelperRun run = driver.eval(c.python, "command_probe(None)", {{"STANDIN_MLX_LM_VERSION", c.mlx_lm}});
    ASSERT_EQ(run.status, 0) << run.err;
    // The first line is the probe's own report and the second is the value the expression
    // returned, printed by the driver.
    const auto newline = run.out.find('\n');
    const auto report = nlohmann::json::parse(run.out.substr(0, newline));
    EXPECT_EQ(report["ok"], c.ok) << c.python << " " << c.mlx_lm;
    EXPECT_EQ(report["modules"]["mlx_lm"], c.module_version);
    EXPECT_EQ(run.out.substr(newline + 1), c.ok ? "0\n" : "1\n") << "the exit status the helper would end with";
  }
  // A triple takes the leading digits of up to three parts and fills up with zeros. Parsing ends
  // at a part without digits, so "2.x.5" gives 2, 0, 0 and the 5 is not used. Text that holds no
  // version yields zeros instead of an error.
  const HelperRun versions = driver.eval("-", "[_parse_version(v) for v in ['0.31.0rc1', '1.2', 'abc', '2.x.5', "
                                              "'10.20.30.40', '']]");
  EXPECT_EQ(versions.out, "[[0, 31, 0], [1, 2, 0], [0, 0, 0], [2, 0, 0], [10, 20, 30], [0, 0, 0]]\n");
}

TEST(MlxHelperGenerate, HoldsBackWhatMayStartAStopAndNeverWritesTheStop) {
  // After "Hi EN" the helper writes "Hi " and keeps "EN", which may begin END. If "D" follows, the
  // stop is complete and "EN" is dropped; if the text ends there, "EN" is written after all. With
  // the stops BC and D in "ABCD" the earliest match wins, leaving "A". An empty stop is ignored,
  // as it would otherwise match at once.
  const struct {
    const char* pieces;
    std::vector<std::string> stops;
    const char* written;
  } cases[] = {
      {R"(["Hi EN", "D more"])", {"--stop=END"}, "Hi "},
      {R"(["Hi EN"])", {"--stop=END"}, "Hi EN"},
      {R"(["a", "", "b"])", {"--stop="}, "ab"},
      {R"(["x -y z"])", {"--stop=-y"}, "x "},
      {R"(["AB", "CD"])", {"--stop=BC", "--stop=D"}, "A"},
      {R"(["\u00fcber", " END"])", {"--stop=ND"}, "\u00fcber E"},
  };
  for (const auto& c : cases) {
    // The stops use the form with an equals sign, because a separate value such as -y would be
    // taken for an option by the argument parser.
    std::vector<std::string> args{"generate", "--model", "m", "--max-tokens", "8", "--temperature", "0"};
    args.insert(args.end(), c.stops.begin(), c.stops.end());
    const HelperRun run = run_mlx_helper(args, "prompt", {{"STANDIN_MLX_PIECES", c.pieces}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The space in "Hi " is expected: the helper writes text as generated, and white space is
    // trimmed by its caller.
    EXPECT_EQ(run.out, c.written) << c.pieces;
  }
}

TEST(MlxHelperGenerate, SeedsFirstLoadsThenReadsThePromptAndSamplesAsAsked) {
  const test_support::TempDir dir;
  const std::string log = (dir / "calls.jsonl").string();
  const HelperRun run = run_mlx_helper({"generate", "--model", "org/m", "--max-tokens", "12", "--temperature", "0.5",
                                        "--top-p", "0.9", "--seed", "7"},
                                       "the prompt", {{"STANDIN_MLX_LOG", log}});
  EXPECT_EQ(run.out, "the prompt");
  // The log has one line per library call in the order of the calls, so the comparison also fixes
  // the order: the seed is set before the model loads, and the sampler exists before streaming
  // begins.
  EXPECT_EQ(test_support::read_file(log),
            "{\"call\": \"seed\", \"seed\": 7}\n"
            "{\"call\": \"load\", \"model\": \"org/m\", \"tokenizer_config\": {\"trust_remote_code\": false}}\n"
            "{\"call\": \"sampler\", \"temp\": 0.5, \"top_p\": 0.9}\n"
            "{\"call\": \"stream\", \"max_tokens\": 12, \"prompt\": \"the prompt\", \"sampler\": {\"temp\": 0.5, "
            "\"top_p\": 0.9}}\n");
  // An unknown input format is refused by the command line itself.
  const HelperRun refused =
      run_mlx_helper({"generate", "--model", "m", "--max-tokens", "1", "--temperature", "0", "--input-format", "xml"});
  // Python's argument parser ends with status 2 on a usage error, while a failure at run time ends
  // with 1.
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("invalid choice: 'xml'"), std::string::npos);
}

TEST(MlxHelperChat, RendersWithTheModelsTemplateOrTheFallback) {
  // The eight messages cover the rules of normalizing: a role in capitals, a role to be mapped to
  // system, a missing role, blank user text, empty assistant text, a blank and a filled tool
  // result, and an unknown role.
  const std::string payload =
      R"({"messages": [{"role": "System", "content": "Be brief."}, {"role": "developer", "content": "Cite."},)"
      R"( {"content": "Q1"}, {"role": "user", "content": "  "}, {"role": "assistant", "content": ""},)"
      R"( {"role": "tool", "content": " "}, {"role": "tool", "content": "42"}, {"role": "robot", "content": "R"}]})";
  // Seven messages remain. Blank user text is dropped but the empty assistant turn stays. A blank
  // tool result becomes a sentence, so the model still learns that the tool ran, and "42" gets a
  // heading. Tool and unknown roles both end up as user.
  const std::string messages =
      R"([{"content": "Be brief.", "role": "system"}, {"content": "Cite.", "role": "system"}, )"
      R"({"content": "Q1", "role": "user"}, {"content": "", "role": "assistant"}, )"
      R"({"content": "Tool completed with no output.", "role": "user"}, )"
      R"({"content": "Tool result:\n42", "role": "user"}, {"content": "R", "role": "user"}])";
  // The full template receives the switch that turns thinking off. A template that does not accept
  // it is still used, without that switch. With no template the helper writes the turns itself and
  // ends with an open assistant turn, which the model is to continue.
  const struct {
    const char* templating;
    std::string prompt;
  } cases[] = {
      {"full", R"(TEMPLATE {"generation_prompt": true, "messages": )" + messages +
                   R"(, "thinking": false, "tokenize": false})"},
      {"no_thinking", R"(TEMPLATE {"generation_prompt": true, "messages": )" + messages + "}"},
      {"", "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>system\nCite.<|im_end|>\n<|im_start|>user\nQ1<|im_end|>\n"
           "<|im_start|>assistant\n<|im_end|>\n<|im_start|>user\nTool completed with no output.<|im_end|>\n"
           "<|im_start|>user\nTool result:\n42<|im_end|>\n<|im_start|>user\nR<|im_end|>\n<|im_start|>assistant\n"},
  };
  for (const auto& c : cases) {
    const HelperRun run = run_mlx_helper(
        {"generate", "--model", "m", "--max-tokens", "8", "--temperature", "0", "--input-format", "chat"}, payload,
        {{"STANDIN_MLX_TEMPLATE", c.templating}});
    EXPECT_EQ(run.status, 0) << run.err;
    // The stand-in repeats the prompt it was given, templated by its own rules or by the fallback.
    EXPECT_EQ(run.out, c.prompt)
        << c.templating;
  }
  // The one message is blank and gets dropped, so nothing is left to ask and the run fails instead
  // of sending an empty conversation.
  const HelperRun empty = run_mlx_helper(
      {"generate", "--model", "m", "--max-tokens", "8", "--temperature", "0", "--input-format", "chat"},
      R"({"messages": [{"role": "user", "content": " "}]})");
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("ValueError: chat input did not include any messages"), std::string::npos);
}

TEST(MlxHelperServe, AnswersEachRequestLineWithEventsAndKeepsServingAfterErrors) {
  const test_support::TempDir dir;
  const std::string log = (dir / "calls.jsonl").string();
  // Good and bad lines alternate, so each error is followed by a request that must still be
  // answered. The blank second line gets no event at all. Request f meets its stop at the very
  // start and therefore has a done event but no chunk.
  const std::string requests =
      R"({"id": "a", "input": "one STOP two", "stop": ["", "STOP"], "max_tokens": 5, "temperature": 0.2})" "\n"
      "\n"
      "not json\n"
      R"({"id": "b", "op": "count_tokens", "input": "a b c"})" "\n"
      R"({"id": "c", "op": "embed"})" "\n"
      R"({"id": "d", "input_format": "xml", "input": "x"})" "\n"
      R"({"id": "e", "input_format": "chat", "input": "{\"messages\": [{\"role\": \"user\", \"content\": \" \"}]}"})" "\n"
      R"({"id": "f", "input": "STOP first", "stop": ["STOP"]})" "\n"
      R"({"id": "g", "input": "Gr\u00fc\u00dfe", "seed": 5, "top_p": 0.5})" "\n"
      R"({"input": "no id"})" "\n";
  const HelperRun run = run_mlx_helper({"serve", "--model", "m"}, requests, {{"STANDIN_MLX_LOG", log}});
  EXPECT_EQ(run.status, 0) << run.err;
  // A line that is not JSON brings no id, so its error carries the id of the request before it,
  // here "a". A valid request without an id is answered under an empty one. Count requests put
  // their number in the done event and send no chunk.
  EXPECT_EQ(run.out,
            "{\"id\": \"a\", \"event\": \"chunk\", \"text\": \"one \"}\n"
            "{\"id\": \"a\", \"event\": \"done\"}\n"
            "{\"id\": \"a\", \"event\": \"error\", \"error\": \"Expecting value: line 1 column 1 (char 0)\"}\n"
            "{\"id\": \"b\", \"event\": \"done\", \"count\": 3}\n"
            "{\"id\": \"c\", \"event\": \"error\", \"error\": \"unsupported operation: embed\"}\n"
            "{\"id\": \"d\", \"event\": \"error\", \"error\": \"unsupported input format: xml\"}\n"
            "{\"id\": \"e\", \"event\": \"error\", \"error\": \"chat input did not include any messages\"}\n"
            "{\"id\": \"f\", \"event\": \"done\"}\n"
            "{\"id\": \"g\", \"event\": \"chunk\", \"text\": \"Gr\u00fc\u00dfe\"}\n"
            "{\"id\": \"g\", \"event\": \"done\"}\n"
            "{\"id\": \"\", \"event\": \"chunk\", \"text\": \"no id\"}\n"
            "{\"id\": \"\", \"event\": \"done\"}\n");
  const std::string calls = test_support::read_file(log);
  // The model is loaded once for the helper's whole life; a request's seed is applied.
  EXPECT_EQ(calls.find("\"load\""), calls.rfind("\"load\""));
  EXPECT_NE(calls.find("{\"call\": \"seed\", \"seed\": 5}"), std::string::npos);
  // Request a gives no top_p, so the sampler receives 0.0 for it.
  EXPECT_NE(calls.find("{\"call\": \"sampler\", \"temp\": 0.2, \"top_p\": 0.0}"), std::string::npos);

  // Text that was generated before the failure has already been sent as a chunk. The error event
  // then takes the place of the done event, so a reader must accept either as the end of a
  // request.
  const HelperRun failing =
      run_mlx_helper({"serve", "--model", "m"}, "{\"id\": \"x\"}\n", {{"STANDIN_MLX_PIECES", R"(["ok", "!fail"])"}});
  EXPECT_EQ(failing.out,
            "{\"id\": \"x\", \"event\": \"chunk\", \"text\": \"ok\"}\n"
            "{\"id\": \"x\", \"event\": \"error\", \"error\": \"scripted generation failure\"}\n");
  // Loading comes before the first answer, so a failure there ends the process with no event for
  // the waiting request. The reader sees an empty stdout and finds the reason on stderr.
  const HelperRun unloadable = run_mlx_helper({"serve", "--model", "m"}, "{}\n", {{"STANDIN_MLX_LOAD", "fail"}});
  EXPECT_EQ(unloadable.status, 1);
  EXPECT_EQ(unloadable.out, "");
}

TEST(MlxHelperOneShot, CountsWithTheTokenizerAloneAndTrustsRemoteCodeOnlyWhenAsked) {
  const test_support::TempDir dir;
  const std::string log = (dir / "calls.jsonl").string();
  const test_support::ScopedEnv log_env("STANDIN_MLX_LOG", log);
  {
    // The variable is removed for this block, so a value set on the machine cannot change the
    // result. The double space and the final newline in the text add nothing to the count of 3.
    const test_support::ScopedEnv trust("ZARN_MLX_TRUST_REMOTE_CODE", std::nullopt);
    EXPECT_EQ(run_async(count_tokens_with_mlx_source(kStandInPython, "org/m", "one two  three\n", kStandInLimitSecs)), 3u);
  }
  {
    const test_support::ScopedEnv trust("ZARN_MLX_TRUST_REMOTE_CODE", "1");
    // A warmup needs no input; it loads the model and replies with a small JSON object.
    EXPECT_EQ(run_async(invoke_mlx_helper_json(kStandInPython, "warmup", "org/m", std::nullopt, kStandInLimitSecs)).get(),
              nlohmann::json({{"ok", true}}));
  }
  // Both runs append to one log. Counting made a tokenizer call and no load, which keeps it cheap
  // for large models, and the trust setting changed between the runs with the variable.
  EXPECT_EQ(test_support::read_file(log),
            "{\"call\": \"tokenizer\", \"model\": \"org/m\", \"trust_remote_code\": false}\n"
            "{\"call\": \"load\", \"model\": \"org/m\", \"tokenizer_config\": {\"trust_remote_code\": true}}\n");
  const test_support::ScopedEnv load("STANDIN_MLX_LOAD", "fail");
  const std::string error =
      test_support::error_text([] { run_async(invoke_mlx_helper_json(kStandInPython, "warmup", "m", std::nullopt, kStandInLimitSecs)); });
  EXPECT_TRUE(error.starts_with("MLX helper exited with status Some(1): Traceback")) << error;
  EXPECT_TRUE(error.ends_with("RuntimeError: scripted load failure for m")) << error;
}

TEST(MlxHelperOneShot, RepliesAndFailuresOfTheRunAreToldApart) {
  const test_support::TempDir dir;
  // A count marks a case that succeeds; the others compare the error. Stderr is ignored when the
  // run succeeds, but an extra line on stdout breaks the JSON. The count must be a whole number of
  // zero or more, so 3.0 is refused, and 4294967297, which is 2^32 + 1, comes back as 1 in 32
  // bits. A signal leaves no exit code and reads as None.
  const struct {
    const char* script;  // the stand-in interpreter's body
    std::uint64_t limit_secs;
    std::optional<std::uint32_t> count;
    const char* error_start;
  } cases[] = {
      {"echo '{\"count\": 0}'", 5, 0, ""},
      {"echo warming >&2; echo '{\"count\": 2}'", 5, 2, ""},
      {"echo '{\"count\": 4294967297}'", 5, 1, ""},
      {"echo '{\"count\": 3.0}'", 5, std::nullopt, "MLX helper token count response did not include a valid count"},
      {"echo '{\"count\": -1}'", 5, std::nullopt, "MLX helper token count response did not include a valid count"},
      {"echo '[3]'", 5, std::nullopt, "MLX helper token count response did not include a valid count"},
      {"echo loading; echo '{\"count\": 1}'", 5, std::nullopt, "MLX helper returned invalid JSON: "},
      {"exit 1", 5, std::nullopt, "MLX helper exited with status Some(1): "},
      {"echo partial; exit 3", 5, std::nullopt, "MLX helper exited with status Some(3): partial"},
      {"kill -9 $$", 5, std::nullopt, "MLX helper exited with status None: "},
      {"exec sleep 30", 0, std::nullopt, "MLX helper timed out after 0s"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto python = dir / ("python-" + std::to_string(index++));
    // Reading all of stdin first lets the caller finish writing its input before the script
    // replies or exits.
    test_support::write_file(python, std::string("#!/bin/sh\ncat >/dev/null\n") + c.script + "\n");
    std::filesystem::permissions(python, std::filesystem::perms::owner_all);
    const auto count = [&] { return run_async(count_tokens_with_mlx_source(python.string(), "m", "text", c.limit_secs)); };
    if (c.count) {
      EXPECT_EQ(count(), *c.count) << c.script;
    } else {
      // The count is discarded here; only the text of the thrown error matters, and it is compared
      // in full unless the JSON parser or the system adds words of its own.
      const std::string error = test_support::error_text([&] { count(); });
      // The parser's own words follow the invalid-JSON text.
      if (std::string_view(c.error_start).ends_with("JSON: ")) {
        EXPECT_TRUE(error.starts_with(c.error_start)) << c.script << ": " << error;
      } else {
        EXPECT_EQ(error, c.error_start) << c.script;
      }
    }
  }
  // The path is missing, so the failure comes from starting the process, and the system's reason
  // follows the fixed words.
  EXPECT_TRUE(test_support::error_text([] {
                run_async(count_tokens_with_mlx_source("/nonexistent/python3", "m", "text", 5));
              }).starts_with("failed to spawn MLX helper via /nonexistent/python3: "));
}

}  // namespace
}  // namespace zarn::backends
