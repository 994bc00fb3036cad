// The optimizer type morvane.optimizers.Beta: the options of the search
// that tunes weights with an evolution strategy and grows the layout only
// as far as it helps (search/beta_search.hpp).

#include "python/pickling.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"

namespace morvane {
namespace {

BetaObject* asBeta(PyObject* self) { return reinterpret_cast<BetaObject*>(self); }

void setDefaults(BetaObject* beta) {
    beta->step_size = BETA_AUTOMATIC_STEP_SIZE;
    beta->population = 0;
    beta->structure = 1;
    beta->weight_decay = 0.0;
    beta->biases = 1;
}

PyObject* Beta_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    setDefaults(asBeta(self));
    return self;
}

int Beta_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"step_size", "population", "structure", "weight_decay", "biases", nullptr};
    PyObject* step = Py_None;
    PyObject* population = Py_None;
    int structure = 1;
    double weightDecay = 0.0;
    int biases = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOpdp", const_cast<char**>(keywords), &step, &population,
                                     &structure, &weightDecay, &biases)) {
        return -1;
    }
    double stepSize = BETA_AUTOMATIC_STEP_SIZE;
    if (step != Py_None) {
        stepSize = PyFloat_AsDouble(step);
        if (stepSize == -1.0 && PyErr_Occurred()) return -1;
        if (!validStepSize(stepSize)) {
            PyErr_Format(PyExc_ValueError,
                         "The argument 'step_size' must be None (automatic) or a positive finite number (got %R).",
                         step);
            return -1;
        }
    }
    if (!validWeightDecay(weightDecay)) {
        PyErr_Format(PyExc_ValueError, "The argument 'weight_decay' must be a finite number >= 0 (got %R).",
                     PyRef::steal(PyFloat_FromDouble(weightDecay)).get());
        return -1;
    }
    long count = 0;
    if (population != Py_None) {
        count = PyLong_AsLong(population);
        if (count == -1 && PyErr_Occurred()) return -1;
        if (count < 2 || count > 1000000) {
            PyErr_Format(PyExc_ValueError,
                         "The argument 'population' must be None (automatic) or from 2 to 1000000 (got %ld).", count);
            return -1;
        }
    }
    BetaObject* beta = asBeta(self);
    beta->step_size = stepSize;
    beta->population = static_cast<int>(count);
    beta->structure = structure;
    beta->weight_decay = weightDecay + 0.0;  // -0.0 becomes 0.0
    beta->biases = biases;
    return 0;
}

void Beta_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* Beta_get_step_size(PyObject* self, void*) {
    if (asBeta(self)->step_size == BETA_AUTOMATIC_STEP_SIZE) Py_RETURN_NONE;
    return PyFloat_FromDouble(asBeta(self)->step_size);
}

PyObject* Beta_get_population(PyObject* self, void*) {
    if (asBeta(self)->population == 0) Py_RETURN_NONE;
    return PyLong_FromLong(asBeta(self)->population);
}

PyObject* Beta_get_structure(PyObject* self, void*) { return PyBool_FromLong(asBeta(self)->structure); }

PyObject* Beta_get_weight_decay(PyObject* self, void*) { return PyFloat_FromDouble(asBeta(self)->weight_decay); }

PyObject* Beta_get_biases(PyObject* self, void*) { return PyBool_FromLong(asBeta(self)->biases); }

// The weight decay shows only when there is one and the biases only when
// they are held, so that the repr of the other options reads as it always
// has.
PyObject* Beta_repr(PyObject* self) {
    const BetaObject* beta = asBeta(self);
    PyRef step = PyRef::steal(Beta_get_step_size(self, nullptr));
    PyRef population = PyRef::steal(Beta_get_population(self, nullptr));
    PyRef decayValue = PyRef::steal(Beta_get_weight_decay(self, nullptr));
    if (!step || !population || !decayValue) return nullptr;
    PyRef decay = PyRef::steal(beta->weight_decay == 0.0 ? PyUnicode_FromString("")
                                                         : PyUnicode_FromFormat(", weight_decay=%R", decayValue.get()));
    if (!decay) return nullptr;
    const char* structure = beta->structure ? "True" : "False";
    const char* biases = beta->biases ? "" : ", biases=False";
    return PyUnicode_FromFormat("Beta(step_size=%R, population=%R, structure=%s%U%s)", step.get(), population.get(),
                                structure, decay.get(), biases);
}

PyGetSetDef Beta_getset[] = {
    {"step_size", Beta_get_step_size, nullptr,
     "The spread of the first samples, and of those after every restart; None: 1.0 for a feed-forward network, "
     "0.5 for a recurrent one.",
     nullptr},
    {"population", Beta_get_population, nullptr, "Samples per generation; None: chosen from the layout's size.",
     nullptr},
    {"structure", Beta_get_structure, nullptr, "Whether the search may change the network's layout.", nullptr},
    {"weight_decay", Beta_get_weight_decay, nullptr,
     "The weight of the sum of squared connection weights added to the loss when candidates are ranked.",
     nullptr},
    {"biases", Beta_get_biases, nullptr,
     "Whether the search tunes the biases of hidden and output nodes; False holds them at 0.0.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef Beta_methods[] = {
    {"__reduce__", Beta_reduce, METH_NOARGS, REDUCE_DOC},
    {"__setstate__", Beta_setstate, METH_O, SETSTATE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject BetaType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "morvane.optimizers.Beta",
    .tp_basicsize = sizeof(BetaObject),
    .tp_itemsize = 0,
    .tp_dealloc = Beta_dealloc,
    .tp_repr = Beta_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc =
        "Beta(step_size=None, population=None, structure=True, weight_decay=0.0, biases=True)\n--\n\n"
        "An optimizer that tunes the network's weights and biases with an evolution strategy (CMA-ES) and changes "
        "its layout only when tuning stalls.\n\n"
        "Every candidate is a fresh sample around the current weights, with step sizes that adapt to the problem, "
        "so weights grow, shrink and change sign freely; no network is scored twice.  Layouts up to 200 "
        "parameters learn the full covariance of good steps, larger ones its diagonal (separable CMA-ES), which "
        "costs time linear in the parameters.  When a layout stops improving, the search goes on from the best "
        "network found with one structural change (a node or a connection added or removed) and tunes that "
        "layout in turn, with steps near those that found the network, so that a network that nearly solves "
        "the task is refined rather than lost; a new layout replaces the best network only by scoring better, "
        "so the network grows from the model's size only as far as it helps.  Every few layouts that do not "
        "help, the search restarts from fresh weights with twice as many samples per generation and grows "
        "from what the restart finds, keeping the best network found so far as its result.\n\n"
        "Each epoch (each batch, with batches) scores about pop_size new candidates, in generations of "
        "`population` samples.  With func_evolve, the fitness function is called once per generation with the "
        "genomes of that generation only, so the number of genomes it receives varies with the layout.\n\n"
        "Prefer Beta to Alpha when scores are expensive (control tasks, simulations), when weights must be "
        "tuned precisely (regression), or when Alpha stalls; Alpha varies the structure more freely from the "
        "start.\n\n"
        "A recurrent model needs a hidden node to carry anything from one step to the next (output nodes feed "
        "nothing back), so start it with one, Model(inputs, outputs, inputs + outputs + 1, True), rather than "
        "let Beta grow it.  On a small dataset a grown network can fit the noise of the training data; "
        "structure=False tunes the model's own layout to its best fit instead (a linear layout reaches the "
        "least-squares fit), and weight_decay shrinks the weights, as ridge regression does, which often predicts "
        "new data better still.\n\n"
        "step_size: the spread of the first samples around the starting weights and after every restart; a "
        "changed layout starts at twice the step that found the network it changes, at most step_size.  None "
        "chooses 1.0 for a feed-forward network and 0.5 for a recurrent one, whose state feeds back at every "
        "step so that the same spread of weights scatters its behaviour further.\n"
        "population: samples per generation; None chooses 4 + 3 ln(n) for n parameters, doubled at each "
        "restart.\n"
        "structure: False keeps the model's layout and tunes only its weights and biases.\n"
        "weight_decay: candidates are ranked, and the best network chosen, by their loss plus weight_decay times "
        "the sum of their squared connection weights (biases are not shrunk); 0.0 ranks by the loss alone.  The "
        "history, the progress lines and a fitness function's scores keep the plain loss.  With the mean squared "
        "error over n samples, weight_decay = a / n matches ridge regression's alpha = a; choose it by "
        "cross-validation on the training data.\n"
        "biases: False sets the bias of every hidden and output node to 0.0 and tunes connection weights only.  "
        "A network whose activations are odd (tanh, linear, an output sigmoid read around 0.5) then answers a "
        "mirrored input with the mirrored output, and no bias pushes what it controls off centre: for tasks "
        "that are symmetric in that way, such as balancing a pole, the search needs far fewer evaluations.  "
        "Keep the biases where the answer to an all-zero input is not zero (XOR, most regression).",
    .tp_methods = Beta_methods,
    .tp_getset = Beta_getset,
    .tp_init = Beta_init,
    .tp_new = Beta_new,
};

std::optional<BetaOptions> betaOptionsOf(PyObject* optimizer) {
    if (optimizer == nullptr || !PyObject_TypeCheck(optimizer, &BetaType)) return std::nullopt;
    const BetaObject* beta = asBeta(optimizer);
    BetaOptions options;
    options.stepSize = beta->step_size;
    options.population = beta->population;
    options.structure = beta->structure != 0;
    options.weightDecay = beta->weight_decay;
    options.biases = beta->biases != 0;
    return options;
}

}  // namespace morvane
