"""Training callbacks for ``Model.evolve`` and ``Model.func_evolve``.

A callback is any object with some of Keras's hooks: ``set_model(model)``,
``on_train_begin(logs)``, ``on_epoch_end(epoch, logs)`` and
``on_train_end(logs)``. ``logs`` holds the epoch's history values under the
history's keys ("loss", metric names, "val_..." and "size"). While a hook
runs, the model holds the best network of the epoch just finished, so
``predict``, ``evaluate``, ``save`` and copies see that network. Setting
``model.stop_training = True`` ends the training after the current epoch;
the history then ends with it. An exception raised in a hook ends the call
with that exception and leaves the model as it was before the call.
"""
import warnings

__all__ = ["Callback", "EarlyStopping"]


class Callback:
    """A base class with every hook doing nothing; override the ones you need."""

    def __init__(self):
        self.model = None

    def set_model(self, model):
        self.model = model

    def on_train_begin(self, logs=None):
        pass

    def on_epoch_end(self, epoch, logs=None):
        pass

    def on_train_end(self, logs=None):
        pass


def _snapshot(model):
    # The pickled state holds the network bit for bit with the compile
    # settings; putting it back is exactly what unpickling does.
    return model.__reduce__()[2]


class EarlyStopping(Callback):
    """Stops training when a monitored value has stopped improving.

    Arguments as Keras's EarlyStopping: ``monitor`` (a history key such as
    "val_loss", "loss" or "val_accuracy"), ``min_delta`` (smaller changes do
    not count as improvements), ``patience`` (epochs without improvement
    before stopping), ``verbose`` (1 prints when it stops and restores),
    ``mode`` ("auto", "min" or "max"; "auto" maximises accuracy and minimises
    everything else), ``baseline`` (a value to beat), ``restore_best_weights``
    (at the end, the model gets the network of the best epoch) and
    ``start_from_epoch`` (epochs to wait before watching).
    """

    def __init__(self, monitor="val_loss", min_delta=0, patience=0, verbose=0, mode="auto", baseline=None,
                 restore_best_weights=False, start_from_epoch=0):
        super().__init__()
        if mode not in ("auto", "min", "max"):
            raise ValueError(f'mode must be "auto", "min" or "max" (got {mode!r}).')
        self.monitor = monitor
        self.min_delta = abs(min_delta)
        self.patience = patience
        self.verbose = verbose
        self.mode = mode
        self.baseline = baseline
        self.restore_best_weights = restore_best_weights
        self.start_from_epoch = start_from_epoch
        self._maximise = mode == "max" or (mode == "auto" and monitor.endswith("accuracy"))
        self.on_train_begin()

    def _is_improvement(self, value, reference):
        if reference is None:
            return True
        if self._maximise:
            return value - self.min_delta > reference
        return value + self.min_delta < reference

    def on_train_begin(self, logs=None):
        self.wait = 0
        self.stopped_epoch = 0
        self.best = None
        self.best_epoch = 0
        self.best_weights = None

    def on_epoch_end(self, epoch, logs=None):
        value = (logs or {}).get(self.monitor)
        if value is None:
            warnings.warn(f"Early stopping conditioned on {self.monitor!r}, which is not available. "
                          f"Available values are: {', '.join(logs or {})}", stacklevel=2)
            return
        if epoch < self.start_from_epoch:
            return
        if self.restore_best_weights and self.best_weights is None:
            self.best_weights = _snapshot(self.model)
            self.best_epoch = epoch
        self.wait += 1
        if self._is_improvement(value, self.best):
            self.best = value
            self.best_epoch = epoch
            if self.restore_best_weights:
                self.best_weights = _snapshot(self.model)
            if self.baseline is None or self._is_improvement(value, self.baseline):
                self.wait = 0
            return
        if self.wait >= self.patience and epoch > 0:
            self.stopped_epoch = epoch
            self.model.stop_training = True

    def on_train_end(self, logs=None):
        if self.stopped_epoch > 0 and self.verbose > 0:
            print(f"Epoch {self.stopped_epoch + 1}: early stopping")
        if self.restore_best_weights and self.best_weights is not None:
            if self.verbose > 0:
                print(f"Restoring model weights from the end of the best epoch: {self.best_epoch + 1}.")
            self.model.__setstate__(self.best_weights)
