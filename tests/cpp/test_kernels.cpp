// The forward kernels against the plain scalar pass of the network: the same
// sums in the same order (bit for bit where the activations are exact), a
// few ulp apart where tanh and sigmoid are vectorised; and predict and
// evaluate agreeing exactly with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "genome/activation.hpp"
#include "genome/activation_block.hpp"
#include "genome/network.hpp"
#include "training/data_view.hpp"
#include "training/kernels.hpp"
#include "training/losses.hpp"

namespace morvane {
namespace {

// A random network of `size` nodes with about `keep` of the initial wiring,
// its activation ids drawn from `ids`.
Network randomNetwork(bool recurrent, int size, double keep, const std::vector<int>& ids, std::mt19937& rng,
                      int outputs = 2) {
    Network net(3, outputs, recurrent);
    net.setSize(size);
    net.initializeWeights();
    std::bernoulli_distribution kept(keep);
    std::vector<Edge> edges;
    for (const Edge& edge : net.edges) {
        if (kept(rng)) edges.push_back(edge);
    }
    net.edges = edges;
    std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
    for (int& id : net.activations) id = ids[pick(rng)];
    return net;
}

// series x steps x 3 inputs of normal values.
Dataset randomInputs(int series, int steps, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.5);
    Dataset data(static_cast<std::size_t>(series), Series(static_cast<std::size_t>(steps), std::vector<double>(3)));
    for (Series& s : data) {
        for (std::vector<double>& sample : s) {
            for (double& v : sample) v = normal(rng);
        }
    }
    return data;
}

// Inputs as randomInputs gives them, and a target of two outputs for every
// sample.
std::pair<Dataset, Dataset> everyStepTargets(int series, int steps, std::mt19937& rng) {
    Dataset xs = randomInputs(series, steps, rng);
    Dataset ys = randomInputs(series, steps, rng);
    for (Series& s : ys) {
        for (auto& sample : s) sample.resize(2);
    }
    return {std::move(xs), std::move(ys)};
}

// Outputs of the scalar pass, series by series from a cleared state, laid
// out as the kernel writes them.
std::vector<double> scalarOutputs(Network net, const Dataset& data) {
    std::vector<double> out;
    for (const Series& series : data) {
        net.clear();
        for (const std::vector<double>& sample : series) {
            const std::vector<double> o = net.activate(sample);
            out.insert(out.end(), o.begin(), o.end());
        }
    }
    return out;
}

std::vector<double> kernelOutputs(const Network& net, const Dataset& data) {
    const ContiguousData x(data);
    std::vector<double> out(data.size() * data[0].size() * static_cast<std::size_t>(net.outputs));
    KernelScratch scratch;
    predictNetwork(net, x.view(), out.data(), nullptr, scratch, nullptr);
    return out;
}

// Distance in units in the last place, NaN and infinities only matching
// themselves.
std::int64_t ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    if (a == b) return 0;
    std::int64_t ia;
    std::int64_t ib;
    std::memcpy(&ia, &a, 8);
    std::memcpy(&ib, &b, 8);
    if (ia < 0) ia = INT64_MIN - ia;
    if (ib < 0) ib = INT64_MIN - ib;
    return ia > ib ? ia - ib : ib - ia;
}

struct Case {
    const char* name;
    bool recurrent;
    std::vector<int> ids;
};

class KernelMatchesScalarPass : public ::testing::TestWithParam<Case> {};

// With relu and linear nodes only, every value is a sum of products done in
// the same order, so the results are identical.
TEST_P(KernelMatchesScalarPass, ExactlyWithExactActivations) {
    const Case& c = GetParam();
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        const Network net = randomNetwork(c.recurrent, 12, 0.6, {2, 3, 4}, rng);
        const Dataset data = randomInputs(37, c.recurrent ? 5 : 1, rng);
        ASSERT_EQ(kernelOutputs(net, data), scalarOutputs(net, data)) << "trial " << trial;
    }
}

// The scalar pass with each node's activation taken from the vector
// functions: the kernel must equal it exactly, so that the only difference
// from the C library's pass is the activations themselves.
std::vector<double> scalarOutputsWithVectorActivations(const Network& net, const Dataset& data) {
    std::vector<double> out;
    for (const Series& series : data) {
        std::vector<double> values(static_cast<std::size_t>(net.size), 0.0);
        for (const std::vector<double>& sample : series) {
            for (int i = 0; i < net.size; ++i) {
                if (i < net.inputs) {
                    values[i] = sample[i];
                    continue;
                }
                double s = net.biases[i];
                for (const Edge& edge : net.edges) {
                    if (edge.to == i && (net.recurrent || edge.from < i)) s = s + edge.weight * values[edge.from];
                }
                activateBlock(net.activations[i], &s, &values[i], 1);
            }
            out.insert(out.end(), values.end() - net.outputs, values.end());
        }
    }
    return out;
}

TEST_P(KernelMatchesScalarPass, ExactlyGivenTheSameActivationFunctions) {
    const Case& c = GetParam();
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        const Network net = randomNetwork(c.recurrent, 14, 0.6, c.ids, rng);
        const Dataset data = randomInputs(29, c.recurrent ? 6 : 1, rng);
        ASSERT_EQ(kernelOutputs(net, data), scalarOutputsWithVectorActivations(net, data)) << "trial " << trial;
    }
}

// Against the C library's pass the activations differ by a few ulp each
// (ActivationBlock below), and such differences pass on through later
// nodes, growing where sums cancel; so the network-level bound is loose.
TEST_P(KernelMatchesScalarPass, CloseToTheCLibraryPass) {
    const Case& c = GetParam();
    std::mt19937 rng(17);
    for (int trial = 0; trial < 40; ++trial) {
        const Network net = randomNetwork(c.recurrent, 14, 0.6, c.ids, rng);
        const Dataset data = randomInputs(29, c.recurrent ? 6 : 1, rng);
        const std::vector<double> kernel = kernelOutputs(net, data);
        const std::vector<double> scalar = scalarOutputs(net, data);
        ASSERT_EQ(kernel.size(), scalar.size());
        for (std::size_t k = 0; k < kernel.size(); ++k) {
            ASSERT_NEAR(kernel[k], scalar[k], 1e-9 * (1.0 + std::abs(scalar[k]))) << "trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, KernelMatchesScalarPass,
                         ::testing::Values(Case{"feedforward", false, {0, 1, 2, 3}},
                                           Case{"recurrent", true, {0, 1, 2, 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

class ActivationVariants : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        original_ = activationBlockVariant();
        if (!selectActivationBlockVariant(GetParam())) GTEST_SKIP() << GetParam() << " not available here";
    }
    void TearDown() override { selectActivationBlockVariant(original_); }

private:
    std::string original_;
};

// Runs cut differently (whole groups, a padded tail) give equal values, a
// few ulp from the C library's, with the special values exactly.
TEST_P(ActivationVariants, SameResultWhereverAValueSitsAndAFewUlpFromTheCLibrary) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> in = {0.0, -0.0, 1e-300, -1e-17, 22.0, 22.5, -23.0, 710.0, -710.0, inf, -inf, std::nan("")};
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> exponent(-12.0, 2.0);
    for (int k = 0; k < 2000; ++k) in.push_back((k % 2 ? 1.0 : -1.0) * std::pow(10.0, exponent(rng)));
    for (int id : {0, 1}) {
        std::vector<double> whole(in.size());
        activateBlock(id, in.data(), whole.data(), in.size());
        for (std::size_t k = 0; k < in.size(); ++k) {
            double one = 0.0;
            activateBlock(id, &in[k], &one, 1);
            ASSERT_EQ(std::memcmp(&one, &whole[k], sizeof one), 0) << "id " << id << " x " << in[k];
            ASSERT_LE(ulps(whole[k], activation_function(id, in[k])), 4) << "id " << id << " x " << in[k];
        }
    }
}

// Arguments across the whole range of doubles, subnormals included, and
// packed around the points where the functions change behaviour: tanh's
// switch to 1.0 past 22, sigmoid's saturation to exactly 1.0 near 36.7 and to
// exactly 0.0 below -709.78 (where exp(-x) overflows), and the subnormal
// results just above that.
std::vector<double> contractArguments() {
    const double inf = std::numeric_limits<double>::infinity();
    const double largest = std::numeric_limits<double>::max();
    const double smallest = std::numeric_limits<double>::denorm_min();
    std::vector<double> in = {0.0, -0.0, inf, -inf, largest, -largest, smallest, -smallest,
                              std::numeric_limits<double>::min(), -std::numeric_limits<double>::min()};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> exponent(-323.0, 3.0);
    for (int k = 0; k < 200000; ++k) in.push_back((k % 2 ? 1.0 : -1.0) * std::pow(10.0, exponent(rng)));
    for (double edge : {22.0, -22.0, 36.7368005696771, 37.5, -709.782712893384, -745.1332191019412, 0.55, -0.55}) {
        double below = edge;
        double above = edge;
        for (int k = 0; k < 2000; ++k) {
            below = std::nextafter(below, -inf);
            above = std::nextafter(above, inf);
            in.push_back(below);
            in.push_back(above);
        }
        std::uniform_real_distribution<double> near(edge - 1.0, edge + 1.0);
        for (int k = 0; k < 20000; ++k) in.push_back(near(rng));
    }
    return in;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The accuracy the vector functions keep against the C library's, measured
// over contractArguments(): within 4 ulp for sigmoid and tanh alike (both
// reach 4 somewhere in the range).  Sigmoid is
// exactly 0.0 or 1.0 wherever the scalar function is, and NaN, the
// infinities and both zeros give the scalar functions' own bits.
TEST_P(ActivationVariants, KeepTheAccuracyContractOverTheWholeRange) {
    const std::vector<double> in = contractArguments();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t bound[2] = {4, 4};
    for (int id : {0, 1}) {
        std::vector<double> out(in.size());
        activateBlock(id, in.data(), out.data(), in.size());
        for (std::size_t k = 0; k < in.size(); ++k) {
            const double scalar = activation_function(id, in[k]);
            ASSERT_LE(ulps(out[k], scalar), bound[id]) << "id " << id << " x " << in[k];
            if (scalar == 0.0 || scalar == 1.0 || scalar == -1.0) {
                ASSERT_TRUE(sameBits(out[k], scalar)) << "id " << id << " x " << in[k] << " gives " << out[k];
            }
        }
    }
    struct Special {
        int id;
        double x;
        double expected;
    };
    for (const Special& c : {Special{0, inf, 1.0}, Special{0, -inf, 0.0}, Special{0, 0.0, 0.5}, Special{0, -0.0, 0.5},
                             Special{1, inf, 1.0}, Special{1, -inf, -1.0}, Special{1, 0.0, 0.0},
                             Special{1, -0.0, -0.0}}) {
        double out = nan;
        activateBlock(c.id, &c.x, &out, 1);
        EXPECT_TRUE(sameBits(out, c.expected)) << "id " << c.id << " x " << c.x << " gives " << out;
    }
    for (int id : {0, 1}) {
        double out = 0.0;
        activateBlock(id, &nan, &out, 1);
        EXPECT_TRUE(std::isnan(out)) << "id " << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ActivationVariants, ::testing::Values("avx2", "sse2", "scalar"));

// The score of evaluate is what the outputs of predict give, added in the
// order of series and samples; with a sparse loss the targets are class ids.
// One output and two take different paths for the elementwise losses.
TEST(Kernels, EvaluateAgreesExactlyWithPredictedOutputs) {
    std::mt19937 rng(3);
    for (const int outputs : {1, 2}) {
        for (bool classIds : {false, true}) {
            if (classIds && outputs == 1) continue;
            for (bool recurrent : {false, true}) {
                for (bool everySample : {false, true}) {
                    const Network net = randomNetwork(recurrent, 10, 0.7, {0, 1, 2, 3}, rng, outputs);
                    const int steps = recurrent ? 4 : 1;
                    const Dataset xs = randomInputs(300, steps, rng);
                    Dataset ys = randomInputs(300, everySample ? steps : 1, rng);
                    for (Series& s : ys) {
                        for (auto& sample : s) sample.resize(classIds ? 1 : static_cast<std::size_t>(outputs));
                        for (auto& sample : s) {
                            if (classIds) sample[0] = sample[0] > 0.0 ? 1.0 : 0.0;
                        }
                    }
                    const std::vector<double> predicted = kernelOutputs(net, xs);
                    const std::vector<int> ids =
                        classIds ? std::vector<int>{6, 4} : std::vector<int>{0, 1, 2, 3, 4, 5};
                    std::vector<double> expected(ids.size(), 0.0);
                    for (std::size_t s = 0; s < xs.size(); ++s) {
                        for (int t = everySample ? 0 : steps - 1; t < steps; ++t) {
                            const std::size_t row = s * static_cast<std::size_t>(steps) + static_cast<std::size_t>(t);
                            const double* out = &predicted[row * static_cast<std::size_t>(outputs)];
                            const std::vector<double>& target = ys[s][everySample ? static_cast<std::size_t>(t) : 0];
                            for (std::size_t q = 0; q < ids.size(); ++q) {
                                expected[q] +=
                                    computeLoss(ids[q], target, out, static_cast<std::size_t>(outputs), classIds);
                            }
                        }
                    }
                    for (double& value : expected) value /= static_cast<double>(xs.size() * ys[0].size());
                    const ContiguousData x(xs);
                    const ContiguousData y(ys);
                    KernelScratch scratch;
                    EXPECT_EQ(evaluate(net, x.view(), y.view(), ids, scratch), expected)
                        << (recurrent ? "recurrent" : "feed-forward")
                        << (everySample ? ", every sample" : ", last sample") << (classIds ? ", class ids" : "")
                        << ", outputs " << outputs;
                }
            }
        }
    }
}

// A batch read through a shuffled index scores as the same series copied
// into that order.
TEST(Kernels, ShuffledIndexReadsTheSameSeriesAsACopy) {
    std::mt19937 rng(5);
    const Network net = randomNetwork(true, 9, 0.7, {0, 1, 2, 3}, rng);
    const Dataset xs = randomInputs(50, 3, rng);
    Dataset ys = randomInputs(50, 1, rng);
    for (Series& s : ys) s[0].resize(2);
    std::vector<std::int64_t> order(50);
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::int64_t>(k);
    std::shuffle(order.begin(), order.end(), rng);

    const ContiguousData x(xs);
    const ContiguousData y(ys);
    DataView xv = x.view();
    DataView yv = y.view();
    xv.order = order.data();
    yv.order = order.data();
    Dataset xCopy;
    Dataset yCopy;
    for (std::size_t k = 10; k < 30; ++k) {
        xCopy.push_back(xs[static_cast<std::size_t>(order[k])]);
        yCopy.push_back(ys[static_cast<std::size_t>(order[k])]);
    }
    const ContiguousData xc(xCopy);
    const ContiguousData yc(yCopy);
    KernelScratch scratch;
    const std::vector<double> expected = evaluate(net, xc.view(), yc.view(), {0, 1}, scratch);
    EXPECT_EQ(evaluate(net, xv.range(10, 20), yv.range(10, 20), {0, 1}, scratch), expected);
    // The same batch laid out series next to each other, as training reads it.
    const SeriesMajorCopy xs2(xv.range(10, 20), 1 << 20);
    const SeriesMajorCopy ys2(yv.range(10, 20), 1 << 20);
    EXPECT_EQ(xs2.view().seriesStride, 8);
    EXPECT_EQ(evaluate(net, xs2.view(), ys2.view(), {0, 1}, scratch), expected);
    // Beyond its limit the copy passes the view through.
    const SeriesMajorCopy passed(xv.range(10, 20), 64);
    EXPECT_EQ(passed.view().data, xv.range(10, 20).data);
}

// Evaluation reads the network only: two threads scoring the same network,
// each with its own scratch, get the single-threaded result.
TEST(Kernels, ConstEvaluationIsSafeOnManyThreads) {
    std::mt19937 rng(9);
    const Network net = randomNetwork(true, 12, 0.7, {0, 1, 2, 3}, rng);
    const Network before = net;
    const auto [xs, ys] = everyStepTargets(400, 5, rng);
    const ContiguousData x(xs);
    const ContiguousData y(ys);
    KernelScratch scratch;
    const std::vector<double> expected = evaluate(net, x.view(), y.view(), {0, 2}, scratch);
    std::vector<std::vector<double>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            KernelScratch own;
            for (int r = 0; r < 20; ++r) results[t] = evaluate(net, x.view(), y.view(), {0, 2}, own);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
    EXPECT_EQ(net.values, before.values);
    EXPECT_EQ(net.sums, before.sums);
}

// The state left behind is the scalar pass's after the last series.
TEST(Kernels, EvaluationInPlaceLeavesTheStateOfTheLastPass) {
    std::mt19937 rng(13);
    Network net = randomNetwork(true, 8, 0.8, {2, 3}, rng);
    const Dataset xs = randomInputs(20, 4, rng);
    Dataset ys = randomInputs(20, 1, rng);
    for (Series& s : ys) s[0].resize(2);
    Network scalar = net;
    scalar.clear();
    for (const auto& sample : xs.back()) scalar.activate(sample);
    evaluate(net, xs, ys, {0});
    EXPECT_EQ(net.values, scalar.values);
    EXPECT_EQ(net.sums, scalar.sums);
}

// Networks of one layout scored side by side, in groups of every size up to
// more than the stack room of a group holds, give each network the row and
// final state it gets alone.
TEST(Kernels, SideBySideGroupsOfAnySizeScoreAsAlone) {
    std::mt19937 rng(17);
    const Network layout = randomNetwork(true, 9, 0.8, {0, 1, 2, 3}, rng);
    const auto [xs, ys] = everyStepTargets(40, 5, rng);
    const ContiguousData x(xs);
    const ContiguousData y(ys);
    const std::vector<int> ids = {0, 1};
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t count : {1, 2, 4, 6}) {
        std::vector<Network> members(count, layout);
        for (Network& member : members) {
            for (Edge& edge : member.edges) edge.weight = normal(rng);
            for (double& bias : member.biases) bias = normal(rng);
        }
        std::vector<KernelScratch> scratches(count);
        std::vector<PassState> states(count);
        std::vector<std::vector<double>> sums(count, std::vector<double>(9)), values(count, std::vector<double>(9));
        std::vector<CompiledNetwork> compiled(count);
        for (std::size_t k = 0; k < count; ++k) {
            compile(members[k], scratches[k].program);
            states[k] = PassState{sums[k].data(), values[k].data()};
            compiled[k] = CompiledNetwork{members[k].biases.data(), &scratches[k], &states[k]};
        }
        std::vector<std::vector<double>> rows(count);
        evaluateSideBySide(layout, compiled.data(), count, x.view(), y.view(), ids, rows.data());
        for (std::size_t k = 0; k < count; ++k) {
            KernelScratch alone;
            Network own = members[k];
            EXPECT_EQ(evaluateKeepingState(own, x.view(), y.view(), ids, alone), rows[k]) << count << " side by side";
            EXPECT_EQ(own.sums, sums[k]);
            EXPECT_EQ(own.values, values[k]);
        }
    }
}

// Networks whose nodes form dense layers over the inputs are summed straight
// from the row-major samples: each node's sum must still be the scalar
// pass's, bit for bit, whatever the lanes and nodes left over beyond whole
// register tiles, and wherever the samples lie.
struct DenseCase {
    const char* name;
    int inputs;
    int outputs;
    int hidden;
    bool recurrent;
};

// The nodes of the first layer read every input, the last of them (when
// they are hidden) all but input 0, which makes it a layer of its own.
// Outputs read every hidden node.  In a recurrent network the last hidden
// node is not in the first layer: it reads the other hidden nodes and itself.
Network layeredNetwork(const DenseCase& c, std::mt19937& rng) {
    Network net(c.inputs, c.outputs, c.recurrent);
    net.setSize(c.inputs + c.hidden + c.outputs);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> activation(0, 3);
    for (int i = 0; i < net.size; ++i) {
        net.biases[static_cast<std::size_t>(i)] = normal(rng);
        net.activations[static_cast<std::size_t>(i)] = activation(rng);
    }
    const int firstOutput = c.inputs + c.hidden;
    const int layerEnd = c.hidden == 0 ? net.size : c.recurrent ? firstOutput - 1 : firstOutput;
    for (int to = c.inputs; to < layerEnd; ++to) {
        const int firstSource = c.hidden > 0 && to == layerEnd - 1 ? 1 : 0;
        for (int from = firstSource; from < c.inputs; ++from) net.connect(from, to, normal(rng));
    }
    if (c.recurrent) {
        for (int from = c.inputs; from < firstOutput; ++from) net.connect(from, firstOutput - 1, normal(rng));
    }
    for (int to = firstOutput; to < net.size && c.hidden > 0; ++to) {
        for (int from = c.inputs; from < firstOutput; ++from) net.connect(from, to, normal(rng));
    }
    return net;
}

// Rows of `values` doubles `pad` doubles apart, from an odd byte.
struct PaddedRows {
    std::vector<char> bytes;
    DataView view;
};

PaddedRows paddedRows(const Dataset& data, int pad) {
    PaddedRows rows;
    const auto values = static_cast<std::int64_t>(data[0][0].size());
    const auto steps = static_cast<std::int64_t>(data[0].size());
    DataView& view = rows.view;
    view.series = static_cast<std::int64_t>(data.size());
    view.samples = steps;
    view.values = values;
    view.valueStride = sizeof(double);
    view.sampleStride = (values + pad) * view.valueStride;
    view.seriesStride = steps * view.sampleStride;
    rows.bytes.resize(static_cast<std::size_t>(view.series * view.seriesStride) + 1);
    for (std::size_t s = 0; s < data.size(); ++s) {
        for (std::size_t t = 0; t < data[s].size(); ++t) {
            std::memcpy(rows.bytes.data() + 1 + static_cast<std::int64_t>(s) * view.seriesStride +
                            static_cast<std::int64_t>(t) * view.sampleStride,
                        data[s][t].data(), data[s][t].size() * sizeof(double));
        }
    }
    view.data = rows.bytes.data() + 1;
    return rows;
}

Dataset randomRows(int series, int steps, int values, std::mt19937& rng) {
    std::normal_distribution<double> normal(0.0, 1.5);
    Dataset data(static_cast<std::size_t>(series), Series(static_cast<std::size_t>(steps), std::vector<double>(values)));
    for (Series& s : data) {
        for (std::vector<double>& sample : s) {
            for (double& v : sample) v = normal(rng);
        }
    }
    return data;
}

class DenseLayers : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseLayers, SumExactlyAsTheScalarPassFromRowsWhereverTheyLie) {
    const DenseCase& c = GetParam();
    std::mt19937 rng(19);
    const Network net = layeredNetwork(c, rng);
    const int steps = c.recurrent ? 3 : 1;
    for (int series : {64, 67, 301}) {
        const Dataset data = randomRows(series, steps, c.inputs, rng);
        const std::vector<double> expected = scalarOutputsWithVectorActivations(net, data);
        for (int pad : {0, 3}) {
            const PaddedRows x = paddedRows(data, pad);
            std::vector<double> out(expected.size());
            KernelScratch scratch;
            std::vector<double> sums(static_cast<std::size_t>(net.size));
            std::vector<double> values(static_cast<std::size_t>(net.size));
            PassState state{sums.data(), values.data()};
            predictNetwork(net, x.view, out.data(), nullptr, scratch, &state);
            ASSERT_EQ(scratch.dense.usable, denseSumsAvailable());
            ASSERT_EQ(out, expected) << series << " series, pad " << pad;
            // The state after the last pass holds the last series' inputs.
            Network scalar = net;
            scalar.clear();
            for (const auto& sample : data.back()) scalar.activateInPlace(sample.data());
            EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + c.inputs),
                      std::vector<double>(scalar.values.begin(), scalar.values.begin() + c.inputs));
            EXPECT_EQ(std::vector<double>(sums.begin(), sums.begin() + c.inputs),
                      std::vector<double>(scalar.sums.begin(), scalar.sums.begin() + c.inputs));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Networks, DenseLayers,
                         ::testing::Values(DenseCase{"inputsToOutputs", 20, 10, 0, false},
                                           DenseCase{"moreNodesThanATile", 5, 17, 0, false},
                                           DenseCase{"oneNode", 3, 1, 0, false},
                                           DenseCase{"hiddenLayer", 6, 3, 13, false},
                                           DenseCase{"recurrentOutputs", 4, 3, 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node that reads an input and another node needs the inputs reordered:
// the plan stands down and the general pass gives the same sums.
TEST(DenseLayers, StandDownWhenANodeMixesInputsWithOtherSources) {
    std::mt19937 rng(23);
    Network net = layeredNetwork(DenseCase{"mixed", 4, 2, 3, false}, rng);
    net.connect(1, 4 + 3, 0.5);
    const Dataset data = randomRows(80, 1, 4, rng);
    const ContiguousData x(data);
    std::vector<double> out(80 * 2);
    KernelScratch scratch;
    predictNetwork(net, x.view(), out.data(), nullptr, scratch, nullptr);
    EXPECT_FALSE(scratch.dense.usable);
    EXPECT_EQ(out, scalarOutputsWithVectorActivations(net, data));
}

}  // namespace
}  // namespace morvane
