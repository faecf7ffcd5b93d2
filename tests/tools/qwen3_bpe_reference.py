#!/usr/bin/env python3
"""Reference byte-level BPE encoder written from the tokenizer's rules, to check the
C++ tokenizer on the real vocabulary. Reads a folder with vocab.json, merges.txt and
tokenizer_config.json, a JSON list of texts on stdin, and prints a JSON list of id lists."""
import json
import sys
import unicodedata


def byte_table():
    printable = list(range(0x21, 0x7F)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 256
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(extra)
            extra += 1
    return table


def characters(text):
    """Characters as the cut sees them: CR LF and marks after a character stay with it."""
    out = []
    for ch in text:
        if out and ((out[-1] == "\r" and ch == "\n") or unicodedata.category(ch).startswith("M")):
            out[-1] += ch
        else:
            out.append(ch)
    return out


def pieces(text):
    result, current = [], ""
    for ch in characters(text):
        if ch in (" ", "\n", "\t"):
            if current:
                result.append(current)
            current = ch
        else:
            current += ch
    if current:
        result.append(current)
    return result


def main():
    folder = sys.argv[1]
    with open(f"{folder}/vocab.json", encoding="utf-8") as f:
        vocab = json.load(f)
    with open(f"{folder}/tokenizer_config.json", encoding="utf-8") as f:
        for key, entry in json.load(f)["added_tokens_decoder"].items():
            vocab[entry["content"]] = int(key)
    ranks = {}
    with open(f"{folder}/merges.txt", encoding="utf-8") as f:
        for index, line in enumerate(f.read().split("\n")):
            parts = line.split(" ")
            if line.startswith("#") or len(parts) != 2 or not all(parts):
                continue
            ranks[(parts[0], parts[1])] = index
    table = byte_table()
    results = []
    for text in json.load(sys.stdin):
        ids = []
        for piece in pieces(text):
            symbols = [table[b] for b in piece.encode("utf-8")]
            while len(symbols) > 1:
                ranked = [(ranks.get((a, b)), i) for i, (a, b) in enumerate(zip(symbols, symbols[1:]))]
                ranked = [(r, i) for r, i in ranked if r is not None]
                if not ranked:
                    break
                _, best = min(ranked)
                left, right = symbols[best], symbols[best + 1]
                merged, i = [], 0
                while i < len(symbols):
                    if i + 1 < len(symbols) and symbols[i] == left and symbols[i + 1] == right:
                        merged.append(left + right)
                        i += 2
                    else:
                        merged.append(symbols[i])
                        i += 1
                symbols = merged
            ids.extend(vocab[s] for s in symbols if s in vocab)
        results.append(ids)
    json.dump(results, sys.stdout)


if __name__ == "__main__":
    main()
