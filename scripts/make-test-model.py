#!/usr/bin/python3
"""Writes a tiny random-weight llama GGUF model for tests of the llama.cpp tools.

    make-test-model.py LLAMA_SOURCE_DIR OUTPUT.gguf

Two layers, 64 wide, the 32000-token SentencePiece vocabulary of the llama.cpp source tree
(models/ggml-vocab-llama-spm.gguf) and a ChatML chat template. The weights are random but the
file is the same on every run (fixed seed, no time stamps).

Random weights would sample byte-fallback, control or non-ASCII tokens, and llama-server answers
500 when its output is not valid UTF-8. Every embedding therefore carries a large constant in
dimension 0, which stays the dominant, positive component of the residual stream through the two
small layers and the final norm; the output rows of every token that is not plain printable ASCII
weigh that dimension strongly negative, so their logits sit far below the others and the model
only ever writes printable ASCII. End of text is one of the suppressed control tokens, so a
generation always runs to its token limit.

Needs the source tree's gguf-py and numpy (Debian's python3-numpy).
"""
import sys
from pathlib import Path

import numpy as np

VOCAB_FILE = "models/ggml-vocab-llama-spm.gguf"
N_EMBD = 64
N_HEAD = 4
N_LAYER = 2
N_FF = 128
N_CTX_TRAIN = 4096
SEED = 20261216

# Token types of a SentencePiece vocabulary: only normal tokens may be written.
TOKEN_TYPE_NORMAL = 1

CHATML_TEMPLATE = (
    "{% for message in messages %}"
    "{{ '<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n' }}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}"
)


def printable_ascii(piece: str) -> bool:
    text = piece.replace("\u2581", " ")
    return text != "" and all(0x20 <= ord(c) < 0x7F for c in text)


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source = Path(sys.argv[1])
    output = Path(sys.argv[2])
    sys.path.insert(0, str(source / "gguf-py"))
    from gguf import GGUFReader, GGUFWriter, GGUFValueType  # noqa: E402

    vocab = GGUFReader(str(source / VOCAB_FILE))

    def field(name):
        return vocab.fields[name]

    def scalar(name):
        f = field(name)
        return f.parts[f.data[0]].tolist()[0]

    tokens = [bytes(field("tokenizer.ggml.tokens").parts[i]).decode("utf-8") for i in field("tokenizer.ggml.tokens").data]
    scores = [float(field("tokenizer.ggml.scores").parts[i][0]) for i in field("tokenizer.ggml.scores").data]
    types = [int(field("tokenizer.ggml.token_type").parts[i][0]) for i in field("tokenizer.ggml.token_type").data]
    n_vocab = len(tokens)

    rng = np.random.default_rng(SEED)

    def weights(*shape, scale=0.02):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    token_embd = weights(n_vocab, N_EMBD, scale=0.1)
    token_embd[:, 0] = 10.0

    output_w = weights(n_vocab, N_EMBD, scale=0.5)
    output_w[:, 0] = 0.0
    allowed = np.array([t == TOKEN_TYPE_NORMAL and printable_ascii(p) for t, p in zip(types, tokens)])
    output_w[~allowed, 0] = -50.0

    writer = GGUFWriter(str(output), "llama")
    writer.add_name("zarn-test-tiny-llama")
    writer.add_context_length(N_CTX_TRAIN)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_rope_dimension_count(N_EMBD // N_HEAD)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(0)  # all tensors F32

    writer.add_tokenizer_model(str(bytes(field("tokenizer.ggml.model").parts[-1]), "utf-8"))
    writer.add_tokenizer_pre(str(bytes(field("tokenizer.ggml.pre").parts[-1]), "utf-8"))
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_bos_token_id(scalar("tokenizer.ggml.bos_token_id"))
    writer.add_eos_token_id(scalar("tokenizer.ggml.eos_token_id"))
    writer.add_unk_token_id(scalar("tokenizer.ggml.unknown_token_id"))
    writer.add_add_bos_token(bool(scalar("tokenizer.ggml.add_bos_token")))
    writer.add_add_eos_token(bool(scalar("tokenizer.ggml.add_eos_token")))
    writer.add_chat_template(CHATML_TEMPLATE)

    writer.add_tensor("token_embd.weight", token_embd)
    for layer in range(N_LAYER):
        prefix = f"blk.{layer}."
        writer.add_tensor(prefix + "attn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(prefix + name + ".weight", weights(N_EMBD, N_EMBD))
        writer.add_tensor(prefix + "ffn_norm.weight", np.ones(N_EMBD, dtype=np.float32))
        writer.add_tensor(prefix + "ffn_gate.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(prefix + "ffn_up.weight", weights(N_FF, N_EMBD))
        writer.add_tensor(prefix + "ffn_down.weight", weights(N_EMBD, N_FF))
    writer.add_tensor("output_norm.weight", np.ones(N_EMBD, dtype=np.float32))
    writer.add_tensor("output.weight", output_w)

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
