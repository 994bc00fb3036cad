// Pickling and copying of Model, Genome and Alpha.
//
// Each type reduces to (copyreg.__newobj__, (type(self),), state): loading
// calls the type's __new__ (no initialiser, so no random draws and no
// wiring) and then __setstate__(state).  A pickle therefore names only
// copyreg and the public type, never a module-internal function.
//
// state = (version, fields), fields a dict keyed by str.  The network
// travels as its '.mrv' bytes plus the recurrent state as bytes of its own,
// so it comes back bit for bit.  A reader takes the keys it knows; every key
// but "network" has a default, so a field added later only needs an entry
// in the writer and a default in the reader.  STATE_VERSION goes up only
// when the meaning of an existing key changes; a state from a higher
// version is refused.  Everything is checked before the object is touched:
// a foreign or corrupt state raises and leaves the object as it was.
#include "python/pickling.hpp"

#include <climits>
#include <cmath>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "genome/activation.hpp"
#include "genome/model_file.hpp"
#include "python/boundary.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "training/losses.hpp"

namespace morvane {

namespace {

constexpr long STATE_VERSION = 1;

// --- writing ---------------------------------------------------------------

PyRef bytesOf(const std::string& data) {
    return PyRef::steal(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

bool putItem(PyObject* fields, const char* key, PyRef value) {
    return value && PyDict_SetItemString(fields, key, value.get()) == 0;
}

// A feed-forward network's backward connections (kept from when it was
// recurrent) travel beside its '.mrv' bytes, so that a copy holds the whole
// network; the key is absent when there are none.
bool putNetwork(PyObject* fields, const Network& network) {
    const std::string backward = toBackwardBytes(network);
    return putItem(fields, "network", bytesOf(toMrvBytes(network))) &&
           putItem(fields, "state", bytesOf(toStateBytes(network))) &&
           (backward.empty() || putItem(fields, "backward", bytesOf(backward)));
}

PyRef namesList(const std::vector<const char*>& names) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyUnicode_FromString(names[i]);
        if (name == nullptr) return PyRef();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);
    }
    return list;
}

// The instance dict of a Python subclass's object; none (and no error) for
// an object without one.
PyRef instanceDict(PyObject* self) {
    PyRef dict = PyRef::steal(PyObject_GetAttrString(self, "__dict__"));
    if (!dict && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return dict;
}

// An instance of a Python subclass carries its attributes along.
bool putAttributes(PyObject* self, PyObject* fields) {
    PyRef dict = instanceDict(self);
    if (!dict) return !PyErr_Occurred();
    if (!PyDict_Check(dict.get()) || PyDict_GET_SIZE(dict.get()) == 0) return true;
    return putItem(fields, "attributes", std::move(dict));
}

// (copyreg.__newobj__, (type(self),), (STATE_VERSION, fields)).
PyObject* reduceWith(PyObject* self, PyRef fields) {
    if (!fields) return nullptr;
    PyRef copyreg = PyRef::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return nullptr;
    PyRef newObject = PyRef::steal(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newObject) return nullptr;
    return Py_BuildValue("O(O)(lO)", newObject.get(), reinterpret_cast<PyObject*>(Py_TYPE(self)), STATE_VERSION,
                         fields.get());
}

// A fixed output activation travels by name; a model without one has a
// state exactly as before the option existed.
bool putOutputActivation(PyObject* fields, const Network& network) {
    if (network.outputActivation < 0) return true;
    return putItem(fields, "output_activation", PyRef::steal(PyUnicode_FromString(activationName(network.outputActivation))));
}

PyRef modelFields(PyObject* self) {
    const auto* model = reinterpret_cast<const Model*>(self);
    PyRef fields = PyRef::steal(PyDict_New());
    if (!fields) return fields;
    std::vector<const char*> metrics;
    std::vector<const char*> monitors;
    const char* loss = "";
    for (std::size_t i = 0; i < model->loss_metric_ids.size(); ++i) {
        const char* name = lossNames[static_cast<std::size_t>(model->loss_metric_ids[i])];
        if (i == 0 && model->has_loss) {
            loss = name;
        } else {
            metrics.push_back(name);
        }
    }
    monitors.assign(model->monitor_ids.size(), monitorName);
    PyObject* optimizer = model->optimizer != nullptr ? model->optimizer : Py_None;
    if (!putNetwork(fields.get(), model->network) ||
        !putItem(fields.get(), "compiled", PyRef::borrow(model->compiled ? Py_True : Py_False)) ||
        !putItem(fields.get(), "loss", PyRef::steal(PyUnicode_FromString(loss))) ||
        !putItem(fields.get(), "metrics", namesList(metrics)) ||
        !putItem(fields.get(), "monitors", namesList(monitors)) ||
        !putItem(fields.get(), "optimizer", PyRef::borrow(optimizer)) ||
        !putOutputActivation(fields.get(), model->network) || !putAttributes(self, fields.get())) {
        return PyRef();
    }
    return fields;
}

PyRef genomeFields(PyObject* self) {
    const auto* genome = reinterpret_cast<const Genome*>(self);
    PyRef fields = PyRef::steal(PyDict_New());
    if (!fields) return fields;
    if (!putNetwork(fields.get(), genome->network) ||
        !putItem(fields.get(), "inputs", PyRef::steal(PyLong_FromLong(genome->inputs))) ||
        !putItem(fields.get(), "outputs", PyRef::steal(PyLong_FromLong(genome->outputs))) ||
        !putItem(fields.get(), "recurrent", PyRef::borrow(genome->recurrent ? Py_True : Py_False)) ||
        !putAttributes(self, fields.get())) {
        return PyRef();
    }
    return fields;
}

PyRef alphaFields(PyObject* self) {
    PyRef fields = PyRef::steal(PyDict_New());
    if (!fields) return fields;
    const double rate = reinterpret_cast<const AlphaObject*>(self)->mutation_rate;
    if (!putItem(fields.get(), "mutation_rate", PyRef::steal(PyFloat_FromDouble(rate))) ||
        !putAttributes(self, fields.get())) {
        return PyRef();
    }
    return fields;
}

PyRef betaFields(PyObject* self) {
    PyRef fields = PyRef::steal(PyDict_New());
    if (!fields) return fields;
    const auto* beta = reinterpret_cast<const BetaObject*>(self);
    PyRef step = beta->step_size == BETA_AUTOMATIC_STEP_SIZE ? PyRef::borrow(Py_None)
                                                             : PyRef::steal(PyFloat_FromDouble(beta->step_size));
    if (!putItem(fields.get(), "step_size", std::move(step)) ||
        !putItem(fields.get(), "population", PyRef::steal(PyLong_FromLong(beta->population))) ||
        !putItem(fields.get(), "structure", PyRef::borrow(beta->structure ? Py_True : Py_False)) ||
        !putItem(fields.get(), "weight_decay", PyRef::steal(PyFloat_FromDouble(beta->weight_decay))) ||
        !putItem(fields.get(), "biases", PyRef::borrow(beta->biases ? Py_True : Py_False)) ||
        !putAttributes(self, fields.get())) {
        return PyRef();
    }
    return fields;
}

// --- reading ---------------------------------------------------------------

// Every refusal names the type, so that a user who unpickles a foreign
// payload learns what was being rebuilt.  Names from the payload may hold
// NUL characters or broken UTF-8; the message keeps them visible.
void refuseState(PyObject* exception, PyObject* self, const std::string& reason) {
    const std::string message = std::string("Cannot restore a ") + Py_TYPE(self)->tp_name + ": " + reason;
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace"));
    if (text) PyErr_SetObject(exception, text.get());
}

// The fields of (version, fields), or null with the error set.
PyObject* stateFields(PyObject* self, PyObject* state) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2) {
        refuseState(PyExc_TypeError, self, "the state must be a tuple (version, fields).");
        return nullptr;
    }
    PyObject* version = PyTuple_GET_ITEM(state, 0);
    PyObject* fields = PyTuple_GET_ITEM(state, 1);
    if (!PyLong_CheckExact(version) || !PyDict_Check(fields)) {
        refuseState(PyExc_TypeError, self, "the state must be a tuple (version, fields) of an int and a dict.");
        return nullptr;
    }
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(version, &overflow);
    if (overflow != 0 || number < 1 || number > STATE_VERSION) {
        const std::string shown = overflow == 0 ? std::to_string(number) : std::string("out of range");
        refuseState(PyExc_ValueError, self,
                    "its state has the version " + shown + "; this version of morvane reads 1 to " +
                        std::to_string(STATE_VERSION) + ".");
        return nullptr;
    }
    return fields;
}

// The item `key` of the fields (borrowed), null when absent.  A present
// item of another type than `type` is refused with a TypeError: `failed`.
PyObject* fieldOf(PyObject* self, PyObject* fields, const char* key, PyTypeObject* type, bool& failed) {
    PyObject* value = PyDict_GetItemString(fields, key);
    if (value == nullptr || PyObject_TypeCheck(value, type)) return value;
    refuseState(PyExc_TypeError, self,
                std::string("'") + key + "' must be " + type->tp_name + ", not " + Py_TYPE(value)->tp_name + ".");
    failed = true;
    return nullptr;
}

// The text of a str, embedded NUL characters included.
std::optional<std::string> textOf(PyObject* text) {
    Py_ssize_t length = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &length);
    if (data == nullptr) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(length));
}

std::string_view bytesView(PyObject* bytes) {
    if (bytes == nullptr) return {};
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// The network of the fields' "network" and "state" bytes.  Bytes that no
// network could have throw ModelFileError, a ValueError in Python.
std::optional<Network> networkOf(PyObject* self, PyObject* fields) {
    bool failed = false;
    PyObject* mrv = fieldOf(self, fields, "network", &PyBytes_Type, failed);
    PyObject* state = fieldOf(self, fields, "state", &PyBytes_Type, failed);
    PyObject* backward = fieldOf(self, fields, "backward", &PyBytes_Type, failed);
    if (failed) return std::nullopt;
    if (mrv == nullptr) {
        refuseState(PyExc_ValueError, self, "its state holds no 'network'.");
        return std::nullopt;
    }
    const std::string_view network = bytesView(mrv);
    Network restored = fromMrvBytes(network.data(), network.size());
    const std::string_view backwardRecords = bytesView(backward);
    restoreBackwardBytes(restored, backwardRecords.data(), backwardRecords.size());
    const std::string_view values = bytesView(state);
    restoreStateBytes(restored, values.data(), values.size());
    return restored;
}

std::optional<int> countOf(PyObject* self, PyObject* fields, const char* key) {
    bool failed = false;
    PyObject* value = fieldOf(self, fields, key, &PyLong_Type, failed);
    if (failed) return std::nullopt;
    const long count = value == nullptr ? 0 : PyLong_AsLong(value);
    if (count == -1 && PyErr_Occurred()) PyErr_Clear();
    if (count < 0 || count > INT_MAX) {
        refuseState(PyExc_ValueError, self,
                    std::string("'") + key + "' must be a count from 0 to " + std::to_string(INT_MAX) + ".");
        return std::nullopt;
    }
    return static_cast<int>(count);
}

std::optional<bool> flagOf(PyObject* self, PyObject* fields, const char* key) {
    bool failed = false;
    PyObject* value = fieldOf(self, fields, key, &PyBool_Type, failed);
    if (failed) return std::nullopt;
    return value == Py_True;
}

// The id of every name of a list field, by `lookup` (-1 for an unknown name,
// which is refused).
template <typename Lookup>
std::optional<std::vector<int>> idsOf(PyObject* self, PyObject* fields, const char* key, Lookup lookup) {
    bool failed = false;
    PyObject* list = fieldOf(self, fields, key, &PyList_Type, failed);
    if (failed) return std::nullopt;
    std::vector<int> ids;
    for (Py_ssize_t i = 0; list != nullptr && i < PyList_GET_SIZE(list); ++i) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        if (!PyUnicode_Check(entry)) {
            refuseState(PyExc_TypeError, self, std::string("'") + key + "' must be a list of str.");
            return std::nullopt;
        }
        const std::optional<std::string> name = textOf(entry);
        if (!name) return std::nullopt;
        const int id = lookup(*name);
        if (id < 0) {
            refuseState(PyExc_ValueError, self, std::string("'") + key + "' names '" + *name + "', which is not known.");
            return std::nullopt;
        }
        ids.push_back(id);
    }
    return ids;
}

int lossIdOf(const std::string& name) {
    for (int id = 0; id < LOSS_COUNT; ++id) {
        if (name == lossNames[static_cast<std::size_t>(id)]) return id;
    }
    return -1;
}

int monitorIdOf(const std::string& name) { return name == monitorName ? 0 : -1; }

// The instance dict that the fields' "attributes" go into: none when there
// are none; refused when the object has no dict to take them.
std::optional<PyRef> attributeTarget(PyObject* self, PyObject* fields, PyObject*& attributes) {
    bool failed = false;
    attributes = fieldOf(self, fields, "attributes", &PyDict_Type, failed);
    if (failed) return std::nullopt;
    if (attributes == nullptr) return PyRef();
    PyRef dict = instanceDict(self);
    if (!dict && !PyErr_Occurred()) {
        refuseState(PyExc_TypeError, self, "its state has attributes, but the object takes none.");
    }
    if (!dict) return std::nullopt;
    return dict;
}

// Set last, once nothing else can fail.
bool setAttributes(const PyRef& target, PyObject* attributes) {
    return !target || PyDict_Update(target.get(), attributes) == 0;
}

struct ModelCompilation {
    bool compiled = false;
    bool hasLoss = false;
    std::vector<int> lossMetricIds;
    std::vector<int> monitorIds;
    PyObject* optimizer = nullptr;  // borrowed from the fields; null for None
};

std::optional<ModelCompilation> compilationOf(PyObject* self, PyObject* fields) {
    ModelCompilation compilation;
    const std::optional<bool> compiled = flagOf(self, fields, "compiled");
    if (!compiled) return std::nullopt;
    compilation.compiled = *compiled;

    bool failed = false;
    PyObject* lossName = fieldOf(self, fields, "loss", &PyUnicode_Type, failed);
    if (failed) return std::nullopt;
    const std::optional<std::string> loss = lossName == nullptr ? std::string() : textOf(lossName);
    if (!loss) return std::nullopt;
    if (!loss->empty()) {
        const int id = lossIdOf(*loss);
        if (id < 0 || id == ACCURACY) {
            refuseState(PyExc_ValueError, self, "'loss' names '" + *loss + "', which is not known.");
            return std::nullopt;
        }
        compilation.hasLoss = true;
        compilation.lossMetricIds.push_back(id);
    }
    std::optional<std::vector<int>> metrics = idsOf(self, fields, "metrics", lossIdOf);
    std::optional<std::vector<int>> monitors = metrics ? idsOf(self, fields, "monitors", monitorIdOf) : std::nullopt;
    if (!monitors) return std::nullopt;
    compilation.lossMetricIds.insert(compilation.lossMetricIds.end(), metrics->begin(), metrics->end());
    compilation.monitorIds = std::move(*monitors);

    PyObject* optimizer = PyDict_GetItemString(fields, "optimizer");
    if (optimizer != nullptr && optimizer != Py_None && !PyObject_TypeCheck(optimizer, &AlphaType) &&
        !PyObject_TypeCheck(optimizer, &BetaType)) {
        refuseState(PyExc_TypeError, self,
                    std::string("'optimizer' must be morvane.optimizers.Alpha, morvane.optimizers.Beta or None, not ") +
                        Py_TYPE(optimizer)->tp_name + ".");
        return std::nullopt;
    }
    compilation.optimizer = optimizer == Py_None ? nullptr : optimizer;
    return compilation;
}

// The fields' "output_activation": absent or None gives -1, a name its id.
std::optional<int> outputActivationOf(PyObject* self, PyObject* fields) {
    PyObject* value = PyDict_GetItemString(fields, "output_activation");
    if (value == nullptr || value == Py_None) return -1;
    const std::optional<std::string> name = PyUnicode_Check(value) ? textOf(value) : std::nullopt;
    const int id = name ? nameToInt(*name) : UNKNOWN_ACTIVATION;
    if (id == UNKNOWN_ACTIVATION) {
        PyErr_Clear();
        refuseState(PyExc_ValueError, self, "'output_activation' must be None or the name of an activation.");
        return std::nullopt;
    }
    return id;
}

// A genome's counts and flag describe its network; only the empty network
// of a genome made by calling the type stands for none.
bool matchesItsNetwork(PyObject* self, const Network& network, int inputs, int outputs, bool recurrent) {
    if (network.size == 0 && network.edges.empty()) return true;
    if (network.inputs == inputs && network.outputs == outputs && network.recurrent == recurrent) return true;
    refuseState(PyExc_ValueError, self,
                std::string("its fields (inputs ") + std::to_string(inputs) + ", outputs " + std::to_string(outputs) +
                    ", recurrent " + (recurrent ? "True" : "False") + ") do not match its network (inputs " +
                    std::to_string(network.inputs) + ", outputs " + std::to_string(network.outputs) +
                    ", recurrent " + (network.recurrent ? "True" : "False") + ").");
    return false;
}

}  // namespace

// --- the methods -----------------------------------------------------------

PyObject* Model_reduce(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* { return reduceWith(self, modelFields(self)); });
}

PyObject* Genome_reduce(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* { return reduceWith(self, genomeFields(self)); });
}

PyObject* Alpha_reduce(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* { return reduceWith(self, alphaFields(self)); });
}

PyObject* Beta_reduce(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* { return reduceWith(self, betaFields(self)); });
}

PyObject* Model_setstate(PyObject* self, PyObject* state) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* fields = stateFields(self, state);
        if (fields == nullptr) return nullptr;
        std::optional<Network> network = networkOf(self, fields);
        if (!network) return nullptr;
        std::optional<ModelCompilation> compilation = compilationOf(self, fields);
        const std::optional<int> outputActivation = compilation ? outputActivationOf(self, fields) : std::nullopt;
        PyObject* attributes = nullptr;
        std::optional<PyRef> target = outputActivation ? attributeTarget(self, fields, attributes) : std::nullopt;
        if (!target) return nullptr;

        auto* model = reinterpret_cast<Model*>(self);
        network->outputActivation = *outputActivation;
        model->network = std::move(*network);
        model->size = model->network.size;
        model->inputs = model->network.inputs;
        model->outputs = model->network.outputs;
        model->recurrent = model->network.recurrent;
        model->compiled = compilation->compiled;
        model->has_loss = compilation->hasLoss;
        model->loss_metric_ids = std::move(compilation->lossMetricIds);
        model->monitor_ids = std::move(compilation->monitorIds);
        Py_XINCREF(compilation->optimizer);
        Py_XSETREF(model->optimizer, compilation->optimizer);
        if (!setAttributes(*target, attributes)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* Genome_setstate(PyObject* self, PyObject* state) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* fields = stateFields(self, state);
        if (fields == nullptr) return nullptr;
        std::optional<Network> network = networkOf(self, fields);
        if (!network) return nullptr;
        const std::optional<int> inputs = countOf(self, fields, "inputs");
        const std::optional<int> outputs = inputs ? countOf(self, fields, "outputs") : std::nullopt;
        const std::optional<bool> recurrent = outputs ? flagOf(self, fields, "recurrent") : std::nullopt;
        if (recurrent && !matchesItsNetwork(self, *network, *inputs, *outputs, *recurrent)) return nullptr;
        PyObject* attributes = nullptr;
        std::optional<PyRef> target = recurrent ? attributeTarget(self, fields, attributes) : std::nullopt;
        if (!target) return nullptr;

        auto* genome = reinterpret_cast<Genome*>(self);
        genome->network = std::move(*network);
        genome->inputs = *inputs;
        genome->outputs = *outputs;
        genome->recurrent = *recurrent;
        if (!setAttributes(*target, attributes)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* Alpha_setstate(PyObject* self, PyObject* state) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* fields = stateFields(self, state);
        if (fields == nullptr) return nullptr;
        bool failed = false;
        PyObject* rate = fieldOf(self, fields, "mutation_rate", &PyFloat_Type, failed);
        if (failed) return nullptr;
        PyObject* attributes = nullptr;
        std::optional<PyRef> target = attributeTarget(self, fields, attributes);
        if (!target) return nullptr;
        reinterpret_cast<AlphaObject*>(self)->mutation_rate = rate == nullptr ? 0.5 : PyFloat_AS_DOUBLE(rate);
        if (!setAttributes(*target, attributes)) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject* Beta_setstate(PyObject* self, PyObject* state) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* fields = stateFields(self, state);
        if (fields == nullptr) return nullptr;
        bool failed = false;
        // None, or absent: the step chosen by the network's kind.
        PyObject* stepSize = PyDict_GetItemString(fields, "step_size");
        if (stepSize == Py_None) stepSize = nullptr;
        if (stepSize != nullptr && !PyFloat_Check(stepSize)) {
            refuseState(PyExc_TypeError, self,
                        std::string("'step_size' must be float or None, not ") + Py_TYPE(stepSize)->tp_name + ".");
            return nullptr;
        }
        PyObject* weightDecay = fieldOf(self, fields, "weight_decay", &PyFloat_Type, failed);
        if (failed) return nullptr;
        const std::optional<int> population = countOf(self, fields, "population");
        const std::optional<bool> structure = population ? flagOf(self, fields, "structure") : std::nullopt;
        const std::optional<bool> biases = structure ? flagOf(self, fields, "biases") : std::nullopt;
        PyObject* attributes = nullptr;
        std::optional<PyRef> target = biases ? attributeTarget(self, fields, attributes) : std::nullopt;
        if (!target) return nullptr;
        const double step = stepSize == nullptr ? BETA_AUTOMATIC_STEP_SIZE : PyFloat_AS_DOUBLE(stepSize);
        if (stepSize != nullptr && !validStepSize(step)) {
            refuseState(PyExc_ValueError, self, "'step_size' must be None or a positive finite float.");
            return nullptr;
        }
        // States pickled before the weight decay existed have none.
        const double decay = weightDecay == nullptr ? 0.0 : PyFloat_AS_DOUBLE(weightDecay);
        if (!validWeightDecay(decay)) {
            refuseState(PyExc_ValueError, self, "'weight_decay' must be a finite float >= 0.");
            return nullptr;
        }
        auto* beta = reinterpret_cast<BetaObject*>(self);
        beta->step_size = step;
        beta->weight_decay = decay + 0.0;
        beta->population = *population;
        // An absent flag leaves the layout free to change, the default.
        beta->structure = PyDict_GetItemString(fields, "structure") == nullptr ? 1 : *structure;
        // States pickled before biases could be held tune them.
        beta->biases = PyDict_GetItemString(fields, "biases") == nullptr ? 1 : *biases;
        if (!setAttributes(*target, attributes)) return nullptr;
        Py_RETURN_NONE;
    });
}

}  // namespace morvane
