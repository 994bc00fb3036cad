"""morvane.sklearn on real data and in scikit-learn's tools: pipelines,
cross-validation, a grid search in worker processes, string labels,
sample weights, multi-output regression, repeatable fits through
random_state, n_jobs, early stopping, copies, and the message without
scikit-learn."""
import copy
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("sklearn")
from sklearn.base import clone  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_diabetes, load_iris, load_wine  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import morvane  # noqa: E402
from morvane.sklearn import MorvaneClassifier, MorvaneRegressor  # noqa: E402

SMALL = dict(pop_size=20, epochs=25)


def blobs(n=90, classes=3, seed=0):
    rng = np.random.default_rng(seed)
    ids = np.arange(n) % classes
    centres = rng.normal(0.0, 3.0, (classes, 2))
    return centres[ids] + rng.normal(0.0, 0.5, (n, 2)), ids


# ---------------------------------------------------------------------------
# Real data through a pipeline: scores well above chance, generous bounds


@pytest.mark.parametrize("load, chance", [(load_iris, 1 / 3), (load_wine, 0.40), (load_breast_cancer, 0.63)])
def test_classifier_cross_validated_on_real_data(load, chance):
    X, y = load(return_X_y=True)
    pipeline = make_pipeline(StandardScaler(), MorvaneClassifier(pop_size=30, epochs=40, random_state=0))
    scores = cross_val_score(pipeline, X, y, cv=3)
    assert scores.mean() > chance + 0.2


def test_regressor_cross_validated_on_diabetes():
    X, y = load_diabetes(return_X_y=True)
    pipeline = make_pipeline(StandardScaler(), MorvaneRegressor(pop_size=30, epochs=40, random_state=0))
    assert cross_val_score(pipeline, X, y, cv=3, scoring="r2").mean() > 0.2


def test_grid_search_in_two_worker_processes():
    X, y = load_iris(return_X_y=True)
    pipeline = make_pipeline(StandardScaler(), MorvaneClassifier(pop_size=20, epochs=20, random_state=0))
    search = GridSearchCV(pipeline, {"morvaneclassifier__size": [-1, 8]}, cv=2, n_jobs=2)
    search.fit(X, y)
    assert search.best_score_ > 0.6
    assert search.predict(X[:5]).shape == (5,)


# ---------------------------------------------------------------------------
# The classifier's labels, probabilities and scores


@pytest.mark.parametrize("classes, loss", [(2, None), (3, None), (3, "categorical_crossentropy"),
                                           (2, "sparse_categorical_crossentropy")])
def test_classifier_with_string_labels(classes, loss):
    X, ids = blobs(classes=classes)
    names = np.array(["cat", "dog", "eel"])[:classes]
    clf = MorvaneClassifier(loss=loss, random_state=1, **SMALL).fit(X, names[ids])
    assert list(clf.classes_) == list(names)
    proba = clf.predict_proba(X)
    assert proba.shape == (len(X), classes)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    decision = clf.decision_function(X)
    assert decision.shape == ((len(X),) if classes == 2 and loss is None else (len(X), classes))
    predicted = clf.predict(X)
    assert set(predicted) <= set(names)
    if decision.ndim == 1:
        assert list(predicted) == list(clf.classes_[(decision > 0).astype(int)])
    else:
        assert list(predicted) == list(clf.classes_[decision.argmax(axis=1)])
    assert clf.score(X, names[ids]) > 0.6
    expected = {None: ["binary_crossentropy", "sparse_categorical_crossentropy"][classes > 2]}.get(loss, loss)
    assert clf.model_.outputs == (1 if expected == "binary_crossentropy" else classes)


@pytest.mark.parametrize("arguments, message", [
    (dict(loss="mse"), "loss must be"),
    (dict(loss="binary_crossentropy"), "takes two classes"),
    (dict(validation_fraction=1.0), "validation_fraction"),
    (dict(patience=-1), "patience"),
    (dict(pop_size=0), "pop_size"),
    (dict(n_jobs=0), "n_jobs"),
])
def test_bad_arguments_are_refused_at_fit(arguments, message):
    X, ids = blobs()
    clf = MorvaneClassifier(**arguments)  # stored as given, checked in fit
    with pytest.raises(ValueError, match=message):
        clf.fit(X, ids)


@pytest.mark.parametrize("validation_fraction", [None, 0.2])
def test_sample_weights_silence_a_mislabelled_copy(validation_fraction):
    X, ids = blobs(n=120)
    doubled_X = np.vstack([X, X])
    doubled_ids = np.concatenate([ids, (ids + 1) % 3])
    weights = np.concatenate([np.ones(len(ids)), np.zeros(len(ids))])
    clf = MorvaneClassifier(validation_fraction=validation_fraction, random_state=0, pop_size=30, epochs=40)
    clf.fit(doubled_X, doubled_ids, sample_weight=weights)
    assert clf.score(X, ids) > 0.8
    with pytest.raises(ValueError, match="Negative"):
        clf.fit(doubled_X, doubled_ids, sample_weight=-weights)


# ---------------------------------------------------------------------------
# Regression with several outputs, and targets in their own units


def test_multi_output_regression_in_the_targets_units():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (120, 3))
    Y = np.column_stack([300 + 50 * X[:, 0], -2 * X[:, 1] + X[:, 2]])
    reg = MorvaneRegressor(pop_size=30, epochs=40, random_state=0).fit(X, Y)
    assert reg.predict(X).shape == (120, 2)
    assert reg.model_.outputs == 2
    assert reg.score(X, Y) > 0.5
    assert MorvaneRegressor(random_state=0, **SMALL).fit(X, Y[:, 0]).predict(X).shape == (120,)


# ---------------------------------------------------------------------------
# random_state, n_jobs and early stopping


def fitted_fingerprint(estimator, X, y):
    estimator.fit(X, y)
    return repr(estimator.model_.get_connections()), estimator.history_


def test_random_state_repeats_a_fit_at_any_thread_count_and_leaves_the_process_streams(threads_restored):
    X, ids = blobs()
    morvane.set_random_seed(4)
    expected_next_model = repr(morvane.Model(2, 1, size=5).get_connections())
    morvane.set_random_seed(4)
    first = fitted_fingerprint(MorvaneClassifier(random_state=3, n_jobs=1, validation_fraction=0.2, **SMALL), X, ids)
    assert repr(morvane.Model(2, 1, size=5).get_connections()) == expected_next_model
    again = fitted_fingerprint(MorvaneClassifier(random_state=3, n_jobs=2, validation_fraction=0.2, **SMALL), X, ids)
    assert again == first
    rng_state = fitted_fingerprint(
        MorvaneClassifier(random_state=np.random.RandomState(3), validation_fraction=0.2, **SMALL), X, ids)
    assert rng_state == first  # a RandomState draws as its seed does
    assert fitted_fingerprint(MorvaneClassifier(random_state=5, **SMALL), X, ids) != first


class RecordedModel:
    """A morvane.Model that notes, for each evolve, its arguments and the
    thread count while it runs."""
    calls = []

    def __init__(self, *args, **kwargs):
        self._model = ORIGINAL_MODEL(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._model, name)

    def evolve(self, *args, **kwargs):
        RecordedModel.calls.append((morvane.get_num_threads(), kwargs))
        return self._model.evolve(*args, **kwargs)


ORIGINAL_MODEL = morvane.Model


@pytest.fixture
def recorded(monkeypatch):
    RecordedModel.calls = []
    monkeypatch.setattr(morvane, "Model", RecordedModel)
    return RecordedModel.calls


@pytest.mark.parametrize("n_jobs, during", [(1, 1), (2, 2), (-1, len(os.sched_getaffinity(0))), (None, 3)])
def test_n_jobs_holds_for_the_fit_only(threads_restored, recorded, n_jobs, during):
    morvane.set_num_threads(3)
    X, ids = blobs()
    MorvaneClassifier(n_jobs=n_jobs, pop_size=10, epochs=2).fit(X, ids)
    assert recorded[0][0] == during
    assert morvane.get_num_threads() == 3


def test_n_jobs_is_restored_when_evolve_fails(threads_restored, recorded, monkeypatch):
    def interrupted(self, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(RecordedModel, "evolve", interrupted)
    morvane.set_num_threads(3)
    with pytest.raises(KeyboardInterrupt):
        MorvaneClassifier(n_jobs=1, **SMALL).fit(*blobs())
    assert morvane.get_num_threads() == 3


def test_early_stopping_keeps_the_best_epochs_network(recorded):
    X, ids = blobs(n=150)
    clf = MorvaneClassifier(validation_fraction=0.25, patience=0, pop_size=10, epochs=300, random_state=0)
    clf.fit(X, ids)
    assert list(clf.history_) == ["loss", "val_loss"]
    assert clf.n_iter_ == len(clf.history_["loss"]) < 300
    x_val, y_val = recorded[0][1]["validation_data"]
    assert len(x_val) == len(y_val) == 38
    assert clf.model_.evaluate(x_val, y_val)[0] == min(clf.history_["val_loss"])


# ---------------------------------------------------------------------------
# Copies


@pytest.mark.parametrize("make", [MorvaneRegressor, MorvaneClassifier])
def test_pickle_deepcopy_and_clone(make):
    X, ids = blobs()
    unfitted = make(random_state=2, **SMALL)
    for copied in (pickle.loads(pickle.dumps(unfitted)), copy.deepcopy(unfitted), clone(unfitted)):
        assert copied.get_params() == unfitted.get_params()
    fitted = make(random_state=2, **SMALL).fit(X, ids)
    expected = fitted.predict(X)
    for copied in (pickle.loads(pickle.dumps(fitted)), copy.deepcopy(fitted)):
        np.testing.assert_array_equal(copied.predict(X), expected)
        assert copied.model_ is not fitted.model_
    refit = clone(fitted)
    assert not hasattr(refit, "model_")
    np.testing.assert_array_equal(refit.fit(X, ids).predict(X), expected)


def test_importing_without_scikit_learn_says_what_to_install():
    code = ("import sys; sys.modules['sklearn'] = None\n"
            "try:\n    import morvane.sklearn\nexcept ImportError as error:\n    print(error)\n")
    printed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert 'pip install "morvane[sklearn]"' in printed
