"""Writing and reading '.mrv' model files field by field, so that tests can
check what save writes and hand load files that no model could produce."""
import struct

HEADER = struct.Struct("<iiiB")
RECORD = struct.Struct("<iid")
ACTIVATION_IDS = {"sigmoid": 0, "tanh": 1, "relu": 2, "linear": 3}


def pack(inputs, outputs, biases, activations, records, recurrent=False, size=None):
    """The bytes of a model file; `size` defaults to the number of biases."""
    size = len(biases) if size is None else size
    data = HEADER.pack(size, inputs, outputs, int(recurrent))
    data += struct.pack(f"<{len(biases)}d", *biases)
    data += struct.pack(f"<{len(activations)}i", *activations)
    for source, target, weight in records:
        data += RECORD.pack(source, target, weight)
    return data


def unpack(data):
    """The fields of a complete model file, checking that nothing is left over."""
    size, inputs, outputs, recurrent = HEADER.unpack_from(data, 0)
    nodes = max(size, 0)
    biases = list(struct.unpack_from(f"<{nodes}d", data, HEADER.size))
    activations = list(struct.unpack_from(f"<{nodes}i", data, HEADER.size + 8 * nodes))
    start = HEADER.size + 12 * nodes
    assert (len(data) - start) % RECORD.size == 0, "file ends inside a record"
    records = [RECORD.unpack_from(data, offset) for offset in range(start, len(data), RECORD.size)]
    return {
        "size": size,
        "inputs": inputs,
        "outputs": outputs,
        "recurrent": recurrent,
        "biases": biases,
        "activations": activations,
        "records": records,
    }


def accumulator_file(path):
    """A recurrent network whose output is the running sum of its input:
    node 0 (input) feeds the linear hidden node 1, which feeds itself with
    weight 1 and the linear output node 2."""
    path.write_bytes(
        pack(1, 1, [0.0, 0.0, 0.0], [3, 3, 3], [(0, 1, 1.0), (1, 1, 1.0), (1, 2, 1.0)], recurrent=True)
    )
    return path
