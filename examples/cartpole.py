"""CartPole from gymnasium, learnt through a fitness function.

func_evolve hands the fitness function 2 x pop_size genomes each epoch (the
population and its offspring); it returns one score per genome, lower is
better: here minus the steps the pole stayed up. Needs gymnasium
(pip install gymnasium).

    python examples/cartpole.py [--fast]
"""
import sys

import numpy as np

import morvane

FAST = "--fast" in sys.argv[1:]
EPISODE_SEEDS = [0, 1]


def steps_balanced(genome, seed, max_steps=500):
    import gymnasium

    env = gymnasium.make("CartPole-v1")
    observation, _ = env.reset(seed=seed)
    for step in range(max_steps):
        push_right = genome.predict(observation)[0] > 0.0
        observation, _, terminated, truncated, _ = env.step(int(push_right))
        if terminated or truncated:
            return step + 1
    return max_steps


def fitness(genomes):
    """One score per genome, lower is better."""
    return np.array([-np.mean([steps_balanced(g, seed) for seed in EPISODE_SEEDS]) for g in genomes])


if __name__ == "__main__":
    model = morvane.Model(4, 1, output_activation="linear")
    history = model.func_evolve(fitness, pop_size=8 if FAST else 30, epochs=3 if FAST else 30, verbose=1)
    print(f"best steps per episode: {-history['loss'][0]:.0f} -> {-history['loss'][-1]:.0f}")
