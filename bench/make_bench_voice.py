#!/usr/bin/python3
"""Writes the synthetic Piper voice of the speech benchmark.

Usage: make_bench_voice.py OUT.onnx MATMULS SAMPLES_PER_ID

The voice has Piper's inputs ("input" int64 [1, n], "input_lengths" int64 [1], "scales" float
[3]) and one float output of n * SAMPLES_PER_ID samples shaped [1, 1, 1, samples], about what a
real voice makes of a chunk. Its run costs a known amount of work: MATMULS products of 256 x 256
float matrices that depend on the input (so nothing is folded away when the session is made).
Run with /usr/bin/python3 (Debian's python3-onnx).
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

SIZE = 256


def build(matmuls, samples_per_id):
    rng = np.random.default_rng(7)
    # Scaled so that products keep their size: shrinking values would end as subnormal numbers,
    # whose cost depends on the processor's mode rather than on the work.
    weight = (rng.standard_normal((SIZE, SIZE)) / np.sqrt(SIZE)).astype(np.float32)
    inits = [
        helper.make_tensor("weight", TensorProto.FLOAT, [SIZE, SIZE], weight.flatten().tolist()),
        helper.make_tensor("repeats", TensorProto.INT64, [2], [1, samples_per_id]),
        helper.make_tensor("out_shape", TensorProto.INT64, [4], [1, 1, 1, -1]),
        helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]),
    ]
    nodes = [
        helper.make_node("Cast", ["input"], ["ids"], to=TensorProto.FLOAT),
        helper.make_node("Tile", ["ids", "repeats"], ["tiled"]),
    ]
    # The work: weight * mean(ids), multiplied by the weight again and again.
    nodes.append(helper.make_node("ReduceMean", ["ids"], ["level"], keepdims=1))
    nodes.append(helper.make_node("Mul", ["weight", "level"], ["m0"]))
    for i in range(matmuls):
        nodes.append(helper.make_node("MatMul", [f"m{i}", "weight"], [f"m{i + 1}"]))
    # Kept in the result (times zero), so the work is not dropped as unused.
    nodes.append(helper.make_node("ReduceSum", [f"m{matmuls}"], ["total"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["total", "zero"], ["nothing"]))
    nodes.append(helper.make_node("Add", ["tiled", "nothing"], ["flat"]))
    nodes.append(helper.make_node("Reshape", ["flat", "out_shape"], ["output"]))
    graph = helper.make_graph(
        nodes, "bench_voice",
        [helper.make_tensor_value_info("input", TensorProto.INT64, [1, "phonemes"]),
         helper.make_tensor_value_info("input_lengths", TensorProto.INT64, [1]),
         helper.make_tensor_value_info("scales", TensorProto.FLOAT, [3])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, 1, "samples"])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="velumora-bench")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "wb") as f:
        f.write(build(int(argv[2]), int(argv[3])).SerializeToString())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
