#pragma once
// Reads and client settings that many engine tests start from.

#include "apps/read.h"
#include "interfaces/read_holder.h"
#include "ipc_tools/connection_info.h"
#include "signal_model/signal_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace readferry_test {

// A read the client accepts: `samples` raw samples of one value and the acquisition
// metadata, with read id "read-TAG" and strand id "strand-TAG".
interfaces::ReadHolder flat_read(std::uint64_t tag, std::uint64_t samples);

// As flat_read, with samples that differ along the read and from read to read (see
// varied_signal), so that a sample out of place or from another read shows.
interfaces::ReadHolder varied_read(std::uint64_t tag, std::uint64_t samples);
std::vector<short> varied_signal(std::uint64_t tag, std::uint64_t samples);
// A read's raw samples, copied out.
std::vector<short> samples_of(const interfaces::ReadHolder& read);

// A model read as a host fills it: raw signal and the acquisition metadata a simplex
// configuration needs.
apps::Read host_read(const ferry_model::ModelRead& model, std::uint64_t tag);

// The registration settings of a test client for a configuration of the reference server.
ipc_tools::ConnectionInfo client_settings(const std::string& config = "ferry_dna_fast",
                                          const std::string& client_name = "test-client");

}  // namespace readferry_test
