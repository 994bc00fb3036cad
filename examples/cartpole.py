"""CartPole from gymnasium as a fitness function: the task that the
scaling-out examples (cartpole_processes.py, cartpole_ray.py,
cartpole_dask.py) share.  Each of them only changes where the genomes are
scored.

A genome sees the four numbers of the observation and has two outputs, one
per action (push left, push right); the larger one wins.  Its score is minus the number of steps
the pole stayed up (lower is better, as func_evolve wants).  Set
MORVANE_EXAMPLE_FAST=1 or pass --fast for a run of a few seconds."""
import os
import sys
from dataclasses import dataclass

import gymnasium
import numpy as np

import morvane


@dataclass(frozen=True)
class Settings:
    pop_size: int
    epochs: int
    max_steps: int


def settings():
    """Small settings for a quick check, full ones for a run that balances the pole."""
    if "--fast" in sys.argv or os.environ.get("MORVANE_EXAMPLE_FAST") == "1":
        return Settings(pop_size=6, epochs=2, max_steps=40)
    return Settings(pop_size=40, epochs=15, max_steps=500)


def score(genome, max_steps):
    """Minus the steps one episode lasted with `genome` at the controls."""
    environment = gymnasium.make("CartPole-v1", max_episode_steps=max_steps)
    observation, _ = environment.reset(seed=0)
    steps = 0
    done = False
    while not done:
        action = int(np.argmax(genome.predict(observation)))
        observation, _, terminated, truncated, _ = environment.step(action)
        steps += 1
        done = terminated or truncated
    environment.close()
    return -float(steps)


def score_all(genomes, max_steps):
    """Scores of several genomes, for back-ends that ship them in batches."""
    return [score(genome, max_steps) for genome in genomes]


def batches(items, count):
    """`items` cut into at most `count` consecutive runs of nearly equal length."""
    size = -(-len(items) // max(1, count))
    return [items[start:start + size] for start in range(0, len(items), size)]


def train(fitness, chosen):
    """Evolves a controller with `fitness` (genomes in, one score per genome out)."""
    model = morvane.Model(4, 2, size=8)
    history = model.func_evolve(fitness, pop_size=chosen.pop_size, epochs=chosen.epochs, verbose=0)
    print(f"best episode per generation: {[-loss for loss in history['loss']]}")
    print(f"the evolved controller keeps the pole up for {-score(model, chosen.max_steps):.0f} steps")
    return model


if __name__ == "__main__":
    # Scored one genome after another in this process; the scaling-out
    # examples spread the same scoring over processes or a cluster.
    chosen = settings()
    train(lambda genomes: np.array(score_all(genomes, chosen.max_steps)), chosen)
