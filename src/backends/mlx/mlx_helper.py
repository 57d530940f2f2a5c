"""The agent's MLX helper: runs MLX language models for the node agent.

The agent starts it as `python -c <this text> SUBCOMMAND [options]`, never from a file.
Subcommands: probe, warmup, count_tokens, generate and serve (one JSON request per input
line, one JSON event per output line). Repositories run their own Python code only when the
operator sets ZARN_MLX_TRUST_REMOTE_CODE=1.
"""

import argparse
import json
import os
import sys

MIN_PYTHON = (3, 12, 0)
MIN_MLX_LM = (0, 31, 0)


def _trust_remote_code():
    return os.environ.get("ZARN_MLX_TRUST_REMOTE_CODE") == "1"


def _parse_version(text):
    numbers = []
    for piece in str(text).split("."):
        digits = ""
        for char in piece:
            if not char.isdigit() or not char.isascii():
                break
            digits += char
        if not digits:
            break
        numbers.append(int(digits))
    numbers.extend([0, 0, 0])
    return tuple(numbers[:3])


def _version_text(version):
    return ".".join(str(number) for number in version)


def _write_bytes(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def _write_text(text):
    _write_bytes(text.encode("utf-8"))


def _print_json(value):
    _write_text(json.dumps(value) + "\n")


def _read_stdin_text():
    return sys.stdin.buffer.read().decode("utf-8", errors="replace")


def command_probe(_args):
    import platform

    import transformers
    import mlx_lm

    python = tuple(sys.version_info[:3])
    mlx_lm_version = _parse_version(getattr(mlx_lm, "__version__", "0.0.0"))
    ok = python >= MIN_PYTHON and mlx_lm_version >= MIN_MLX_LM
    _print_json(
        {
            "ok": ok,
            "python_version": platform.python_version(),
            "requirements": {"python": _version_text(MIN_PYTHON), "mlx_lm": _version_text(MIN_MLX_LM)},
            "modules": {
                "mlx_lm": getattr(mlx_lm, "__version__", "unknown"),
                "transformers": getattr(transformers, "__version__", "unknown"),
            },
        }
    )
    return 0 if ok else 1


def _load_model_and_tokenizer(model):
    from mlx_lm import load

    return load(model, tokenizer_config={"trust_remote_code": _trust_remote_code()})


def command_warmup(args):
    _load_model_and_tokenizer(args.model)
    _print_json({"ok": True})
    return 0


def command_count_tokens(args):
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(args.model, trust_remote_code=_trust_remote_code())
    text = _read_stdin_text()
    encoded = tokenizer(text, add_special_tokens=False)
    _print_json({"count": len(encoded["input_ids"])})
    return 0


def _is_blank(text):
    return not text.strip()


def _normalize_chat_messages(messages):
    normalized = []
    for message in messages or []:
        role = str(message.get("role") or "user").strip().lower()
        content = str(message.get("content") or "")
        if role == "developer":
            role = "system"
        elif role == "tool":
            role = "user"
            content = "Tool completed with no output." if _is_blank(content) else "Tool result:\n" + content
        elif role not in ("system", "user", "assistant"):
            role = "user"
        if not _is_blank(content) or role == "assistant":
            normalized.append({"role": role, "content": content})
    return normalized


def _fallback_chat_template(messages):
    pieces = ["<|im_start|>" + message["role"] + "\n" + message["content"] + "<|im_end|>" for message in messages]
    pieces.append("<|im_start|>assistant\n")
    return "\n".join(pieces)


def _templated_chat_prompt(tokenizer, messages):
    apply = getattr(tokenizer, "apply_chat_template", None)
    if apply is None:
        return None
    attempts = (
        {"tokenize": False, "add_generation_prompt": True, "enable_thinking": False},
        {"tokenize": False, "add_generation_prompt": True},
    )
    for options in attempts:
        try:
            rendered = apply(messages, **options)
        except TypeError:
            continue
        except Exception:
            return None
        if isinstance(rendered, str) and not _is_blank(rendered):
            return rendered
        return None
    return None


def _render_chat_prompt(tokenizer, text):
    payload = json.loads(text)
    messages = _normalize_chat_messages(payload.get("messages"))
    if not messages:
        raise ValueError("chat input did not include any messages")
    templated = _templated_chat_prompt(tokenizer, messages)
    return templated if templated is not None else _fallback_chat_template(messages)


def _generation_prompt(tokenizer, text, input_format):
    if input_format == "raw":
        return text
    if input_format == "chat":
        return _render_chat_prompt(tokenizer, text)
    raise ValueError("unsupported input format: " + str(input_format))


def _read_generation_prompt(tokenizer, input_format):
    return _generation_prompt(tokenizer, _read_stdin_text(), input_format)


def _server_generation_prompt(tokenizer, text, input_format):
    return _generation_prompt(tokenizer, text, input_format)


def _first_stop_index(text, stops):
    found = [text.find(stop) for stop in stops if stop]
    found = [index for index in found if index >= 0]
    return min(found) if found else None


def _trailing_stop_prefix_len(text, stops):
    longest = 0
    for stop in stops:
        for length in range(1, len(stop)):
            if length > longest and text.endswith(stop[:length]):
                longest = length
    return longest


def _stream_with_holdback(responses, stops, write):
    """Writes generated text as it streams, holding back what may begin a stop sequence."""
    emitted = ""
    flushed = 0
    for response in responses:
        piece = getattr(response, "text", None)
        if not piece:
            continue
        emitted += piece
        stop_at = _first_stop_index(emitted, stops)
        if stop_at is not None:
            write(emitted[flushed:stop_at])
            return
        end = len(emitted) - _trailing_stop_prefix_len(emitted, stops)
        if end > flushed:
            write(emitted[flushed:end])
            flushed = end
    if len(emitted) > flushed:
        write(emitted[flushed:])


def _seed(seed):
    import mlx.core as mx

    mx.random.seed(int(seed))


def _stream(model, tokenizer, prompt, max_tokens, temperature, top_p):
    from mlx_lm import stream_generate
    from mlx_lm.sample_utils import make_sampler

    sampler = make_sampler(temp=temperature, top_p=top_p)
    return stream_generate(model, tokenizer, prompt, max_tokens=max_tokens, sampler=sampler)


def command_generate(args):
    if args.seed is not None:
        _seed(args.seed)
    model, tokenizer = _load_model_and_tokenizer(args.model)
    prompt = _read_generation_prompt(tokenizer, args.input_format)
    stops = [stop for stop in args.stop if stop]
    top_p = args.top_p if args.top_p is not None else 0.0
    responses = _stream(model, tokenizer, prompt, args.max_tokens, args.temperature, top_p)
    _stream_with_holdback(responses, stops, _write_text)
    return 0


def _emit_event(request_id, event, **fields):
    line = {"id": request_id, "event": event}
    line.update(fields)
    _write_text(json.dumps(line, ensure_ascii=False) + "\n")


def _text_or_empty(value):
    return str(value) if value else ""


def _serve_request(model, tokenizer, request, request_id):
    op = _text_or_empty(request.get("op")) or "generate"
    text = _text_or_empty(request.get("input"))
    if op == "count_tokens":
        count = len(tokenizer.encode(text, add_special_tokens=False))
        _emit_event(request_id, "done", count=count)
        return
    if op != "generate":
        raise ValueError("unsupported operation: " + op)
    if request.get("seed") is not None:
        _seed(request["seed"])
    input_format = _text_or_empty(request.get("input_format")) or "raw"
    prompt = _server_generation_prompt(tokenizer, text, input_format)
    stops = [str(stop) for stop in request.get("stop") or [] if str(stop)]
    temperature = float(request["temperature"]) if "temperature" in request else 0.0
    top_p = float(request.get("top_p") or 0.0)
    max_tokens = int(request.get("max_tokens") or 0)
    responses = _stream(model, tokenizer, prompt, max_tokens, temperature, top_p)

    def write_chunk(piece):
        if piece:
            _emit_event(request_id, "chunk", text=piece)

    _stream_with_holdback(responses, stops, write_chunk)
    _emit_event(request_id, "done")


def command_serve(args):
    model, tokenizer = _load_model_and_tokenizer(args.model)
    last_id = ""
    for raw_line in sys.stdin.buffer:
        line = raw_line.decode("utf-8", errors="replace").strip()
        if not line:
            continue
        try:
            request = json.loads(line)
            last_id = _text_or_empty(request.get("id"))
            _serve_request(model, tokenizer, request, last_id)
        except Exception as error:
            _emit_event(last_id, "error", error=str(error))
    return 0


def _argument_parser():
    parser = argparse.ArgumentParser(prog="mlx-helper")
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("probe").set_defaults(run=command_probe)
    for name, run in (("warmup", command_warmup), ("count_tokens", command_count_tokens), ("serve", command_serve)):
        command = commands.add_parser(name)
        command.add_argument("--model", required=True)
        command.set_defaults(run=run)
    generate = commands.add_parser("generate")
    generate.add_argument("--model", required=True)
    generate.add_argument("--input-format", choices=("raw", "chat"), default="raw")
    generate.add_argument("--max-tokens", type=int, required=True)
    generate.add_argument("--temperature", type=float, required=True)
    generate.add_argument("--top-p", type=float)
    generate.add_argument("--seed", type=int)
    generate.add_argument("--stop", action="append", default=[])
    generate.set_defaults(run=command_generate)
    return parser


def main(argv):
    args = _argument_parser().parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
