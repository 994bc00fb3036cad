// Tests of the activation table, the functions behind it and the random
// activation draw.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "genome/activation.hpp"

namespace morvane {
namespace {

struct NameCase {
    std::string name;
    int id;
};

TEST(NameToInt, MatchesExactNamesOnly) {
    const std::vector<NameCase> cases = {
        {"sigmoid", 0}, {"tanh", 1},    {"relu", 2},  {"linear", 3}, {"", 4},
        {"Relu", 4},    {"RELU", 4},    {"relu ", 4}, {" relu", 4},  {"softmax", 4},
        {std::string("relu\0x", 6), 4},  // same bytes up to an embedded NUL
    };
    for (const NameCase& c : cases) EXPECT_EQ(nameToInt(c.name), c.id) << '"' << c.name << '"';
    for (int id = 0; id < ACTIVATION_COUNT; ++id) EXPECT_EQ(nameToInt(activationNames[id]), id);
}

struct ValueCase {
    int id;
    double x;
    double expected;
};

TEST(ActivationFunction, DispatchesOnTheId) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<ValueCase> cases = {
        {4, 123.0, 0.0},    {-1, 0.5, 0.0},    {7, -2.0, 0.0},      {0, 0.0, 0.5},
        {0, -1000.0, 0.0},  {0, 1000.0, 1.0},  {1, 0.5, std::tanh(0.5)},
        {2, -3.0, 0.0},     {2, 2.5, 2.5},     {2, nan, 0.0},       {2, -0.0, 0.0},
        {3, -3.0, -3.0},
    };
    for (const ValueCase& c : cases) {
        const double y = activation_function(c.id, c.x);
        EXPECT_EQ(y, c.expected) << "id " << c.id << ", x " << c.x;
        // The zeros above are all +0.0, never -0.0 or NaN.
        if (c.expected == 0.0) {
            EXPECT_FALSE(std::signbit(y)) << "id " << c.id << ", x " << c.x;
        }
    }
    EXPECT_TRUE(std::isnan(activation_function(0, nan)));
    EXPECT_TRUE(std::isnan(activation_function(3, nan)));
}

TEST(RandomActivation, DrawsEveryKnownIdAndNothingElse) {
    int hits[ACTIVATION_COUNT] = {};
    for (int i = 0; i < 2000; ++i) {
        const int id = randomActivation();
        ASSERT_GE(id, 0);
        ASSERT_LT(id, ACTIVATION_COUNT);
        ++hits[id];
    }
    for (int count : hits) EXPECT_GT(count, 0);
}

TEST(ActivationName, UnknownIdsHaveAPrintableName) {
    EXPECT_STREQ(activationName(2), "relu");
    EXPECT_STREQ(activationName(UNKNOWN_ACTIVATION), "unknown");
    EXPECT_STREQ(activationName(-1), "unknown");
}

}  // namespace
}  // namespace morvane
