// A Dataset copied into one contiguous block for the engine's DataView.
#include "training/data_view.hpp"

namespace morvane {

ContiguousData::ContiguousData(const Dataset& data) : ContiguousData(data.data(), data.size()) {}

ContiguousData::ContiguousData(const Series* first, std::size_t count) {
    const std::size_t samples = count == 0 ? 0 : first[0].size();
    const std::size_t values = samples == 0 ? 0 : first[0][0].size();
    storage_.reserve(count * samples * values);
    for (std::size_t s = 0; s < count; ++s) {
        for (const std::vector<double>& sample : first[s]) storage_.insert(storage_.end(), sample.begin(), sample.end());
    }
    const auto valueBytes = static_cast<std::int64_t>(sizeof(double));
    view_.data = reinterpret_cast<const char*>(storage_.data());
    view_.series = static_cast<std::int64_t>(count);
    view_.samples = static_cast<std::int64_t>(samples);
    view_.values = static_cast<std::int64_t>(values);
    view_.valueStride = valueBytes;
    view_.sampleStride = valueBytes * view_.values;
    view_.seriesStride = view_.sampleStride * view_.samples;
}

}  // namespace morvane
