"""Morvane allows training models through neuro-evolution."""
# The compiled core is imported first: it imports NumPy's C API and fails
# with its own ImportError when NumPy is unusable.
from morvane._core import Genome, Model, get_num_threads, load, set_num_threads, set_random_seed
from morvane import callbacks, optimizers
from morvane._keras import from_keras
from morvane._pictures import plot_history, plot_model

# Functions are shown, and pickled by reference, under the package's name.
for _function in (load, set_random_seed, set_num_threads, get_num_threads, from_keras, plot_model, plot_history):
    _function.__module__ = __name__
del _function

__all__ = ["Model", "Genome", "load", "from_keras", "optimizers", "callbacks", "set_random_seed",
           "set_num_threads", "get_num_threads", "plot_model", "plot_history"]
