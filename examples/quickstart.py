"""A first look at morvane: build a small network, predict with it and list
what it is made of."""
import numpy as np

import morvane

model = morvane.Model(2, 1, size=4)  # 2 inputs, 1 hidden node, 1 output
print("nodes:", model.size, "inputs:", model.inputs, "outputs:", model.outputs)

x = np.array([[0.0, 0.0], [0.0, 1.0], [1.0, 0.0], [1.0, 1.0]])
print("predictions:\n", model.predict(x))

for index, node in model.get_nodes():
    print(f"node {index}: bias {node['bias']:+.3f}, activation {node['activation']}")
for source, target, data in model.get_connections():
    print(f"{source} -> {target}: weight {data['weight']:+.3f}")
