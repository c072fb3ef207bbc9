/*
 * Builds the reads and client settings that engine tests start from: flat_read gives constant raw
 * samples plus acquisition metadata, varied_read swaps in a signal that depends on position and
 * read tag, and samples_of copies the raw samples back out for comparison.
 */
#include "support/reads.h"

#include <vector>

namespace readferry_test {

interfaces::ReadHolder flat_read(std::uint64_t tag, std::uint64_t samples) {
    interfaces::ReadHolder read;
    read.read_tag = tag;
    read.datasets[interfaces::ReadHolder::dataset::raw_data].own(std::vector<short>(samples, 1),
                                                                 keel::data_wrappers::v2::DataSetType::Int16);
    // Duration is stored as std::uint64_t, the type of `samples`; the wire client looks it up
    // under exactly that type.
    read.metadata.insert("duration", samples);
    read.metadata.insert("daq_offset", 1.f);
    read.metadata.insert("daq_scaling", 1.f);
    read.metadata.insert("read_id", "read-" + std::to_string(tag));
    read.metadata.insert("strand_id", "strand-" + std::to_string(tag));
    read.metadata.insert("sampling_rate", 5000.f);
    read.metadata.insert("start_time", std::uint64_t{0});
    return read;
}

std::vector<short> varied_signal(std::uint64_t tag, std::uint64_t samples) {
    std::vector<short> signal(samples);
    for (std::uint64_t i = 0; i < samples; ++i) {
        // Each sample is (i * 37 + tag * 1009) mod 4001 minus 2000, so it lies in -2000..2000; for
        // tag 1, sample 0 is 1009 - 2000 = -991 and sample 1 is 1046 - 2000 = -954.
        signal[i] = static_cast<short>((i * 37 + tag * 1009) % 4001) - 2000;
    }
    return signal;
}

interfaces::ReadHolder varied_read(std::uint64_t tag, std::uint64_t samples) {
    interfaces::ReadHolder read = flat_read(tag, samples);
    // Only the samples change; the metadata of flat_read, duration included, still fits because
    // both signals hold `samples` values.
    read.datasets[interfaces::ReadHolder::dataset::raw_data].own(varied_signal(tag, samples),
                                                                keel::data_wrappers::v2::DataSetType::Int16);
    return read;
}

std::vector<short> samples_of(const interfaces::ReadHolder& read) {
    const auto view = read.datasets.at(interfaces::ReadHolder::dataset::raw_data).get_vec<short>();
    return std::vector<short>(view.data(), view.data() + view.size());
}

apps::Read host_read(const ferry_model::ModelRead& model, std::uint64_t tag) {
    apps::Read read;
    read.set_read_tag(tag);
    read.set_raw_data(model.signal);
    auto& m = read.get_metadata();
    m.insert("read_id", model.read_id);
    m.insert("daq_offset", model.daq_offset);
    m.insert("daq_scaling", model.daq_scaling);
    m.insert("sampling_rate", model.sampling_rate);
    m.insert("start_time", model.start_time);
    return read;
}

// The timeout of 15000 is what the client asks the server for when it registers.
ipc_tools::ConnectionInfo client_settings(const std::string& config, const std::string& client_name) {
    ipc_tools::ConnectionInfo info;
    info.config_name = config;
    info.client_name = client_name;
    info.timeout_interval = 15000;
    return info;
}

}  // namespace readferry_test
