"""Optimizers."""
from morvane._core import Alpha

__all__ = ["Alpha"]
