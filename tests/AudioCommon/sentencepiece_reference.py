"""Trains a small SentencePiece model with spm_train (byte fallback and a user-defined
symbol, so every piece type occurs) and writes what Debian's python3-sentencepiece
reads from it.

usage: sentencepiece_reference.py out-folder
Writes out-folder/m.model and out-folder/pieces.json: [[text, score, type], ...].
"""
import json
import os
import random
import subprocess
import sys

import sentencepiece as spm
from sentencepiece import sentencepiece_model_pb2

folder = sys.argv[1]
random.seed(7)
syllables = ["ka", "ri", "to", "me", "su", "na", "lo", "pe", "vi", "da", "ne", "mu", "zo", "ha", "ki", "re", "ta",
             "yo", "bu", "fe", "音", "声"]
words = ["".join(random.choice(syllables) for _ in range(random.randint(1, 4))) for _ in range(400)]
corpus = os.path.join(folder, "corpus.txt")
with open(corpus, "w", encoding="utf-8") as f:
    for _ in range(3000):
        f.write(" ".join(random.choice(words) for _ in range(random.randint(3, 12))) + "\n")
subprocess.run(["spm_train", "--input=" + corpus, "--model_prefix=" + os.path.join(folder, "m"), "--vocab_size=340",
                "--byte_fallback=true", "--user_defined_symbols=<sep>", "--minloglevel=2"], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
path = os.path.join(folder, "m.model")
processor = spm.SentencePieceProcessor(model_file=path)
proto = sentencepiece_model_pb2.ModelProto()
with open(path, "rb") as f:
    proto.ParseFromString(f.read())
pieces = []
for i in range(processor.get_piece_size()):
    kind = proto.pieces[i].type
    # The processor's own flags agree with the stored type.
    assert processor.is_unknown(i) == (kind == 2) and processor.is_control(i) == (kind == 3)
    assert processor.is_byte(i) == (kind == 6) and processor.is_unused(i) == (kind == 5)
    pieces.append([processor.id_to_piece(i), processor.get_score(i), kind])
with open(os.path.join(folder, "pieces.json"), "w", encoding="utf-8") as f:
    json.dump(pieces, f, ensure_ascii=False)
