// The user's training callbacks, objects with Keras's hooks: set_model,
// on_train_begin(logs), on_epoch_begin(epoch, logs), on_epoch_end(epoch,
// logs) and on_train_end(logs), each optional.  A callback that keeps a
// backup of the run also has _read_backup() (the backup's bytes, or None)
// and backup_dir; during on_epoch_end it reads the run's state from the
// model (model._run_state()), as any callback may read model.population.  While a callback runs the model holds the best network of
// the epoch just finished, so predict, evaluate, save or a copy see it.  A
// callback stops the training by setting model.stop_training; an exception
// in a callback ends the call with it and leaves the model as it was.
#pragma once

#include <Python.h>

#include <functional>
#include <optional>

#include "genome/network.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "training/run_state.hpp"

namespace morvane {

class TrainingCallbacks {
public:
    enum class Step { Continue, Stop, Failed };

    TrainingCallbacks() = default;
    // A call that ends any other way than by a successful end(), a C++
    // exception included, leaves the model's network as before the call.
    ~TrainingCallbacks() { restore(); }
    TrainingCallbacks(const TrainingCallbacks&) = delete;
    TrainingCallbacks& operator=(const TrainingCallbacks&) = delete;

    // `callbacks` is None or an iterable of callback objects; false with a
    // TypeError otherwise.
    bool parse(PyObject* callbacks);

    // Nothing to call: the loops then skip every step below.
    bool empty() const { return !list_ || PyList_GET_SIZE(list_.get()) == 0; }

    // Resets stop_training, hands the model to each callback and calls
    // on_train_begin.  Keeps a copy of the model's network to put back
    // when the call fails.
    bool begin(Model* model);

    // The state to carry on from, when a callback holds a backup: decoded
    // and checked against `identity` and the model.  Stays empty when no
    // callback holds one.  False with a ValueError that says why a backup
    // cannot resume this call; nothing is changed then.  Called before
    // begin(), so that a refused backup leaves every callback untouched.
    // `checkOptimizer`, when given, checks the optimizer's own state last
    // and throws RunStateError saying why it cannot carry on.
    bool resumeState(const Model* model, const RunIdentity& identity, std::optional<RunState>& state,
                     const std::function<void(const RunState&)>& checkOptimizer = {});

    // Every callback's on_epoch_begin(epoch, {}).
    bool epochBegin(int epoch);

    // The model takes `best`, then every callback's on_epoch_end runs, with
    // `run` readable through the model meanwhile.  A model re-initialised
    // meanwhile to other counts or kind keeps its new network: Failed, with
    // a RuntimeError.
    Step epochEnd(int epoch, PyObject* logs, const Network& best, const RunSnapshot* run = nullptr);

    // The model holds its final network; on_train_end may replace it.  On
    // success the model keeps what it then holds.
    bool end(PyObject* logs);

private:
    void restore();
    bool callEach(const char* hook, PyObject* arguments);

    PyRef list_;
    Model* model_ = nullptr;
    std::optional<Network> original_;
};

// The facts of a call that every resumed run must share with the one that
// wrote its backup: which call, the model's counts, kind and compile
// settings, and the population size.
RunIdentity modelIdentity(const char* call, const Model* model, int popSize);

}  // namespace morvane
