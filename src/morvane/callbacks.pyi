from typing import Any, Literal

from morvane._core import Model

__all__ = ["Callback", "EarlyStopping"]

class Callback:
    model: Model | None
    def __init__(self) -> None: ...
    def set_model(self, model: Model) -> None: ...
    def on_train_begin(self, logs: dict[str, float] | None = None) -> None: ...
    def on_epoch_end(self, epoch: int, logs: dict[str, float] | None = None) -> None: ...
    def on_train_end(self, logs: dict[str, float] | None = None) -> None: ...

class EarlyStopping(Callback):
    monitor: str
    min_delta: float
    patience: int
    verbose: int
    mode: Literal["auto", "min", "max"]
    baseline: float | None
    restore_best_weights: bool
    start_from_epoch: int
    wait: int
    stopped_epoch: int
    best: float | None
    best_epoch: int
    best_weights: Any
    def __init__(
        self,
        monitor: str = "val_loss",
        min_delta: float = 0,
        patience: int = 0,
        verbose: int = 0,
        mode: Literal["auto", "min", "max"] = "auto",
        baseline: float | None = None,
        restore_best_weights: bool = False,
        start_from_epoch: int = 0,
    ) -> None: ...
