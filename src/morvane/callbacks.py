"""Training callbacks for ``Model.evolve`` and ``Model.func_evolve``.

A callback is any object with some of Keras's hooks: ``set_model(model)``,
``on_train_begin(logs)``, ``on_epoch_begin(epoch, logs)``,
``on_epoch_end(epoch, logs)`` and ``on_train_end(logs)``. ``logs`` holds the
epoch's history values under the history's keys ("loss", metric names,
"val_..." and "size"); ``on_epoch_begin`` gets an empty dict and
``on_train_end`` the last epoch's values. While ``on_epoch_end`` runs, the
model holds the best network of the epoch just finished, so ``predict``,
``evaluate``, ``save`` and copies see that network, and
``model.population`` gives the current population as Genome copies.
Setting ``model.stop_training = True`` ends the training after the current
epoch; the history then ends with it. An exception raised in a hook ends
the call with that exception and leaves the model as it was before the
call.
"""
import csv
import math
import os
import warnings

from morvane import _core

__all__ = ["Callback", "EarlyStopping", "BackupAndRestore", "ModelCheckpoint", "CSVLogger", "TerminateOnNaN",
           "LambdaCallback"]


def _maximises(mode, monitor):
    """Whether a larger value of `monitor` is better: Keras's "auto" takes
    accuracies as larger-is-better and everything else as smaller."""
    return mode == "max" or (mode == "auto" and monitor.endswith("accuracy"))


class Callback:
    """A base class with every hook doing nothing; override the ones you need."""

    def __init__(self):
        self.model = None

    def set_model(self, model):
        self.model = model

    def on_train_begin(self, logs=None):
        pass

    def on_epoch_begin(self, epoch, logs=None):
        pass

    def on_epoch_end(self, epoch, logs=None):
        pass

    def on_train_end(self, logs=None):
        pass


def _check_save_freq(save_freq):
    # bool is an int to Python, but True as a frequency is surely a mistake.
    if save_freq == "epoch" or (isinstance(save_freq, int) and not isinstance(save_freq, bool) and save_freq >= 1):
        return
    raise ValueError(f'save_freq must be "epoch" or an int of at least 1 (got {save_freq!r}).')


def _due(save_freq, epoch):
    return save_freq == "epoch" or (epoch + 1) % save_freq == 0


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
        self._maximise = _maximises(mode, monitor)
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


class BackupAndRestore(Callback):
    """Backs up the whole run so that a crashed or killed run can carry on.

    At the end of every epoch (or of every ``save_freq`` epochs when it is
    an int) the state of the run goes to a file in ``backup_dir``: the
    population and its scores (with the optimizer Beta, its search: the
    strategy, its layout and counters), the best network so far, the epoch,
    the history so far, the run's random state, and what identifies the
    call.
    The file is replaced atomically, as ``save`` writes '.mrv' files, so a
    crash at any moment leaves the previous backup whole.

    When the same call (same model shape and compile settings, same
    optimizer and options, ``pop_size``, batch size, data size and
    validation) is made again with
    a backup present, it carries on with the epoch after the last one
    saved, and returns the history of every epoch. Seeded with
    ``set_random_seed``, the resumed run ends exactly as the uninterrupted
    run would have. A backup that does not match the call, or that is
    damaged, is refused with a ValueError and nothing is changed: delete the
    folder to start afresh. The state of other callbacks (an EarlyStopping's
    patience, say) is not part of the backup.

    When the run ends normally the backup is deleted, unless
    ``delete_checkpoint=False``; when it ends by an exception or Ctrl-C it
    stays. Unlike Keras, an int ``save_freq`` counts epochs, not batches.
    """

    FILE_NAME = "run.mrvbackup"

    def __init__(self, backup_dir, save_freq="epoch", delete_checkpoint=True):
        super().__init__()
        if not backup_dir:
            raise ValueError("Empty `backup_dir` argument passed")
        _check_save_freq(save_freq)
        self.backup_dir = os.fspath(backup_dir)
        self.save_freq = save_freq
        self.delete_checkpoint = delete_checkpoint
        self._path = os.path.join(self.backup_dir, self.FILE_NAME)

    def _read_backup(self):
        # Read before on_train_begin, so that a refused backup leaves every
        # callback untouched.
        try:
            with open(self._path, "rb") as file:
                return file.read()
        except FileNotFoundError:
            return None

    def on_train_begin(self, logs=None):
        os.makedirs(self.backup_dir, exist_ok=True)

    def on_epoch_end(self, epoch, logs=None):
        if _due(self.save_freq, epoch):
            _core.write_file_atomically(self._path, self.model._run_state())

    def on_train_end(self, logs=None):
        if not self.delete_checkpoint:
            return
        try:
            os.remove(self._path)
        except FileNotFoundError:
            pass
        # The folder goes too when nothing else is in it.
        try:
            os.rmdir(self.backup_dir)
        except OSError:
            pass


class ModelCheckpoint(Callback):
    """Saves the model's best network as a '.mrv' file, as Keras's
    ModelCheckpoint saves a model.

    ``filepath`` may hold ``{epoch:02d}`` (counted from 1) and any history
    key, such as ``{val_loss:.4f}``. With ``save_best_only`` the file is
    written only when ``monitor`` improved on the best value so far
    (``mode``: "min", "max", or "auto", which maximises accuracies and
    minimises everything else; ``initial_value_threshold`` is a value to
    beat first). ``verbose=1`` prints what it does. Unlike Keras, an int
    ``save_freq`` counts epochs, not batches.
    """

    def __init__(self, filepath, monitor="val_loss", verbose=0, save_best_only=False, mode="auto",
                 save_freq="epoch", initial_value_threshold=None):
        super().__init__()
        if mode not in ("auto", "min", "max"):
            warnings.warn(f"ModelCheckpoint mode '{mode}' is unknown, fallback to auto mode.", stacklevel=2)
            mode = "auto"
        _check_save_freq(save_freq)
        self.filepath = os.fspath(filepath)
        self.monitor = monitor
        self.verbose = verbose
        self.save_best_only = save_best_only
        self.mode = mode
        self.save_freq = save_freq
        self.best = initial_value_threshold
        self._maximise = _maximises(mode, monitor)

    def _is_improvement(self, value):
        if self.best is None:
            return True
        return value > self.best if self._maximise else value < self.best

    def _should_save(self, epoch, logs, filepath):
        if not self.save_best_only:
            if self.verbose > 0:
                print(f"\nEpoch {epoch + 1}: saving model to {filepath}")
            return True
        current = logs.get(self.monitor)
        if current is None:
            warnings.warn(f"Can save best model only with {self.monitor} available.", stacklevel=3)
            return True
        best_text = "None" if self.best is None else f"{self.best:.5f}"
        if self._is_improvement(current):
            if self.verbose > 0:
                print(f"\nEpoch {epoch + 1}: {self.monitor} improved from {best_text} to {current:.5f}, "
                      f"saving model to {filepath}")
            self.best = current
            return True
        if self.verbose > 0:
            print(f"\nEpoch {epoch + 1}: {self.monitor} did not improve from {best_text}")
        return False

    def on_epoch_end(self, epoch, logs=None):
        if not _due(self.save_freq, epoch):
            return
        logs = logs or {}
        try:
            filepath = self.filepath.format(epoch=epoch + 1, **logs)
        except KeyError as error:
            raise KeyError(f'Failed to format this callback filepath: "{self.filepath}". Reason: {error}') from None
        if not self._should_save(epoch, logs, filepath):
            return
        folder = os.path.dirname(filepath)
        if folder:
            os.makedirs(folder, exist_ok=True)
        if os.path.isdir(filepath):
            raise IsADirectoryError("Please specify a non-directory filepath for ModelCheckpoint. Filepath used is "
                                    f"an existing directory: {filepath}")
        self.model.save(filepath)
        if self.verbose > 0:
            print(f"\nEpoch {epoch + 1}: finished saving model to {filepath}")


class CSVLogger(Callback):
    """Writes one row per epoch to a CSV file: the epoch (counted from 0),
    then the history's values in the order of their sorted keys, as Keras's
    CSVLogger does. ``append=True`` adds to an existing file (its header is
    kept), which suits a run resumed from a backup."""

    def __init__(self, filename, separator=",", append=False):
        super().__init__()
        self.sep = separator
        self.filename = os.fspath(filename)
        self.append = append
        self.keys = None
        self._file = None
        self._writer = None
        self._append_header = True

    def on_train_begin(self, logs=None):
        mode = "w"
        if self.append:
            if os.path.exists(self.filename):
                with open(self.filename, encoding="utf-8") as existing:
                    self._append_header = not existing.readline()
            mode = "a"
        if self._file is not None and not self._file.closed:
            self._file.close()
        self._file = open(self.filename, mode, newline="", encoding="utf-8")
        self._writer = None
        self.keys = None

    def on_epoch_end(self, epoch, logs=None):
        logs = logs or {}
        if self.keys is None:
            self.keys = sorted(logs)
            # A first row without validation values still makes room for
            # them, as Keras's logger does.
            if self.keys and not any(key.startswith("val_") for key in self.keys):
                self.keys.extend([f"val_{key}" for key in self.keys])
        if self._writer is None:
            class Dialect(csv.excel):
                delimiter = self.sep

            self._writer = csv.DictWriter(self._file, fieldnames=["epoch"] + self.keys, dialect=Dialect)
            if self._append_header:
                self._writer.writeheader()
        row = {"epoch": epoch}
        row.update((key, logs.get(key, "NA")) for key in self.keys)
        self._writer.writerow(row)
        self._file.flush()

    def on_train_end(self, logs=None):
        if self._file is not None and not self._file.closed:
            self._file.close()
        self._writer = None


class TerminateOnNaN(Callback):
    """Stops training at the end of an epoch whose loss is NaN or infinite."""

    def on_epoch_end(self, epoch, logs=None):
        loss = (logs or {}).get("loss")
        if loss is not None and (math.isnan(loss) or math.isinf(loss)):
            print(f"Epoch {epoch}: Invalid loss, terminating training")
            self.model.stop_training = True


class LambdaCallback(Callback):
    """A callback made of plain functions, as Keras's LambdaCallback:
    ``on_epoch_begin(epoch, logs)``, ``on_epoch_end(epoch, logs)``,
    ``on_train_begin(logs)`` and ``on_train_end(logs)``; further keyword
    arguments become attributes."""

    def __init__(self, on_epoch_begin=None, on_epoch_end=None, on_train_begin=None, on_train_end=None, **kwargs):
        super().__init__()
        self.__dict__.update(kwargs)
        for name, function in (("on_epoch_begin", on_epoch_begin), ("on_epoch_end", on_epoch_end),
                               ("on_train_begin", on_train_begin), ("on_train_end", on_train_end)):
            if function is not None:
                setattr(self, name, function)
