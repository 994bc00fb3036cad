# Keras is an optional, untyped dependency: its models are Any here.
from typing import Any

from morvane._core import Model

NODE_PREFIX: str
ACTIVATION_NAMES: tuple[str, ...]
UNKNOWN_ACTIVATION: int
INT_MAX: int

def to_keras(model: Model) -> Any: ...
def from_keras(keras_model: Any, /) -> Model: ...
