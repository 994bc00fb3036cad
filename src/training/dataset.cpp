// Reordering of a Dataset's series in place.
#include "training/dataset.hpp"

#include <utility>

namespace morvane {

namespace {

// True when `position` is the largest index of its cycle in `order`, so
// that each cycle is rotated exactly once, from its largest member.
bool closesCycle(const std::vector<int>& order, int position) {
    int next = order[position];
    while (next < position) next = order[next];
    return next == position;
}

}  // namespace

void reorderSeries(Dataset& data, const std::vector<int>& order) {
    const int count = static_cast<int>(data.size());
    for (int i = 1; i < count; ++i) {
        if (order[i] == i || !closesCycle(order, i)) continue;
        // Swapping vectors exchanges their buffers, not their values.
        int j = order[i];
        do {
            std::swap(data[i], data[j]);
            j = order[j];
        } while (j != i);
    }
}

}  // namespace morvane
