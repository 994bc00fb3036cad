"""Double pole balancing with the "beta" optimizer: a cart on a 4.8 m track
carries two poles, 1 m and 0.1 m long, hinged side by side, and a network
that sees the cart's position and velocity and both poles' angles and angular
velocities pushes the cart with up to 10 N either way.  Balancing both poles
for 100,000 steps of 0.02 s (over half an hour of simulated time) is the
classic benchmark of neuro-evolution.

The simulator is the search benchmark's (benchmarks/tasks.py, beside this
folder).  The score of a genome is minus the steps it balanced, so lower is
better, as func_evolve wants; a callback stops the run once a genome balances
for the whole episode.  Pass --fast for an episode of 1,000 steps and a
run of a few seconds."""
import pathlib
import sys

import numpy as np

import morvane

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "benchmarks"))
from tasks import DoublePole, genome_controller  # noqa: E402  (found through the path above)

FAST = "--fast" in sys.argv[1:]
task = DoublePole(velocities=True, max_steps=1_000 if FAST else 100_000)


def fitness(genomes):
    """Minus the steps each genome kept both poles up."""
    return np.array([-float(task.episode(*genome_controller(genome))[0]) for genome in genomes])


class StopWhenBalanced(morvane.callbacks.Callback):
    def on_epoch_end(self, epoch, logs=None):
        if logs["loss"] <= -task.max_steps:
            self.model.stop_training = True


morvane.set_random_seed(4)
model = morvane.Model(6, 1, output_activation="sigmoid")  # force = 10 N * (2 * output - 1)
# Balancing is symmetric (a mirrored state needs the mirrored push), and a
# network without biases, whose tanh and linear nodes are odd functions,
# treats both sides alike: Beta then searches only such controllers.
model.compile(optimizer=morvane.optimizers.Beta(biases=False))
history = model.func_evolve(fitness, pop_size=20, epochs=5 if FAST else 300, verbose=0,
                            callbacks=[StopWhenBalanced()])
steps = task.episode(*genome_controller(model))[0]
last = [-int(loss) for loss in history["loss"][-5:]]
print(f"epochs run: {len(history['loss'])}, best steps in the last epochs: {last}")
print(f"the evolved network balances both poles for {steps} of {task.max_steps} steps "
      f"({steps * 0.02:.0f} s of simulated time)")
