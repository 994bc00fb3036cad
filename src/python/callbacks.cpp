// Calling the user's training callbacks.
#include "python/callbacks.hpp"

#include <string>

#include "python/array_bridge.hpp"
#include "python/boundary.hpp"
#include "training/losses.hpp"

namespace morvane {

bool TrainingCallbacks::parse(PyObject* callbacks) {
    if (callbacks == nullptr || callbacks == Py_None) return true;
    if (PyUnicode_Check(callbacks) || PyBytes_Check(callbacks)) {
        PyErr_SetString(PyExc_TypeError, "callbacks must be None or a list of callback objects.");
        return false;
    }
    list_ = PyRef::steal(PySequence_List(callbacks));
    if (!list_ && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "callbacks must be None or a list of callback objects.");
    }
    return static_cast<bool>(list_);
}

// Calls `hook` of every callback that has one, with `arguments` (a tuple);
// a hook set to None counts as absent.
bool TrainingCallbacks::callEach(const char* hook, PyObject* arguments) {
    // The list is private to this call, but a callback may drop the model.
    PyRef keepModel = PyRef::borrow(reinterpret_cast<PyObject*>(model_));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list_.get()); ++i) {
        PyObject* callback = PyList_GET_ITEM(list_.get(), i);
        PyRef method = PyRef::steal(PyObject_GetAttrString(callback, hook));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        if (method.get() == Py_None) continue;
        PyRef result = PyRef::steal(PyObject_Call(method.get(), arguments, nullptr));
        if (!result) return false;
    }
    return true;
}

bool TrainingCallbacks::begin(Model* model) {
    model_ = model;
    model_->stop_training = false;
    original_ = model_->network;
    PyRef withModel = PyRef::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(model_)));
    PyRef withoutLogs = PyRef::steal(PyTuple_Pack(1, Py_None));
    return withModel && withoutLogs && callEach("set_model", withModel.get()) &&
           callEach("on_train_begin", withoutLogs.get());
}

namespace {

// The backup's bytes of the first callback that holds one, with that
// callback; an empty `bytes` when none does.
bool readBackup(PyObject* list, PyRef& bytes, PyRef& holder) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject* callback = PyList_GET_ITEM(list, i);
        PyRef method = PyRef::steal(PyObject_GetAttrString(callback, "_read_backup"));
        if (!method) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        holder = PyRef::borrow(callback);
        PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
        if (!result) return false;
        if (result.get() == Py_None) continue;
        if (!PyBytes_Check(result.get())) {
            PyErr_Format(PyExc_TypeError, "_read_backup() must return bytes or None, not %.200s.",
                         Py_TYPE(result.get())->tp_name);
            return false;
        }
        bytes = std::move(result);
        return true;
    }
    return true;
}

void refuseBackup(PyObject* holder, const std::string& reason) {
    PyRef folder = PyRef::steal(PyObject_GetAttrString(holder, "backup_dir"));
    PyRef text = folder ? PyRef::steal(PyObject_Str(folder.get())) : PyRef();
    if (!text) {
        PyErr_Clear();
        text = PyRef::steal(PyUnicode_FromString("?"));
        if (!text) return;
    }
    PyErr_Format(PyExc_ValueError,
                 "The backup in '%U' cannot resume this call: %s. Delete the folder '%U' to start the run afresh, "
                 "or make the same call as the run that wrote it.",
                 text.get(), reason.c_str(), text.get());
}

// Clears the model's view of the run however the hooks end.
class LiveRun {
public:
    LiveRun(Model* model, const RunSnapshot* run) : model_(model) { model_->live_run = run; }
    ~LiveRun() { model_->live_run = nullptr; }
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

private:
    Model* model_;
};

}  // namespace

bool TrainingCallbacks::resumeState(const Model* model, const RunIdentity& identity, std::optional<RunState>& state,
                                    const std::function<void(const RunState&)>& checkOptimizer) {
    if (empty()) return true;
    PyRef bytes;
    PyRef holder;
    if (!readBackup(list_.get(), bytes, holder)) return false;
    if (!bytes) return true;
    std::string fault;
    try {
        state = decodeRunState(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        fault = resumeFault(*state, identity, model->inputs, model->outputs, model->recurrent);
        if (fault.empty() && checkOptimizer) checkOptimizer(*state);
    } catch (const RunStateError& error) {
        fault = error.what();
    }
    if (fault.empty()) return true;
    state.reset();
    refuseBackup(holder.get(), fault);
    return false;
}

bool TrainingCallbacks::epochBegin(int epoch) {
    PyRef logs = PyRef::steal(PyDict_New());
    if (!logs) return false;
    PyRef arguments = PyRef::steal(Py_BuildValue("(iO)", epoch, logs.get()));
    return arguments && callEach("on_epoch_begin", arguments.get());
}

TrainingCallbacks::Step TrainingCallbacks::epochEnd(int epoch, PyObject* logs, const Network& best,
                                                    const RunSnapshot* run) {
    if (logs == nullptr) return Step::Failed;
    if (!keepsShape(model_->network, shapeOf(best), "while it evolved; the trained network was discarded.")) {
        return Step::Failed;
    }
    if (!guardedRun([&] { model_->network = best; })) return Step::Failed;
    model_->size = model_->network.size;
    PyRef arguments = PyRef::steal(Py_BuildValue("(iO)", epoch, logs));
    if (!arguments) return Step::Failed;
    const LiveRun live(model_, run);
    if (!callEach("on_epoch_end", arguments.get())) return Step::Failed;
    return model_->stop_training ? Step::Stop : Step::Continue;
}

bool TrainingCallbacks::end(PyObject* logs) {
    PyRef arguments = PyRef::steal(PyTuple_Pack(1, logs != nullptr ? logs : Py_None));
    if (!arguments || !callEach("on_train_end", arguments.get())) return false;
    original_.reset();
    return true;
}

void TrainingCallbacks::restore() {
    // A model that a callback re-initialised to another shape keeps what
    // the callback gave it: the old network would no longer fit its record.
    if (!original_ || model_->inputs != original_->inputs || model_->outputs != original_->outputs ||
        model_->recurrent != original_->recurrent) {
        return;
    }
    model_->network = std::move(*original_);
    model_->size = model_->network.size;
    original_.reset();
}

RunIdentity modelIdentity(const char* call, const Model* model, int popSize) {
    auto names = [](const std::vector<int>& ids) {
        std::string text;
        for (int id : ids) {
            if (!text.empty()) text += ',';
            text += lossNames[static_cast<std::size_t>(id)];
        }
        return text.empty() ? std::string("none") : text;
    };
    const char* optimizer = model->optimizer != nullptr ? Py_TYPE(model->optimizer)->tp_name : "none";
    return {
        {"call", call},
        {"inputs", std::to_string(model->inputs)},
        {"outputs", std::to_string(model->outputs)},
        {"recurrent", model->recurrent ? "True" : "False"},
        {"output_activation", std::to_string(model->network.outputActivation)},
        {"optimizer", optimizer},
        {"loss and metrics", names(model->loss_metric_ids)},
        {"monitors", model->monitor_ids.empty() ? "none" : monitorName},
        {"pop_size", std::to_string(popSize)},
    };
}

PyObject* Model_get_population(PyObject* self, void*) {
    const RunSnapshot* run = reinterpret_cast<Model*>(self)->live_run;
    if (run == nullptr) {
        PyErr_SetString(PyExc_AttributeError,
                        "The population can be read only while a callback's on_epoch_end runs during evolve or "
                        "func_evolve.");
        return nullptr;
    }
    const std::vector<Network>& population = run->population();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(population.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < population.size(); ++i) {
        PyObject* genome = NetworkToGenome(population[i]);
        if (genome == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), genome);
    }
    return list.release();
}

PyObject* Model_run_state(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* {
        const RunSnapshot* run = reinterpret_cast<Model*>(self)->live_run;
        if (run == nullptr) {
            PyErr_SetString(PyExc_RuntimeError,
                            "The run's state can be read only while a callback's on_epoch_end runs during evolve "
                            "or func_evolve.");
            return nullptr;
        }
        const std::string bytes = run->encoded();
        return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    });
}

}  // namespace morvane
