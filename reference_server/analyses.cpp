/*
 * Turns a client's registration into an Analyses bundle and applies it to each read. for_client
 * resolves every kit, index and BED name through the Catalogue and fails on the first unknown one.
 * The classifier, aligner and BED regions are held by shared_ptr so that all of a client's reads
 * reuse them. analyse_read runs the poly-A estimate, then barcoding and trimming, and then hands
 * over to analyse_sequence. analyse_sequence adds modified bases and alignments, with BED hits per
 * alignment. Because the poly-A estimate is taken first, it sees the call before any bases are
 * trimmed.
 */
#include "reference_server/analyses.h"

#include "reference_server/catalogue.h"
#include "reference_server/modbases.h"
#include "reference_server/poly_a.h"

#include <stdexcept>

namespace ferry_server {

namespace {

// Returns `absent` when extract finds no bool under the key.
bool flag(const ipc_tools::ConnectionInfo& info, const std::string& key, bool absent) {
    const bool* value = nullptr;
    return info.parameters.extract(key, value) ? *value : absent;
}

std::string text(const ipc_tools::ConnectionInfo& info, const std::string& key) {
    const std::string* value = nullptr;
    return info.parameters.extract(key, value) ? *value : std::string();
}

void add_bed_hits(AlignmentRecord& alignment, const BedRegions& bed) {
    // Unaligned records keep bed_hits at 0 and an empty bed_line.
    if (alignment.genome == "*") {
        return;
    }
    const auto hits = bed.hits(alignment.genome, alignment.genome_start, alignment.genome_end);
    alignment.bed_hits = static_cast<std::int32_t>(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        // Joins with line feeds only between hits: hits a, b, c give "a\nb\nc".
        alignment.bed_line += (i > 0 ? "\n" : "") + hits[i];
    }
}

}  // namespace

Analyses Analyses::for_client(const ipc_tools::ConnectionInfo& info, const Catalogue& catalogue) {
    Analyses analyses;
    const auto config = catalogue.config(info.config_name);
    if (!config) {
        throw std::runtime_error("Unknown basecall configuration: " + info.config_name);
    }
    analyses.model_version_id = config->model_version_id;
    analyses.modbase_model_version_id = config->modbase_model_version_id;
    // A duplex configuration whose registration lacks "pair_by_channel" pairs by default. A
    // non-duplex configuration never pairs, whatever the flag says.
    analyses.pair_duplex = config->duplex && flag(info, "pair_by_channel", true);
    analyses.estimate_poly_a = flag(info, "estimate_poly_a", false);
    // chunk_size stays 0, meaning whole reads, when the key is absent.
    if (const std::uint64_t* chunk = nullptr; info.parameters.extract("chunk_size", chunk)) {
        analyses.chunk_size = *chunk;
    }

    // Barcoding is set up only when at least one kit is named; the first unknown kit aborts the
    // whole registration.
    const auto kit_names = split_list(info.barcode_kits);
    if (!kit_names.empty()) {
        BarcodingSettings settings;
        for (const auto& name : kit_names) {
            const auto kit = catalogue.kit(name);
            if (!kit) {
                throw std::runtime_error("Unknown barcode kit: " + name);
            }
            settings.kits.push_back(*kit);
        }
        settings.require_both_ends = flag(info, "require_barcodes_both_ends", false);
        settings.trim = flag(info, "enable_trim_barcodes", false);
        settings.barcode_list = split_list(text(info, "barcode_list"));
        analyses.barcoding = std::make_shared<const BarcodeClassifier>(std::move(settings));
    }
    if (!info.alignment_reference.empty()) {
        auto index = catalogue.index(info.alignment_reference);
        if (!index) {
            throw std::runtime_error("Alignment index not loaded: " + info.alignment_reference);
        }
        std::string problem;
        const auto options = AlignerOptions::parse(info.aligner_options, problem);
        if (!options) {
            throw std::runtime_error("Invalid aligner options: " + problem);
        }
        // The catalogue's index is moved into the aligner, which shares ownership of it.
        analyses.aligner = std::make_shared<const Aligner>(std::move(index), *options);
    }
    // BED regions are looked up independently of alignment, but hits are added only when an
    // aligner also exists.
    if (!info.bed_file.empty()) {
        analyses.bed = catalogue.bed(info.bed_file);
        if (!analyses.bed) {
            throw std::runtime_error("Bed file not loaded: " + info.bed_file);
        }
    }
    return analyses;
}

void analyse_read(CalledRead& read, std::span<const std::int16_t> raw, const Analyses& analyses,
                  const ferry_model::ModelParams& model) {
    if (analyses.estimate_poly_a) {
        const PolyTail tail = estimate_poly_tail(raw, read.daq_offset, read.daq_scaling, read.call, model);
        read.poly_tail_length = tail.length;
        read.strand_orientation = tail.orientation;
    }
    if (analyses.barcoding) {
        // trim_bases returns early when both trim counts are zero.
        read.barcoding = analyses.barcoding->classify(read.call.sequence);
        trim_bases(read.call, static_cast<std::size_t>(read.barcoding->trim_front),
                   static_cast<std::size_t>(read.barcoding->trim_rear), read.model_stride);
    }
    analyse_sequence(read, analyses);
}

void analyse_sequence(CalledRead& read, const Analyses& analyses) {
    // Copied even when empty, so the read records that no modified-base model applied.
    read.modbase_model_version_id = analyses.modbase_model_version_id;
    if (!analyses.modbase_model_version_id.empty()) {
        read.modified_bases = methylation_in_cg_context(read.call.sequence, read.call.methyl_probability);
    }
    if (analyses.aligner) {
        // The strand id becomes the query name in each SAM line.
        const std::string& name = read.strand_id;
        read.alignments = analyses.aligner->align(name, read.call.sequence, read.call.qstring);
        if (analyses.bed) {
            for (auto& alignment : read.alignments) {
                add_bed_hits(alignment, *analyses.bed);
            }
        }
    }
}

}  // namespace ferry_server
