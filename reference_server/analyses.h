#pragma once
// What the server works out for a client's reads beyond the basecall, as its registration
// asked, and the per-read part of that work.
//
// Per read, in this order: the poly-A tail from the signal (before trimming, which only
// removes bases), barcodes and their trimming, modified bases of the kept bases, alignment of
// the kept bases and the BED intervals each alignment hits. Duplex pairing needs two reads and
// is done by the read pipeline (duplex.h).

#include "ipc_tools/connection_info.h"
#include "reference_server/aligner.h"
#include "reference_server/barcoding.h"
#include "reference_server/bed_regions.h"
#include "reference_server/called_blocks.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ferry_server {

class Catalogue;

struct Analyses {
    std::string model_version_id;
    std::string modbase_model_version_id;                // empty: no modified bases
    std::shared_ptr<const BarcodeClassifier> barcoding;  // null: no barcoding
    std::shared_ptr<const Aligner> aligner;              // null: no alignment
    std::shared_ptr<const BedRegions> bed;               // null: no BED hits
    bool estimate_poly_a = false;
    bool pair_duplex = false;  // a duplex configuration pairs by channel unless "pair_by_channel" is 0
    // Reads are cut to this many samples before they are called (0: whole reads). Adaptive
    // sampling decides on the first part of a read, so only that part is worth calling.
    std::uint64_t chunk_size = 0;

    // The analyses of a registration. Throws std::runtime_error when a kit, the index or the
    // bed file is unknown to the catalogue or the aligner options are refused (registration
    // has checked all of them before).
    static Analyses for_client(const ipc_tools::ConnectionInfo& info, const Catalogue& catalogue);
};

// Everything per read but duplex pairing, on one called read whose piece's signal is `raw`.
void analyse_read(CalledRead& read, std::span<const std::int16_t> raw, const Analyses& analyses,
                  const ferry_model::ModelParams& model);

// Modified bases and alignment of a read that has no signal of its own (a duplex consensus).
void analyse_sequence(CalledRead& read, const Analyses& analyses);

}  // namespace ferry_server
