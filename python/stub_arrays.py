"""Refines the generated _nivra.pyi: arrays the module returns are float64 numpy arrays.

The stub generator annotates every Eigen matrix and vector as ArrayLike, which is right
for arguments (any array-like converts) but hides from a type checker that a returned
value has .shape, indexing and arithmetic. Returned arrays become NDArray[float64];
arguments stay ArrayLike.

Usage: stub_arrays.py STUB_FILE
"""

import re
import sys


def refine(text):
    out = []
    for line in text.splitlines(keepends=True):
        head, arrow, tail = line.partition("->")
        if arrow:
            tail = re.sub(r"\bArrayLike\b(?=, dict\(dtype='float64')", "NDArray[numpy.float64]", tail)
        out.append(head + arrow + tail)
    text = "".join(out)
    if "NDArray[" in text:
        text = text.replace("from numpy.typing import ArrayLike\n",
                            "import numpy\nfrom numpy.typing import ArrayLike, NDArray\n", 1)
    return text


def main():
    path = sys.argv[1]
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(refine(text))


if __name__ == "__main__":
    main()
