// Small helpers shared by the engine tests: networks wired by hand, the
// list of a network's connections, and capture of the C library's standard
// output (where the variation operators print their failure lines).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "genome/network.hpp"

namespace morvane::test_support {

using Edge = std::pair<int, int>;

// A network of `size` nodes with exactly the given connections; edge k gets
// the weight 1.0 + k so that weights can be traced through an operation.
inline Network wiredNetwork(int inputs, int outputs, int size, bool recurrent, std::initializer_list<Edge> edges) {
    Network net(inputs, outputs, recurrent);
    if (size != net.size) net.setSize(size);
    double weight = 1.0;
    for (const Edge& edge : edges) {
        net.connect(edge.first, edge.second, weight);
        weight += 1.0;
    }
    return net;
}

// Every connection in from-major, to-minor order.
inline std::vector<Edge> edgesOf(const Network& net) {
    std::vector<Edge> edges;
    for (int from = 0; from < net.size; ++from) {
        for (int to = 0; to < net.size; ++to) {
            if (net.connected(from, to)) edges.emplace_back(from, to);
        }
    }
    return edges;
}

inline int connectionCount(const Network& net) { return static_cast<int>(edgesOf(net).size()); }

// Redirects file descriptor 1 into a temporary file until finish() (or the
// destructor) puts it back.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    ~StdoutCapture() { finish(); }

    std::string finish() {
        if (file_ == nullptr) return text_;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        std::rewind(file_);
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, got);
        std::fclose(file_);
        file_ = nullptr;
        return text_;
    }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

}  // namespace morvane::test_support
