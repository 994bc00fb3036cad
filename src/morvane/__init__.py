"""Morvane allows training models through neuro-evolution."""
# The compiled core is imported first: it imports NumPy's C API and fails
# with its own ImportError when NumPy is unusable.
from morvane._core import Genome, Model, load
from morvane import callbacks, optimizers
from morvane._keras import from_keras

# Functions are shown, and pickled by reference, under the package's name.
load.__module__ = __name__
from_keras.__module__ = __name__

__all__ = ["Model", "Genome", "load", "from_keras", "optimizers", "callbacks"]
