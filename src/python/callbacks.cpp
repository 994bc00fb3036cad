// Calling the user's training callbacks.
#include "python/callbacks.hpp"

#include "python/array_bridge.hpp"
#include "python/boundary.hpp"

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

TrainingCallbacks::Step TrainingCallbacks::epochEnd(int epoch, PyObject* logs, const Network& best) {
    if (logs == nullptr) return Step::Failed;
    if (!keepsShape(model_->network, shapeOf(best), "while it evolved; the trained network was discarded.")) {
        return Step::Failed;
    }
    if (!guardedRun([&] { model_->network = best; })) return Step::Failed;
    model_->size = model_->network.size;
    PyRef arguments = PyRef::steal(Py_BuildValue("(iO)", epoch, logs));
    if (!arguments || !callEach("on_epoch_end", arguments.get())) return Step::Failed;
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

}  // namespace morvane
