"""Writes safetensors files from numpy arrays, for the reference scripts.
The element type follows the array's: float32, float16, int32, uint32, and uint16
for bfloat16 bit patterns."""
import json
import struct

import numpy as np

CODES = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int32): "I32",
         np.dtype(np.uint32): "U32", np.dtype(np.uint16): "BF16"}


def write(path, tensors, dtype=None):
    """tensors: name -> array, stored in this order (as `dtype` when given); the
    header is padded to 8 bytes."""
    header, blobs, offset = {}, [], 0
    for name, array in tensors.items():
        array = np.ascontiguousarray(array, dtype=dtype)
        data = array.tobytes()
        header[name] = {"dtype": CODES[array.dtype], "shape": list(array.shape),
                        "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for data in blobs:
            f.write(data)
