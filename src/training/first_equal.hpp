// Finding the first of equal items (identical networks, say) without
// comparing every pair: items are sorted by a key that equal items share,
// and only items whose keys agree are compared.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace morvane {

// For each of `count` items, the first item before it (by sorted key, then
// index) that `same(earlier, item)` finds equal, or the item itself when
// none is found.  Only items that are their own first are compared with,
// at most `comparisons` of them per item: a bound turns a key shared by
// many unequal items into missed matches instead of a comparison of every
// pair.  `key(i)` must agree for equal items.
template <typename Key, typename Same>
std::vector<std::size_t> firstEqualItems(std::size_t count, Key key, Same same,
                                         std::size_t comparisons = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::pair<std::uint64_t, std::size_t>> keyed(count);
    for (std::size_t i = 0; i < count; ++i) keyed[i] = {key(i), i};
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::size_t> first(count);
    for (std::size_t begin = 0, end = 0; begin < count; begin = end) {
        while (end < count && keyed[end].first == keyed[begin].first) ++end;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = keyed[k].second;
            first[i] = i;
            std::size_t compared = 0;
            for (std::size_t j = begin; j < k && compared < comparisons; ++j) {
                const std::size_t earlier = keyed[j].second;
                if (first[earlier] != earlier) continue;
                ++compared;
                if (same(earlier, i)) {
                    first[i] = earlier;
                    break;
                }
            }
        }
    }
    return first;
}

}  // namespace morvane
