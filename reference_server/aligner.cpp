/*
 * Wraps minimap2 for the server. AlignerOptions text is turned into minimap2's index and mapping
 * options by one shared routine, apply, which parsing, index building and mapping each call, so
 * all three see the same settings. AlignerIndex builds one index from a FASTA file, and any number
 * of Aligner objects share it through shared_ptr. An Aligner maps one read per call and produces
 * one AlignmentRecord per region, each with its SAM line. align_pair builds a short-lived index of
 * a single target sequence instead. minimap2's C allocations are freed by the small RAII holders
 * Regions and ThreadBuffer.
 */
#include "reference_server/aligner.h"

#include <minimap.h>
#include <mmpriv.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace ferry_server {

namespace {

// minimap2 reports progress on standard error by default; the server logs its own way.
const bool QUIET_ALIGNER = [] {
    // Runs during static initialisation of this file; mm_verbose is minimap2's process-wide
    // setting, so this affects every minimap2 call in the process.
    mm_verbose = 1;
    return true;
}();

// Layers settings in a fixed order: minimap2 defaults, then the preset, then explicit numbers. So
// "-k 15 -x map-ont" still ends with k = 15, whatever order the words had.
void apply(const AlignerOptions& options, mm_idxopt_t& index_options, mm_mapopt_t& map_options) {
    mm_set_opt(nullptr, &index_options, &map_options);
    if (!options.preset.empty()) {
        mm_set_opt(options.preset.c_str(), &index_options, &map_options);
    }
    if (options.kmer) {
        // parse limits -k to 4..28 and -w to 1..255, so both fit in a short.
        index_options.k = static_cast<short>(*options.kmer);
    }
    if (options.window) {
        index_options.w = static_cast<short>(*options.window);
    }
    if (options.min_chain_score) {
        map_options.min_chain_score = *options.min_chain_score;
    }
    if (options.bandwidth) {
        map_options.bw = *options.bandwidth;
    }
    if (options.best_n) {
        map_options.best_n = *options.best_n;
    }
    // The CIGAR is needed by record_of's counts and by the SAM writer; both flags are set after
    // the preset so no preset can clear them.
    map_options.flag |= MM_F_CIGAR | MM_F_OUT_SAM;
    if (!options.secondary) {
        map_options.flag |= MM_F_NO_PRINT_2ND;
    }
}

// mm_map's results, freed as minimap2 asks.
struct Regions {
    // Each region's p is a separate allocation, freed before the array. count starts at 0, so
    // destruction does nothing if mm_map was never called.
    mm_reg1_t* regions = nullptr;
    int count = 0;
    ~Regions() {
        for (int i = 0; i < count; ++i) {
            std::free(regions[i].p);
        }
        std::free(regions);
    }
};

struct ThreadBuffer {
    // A fresh buffer per call lets concurrent const align calls run without sharing minimap2
    // scratch space.
    mm_tbuf_t* buffer = mm_tbuf_init();
    ~ThreadBuffer() { mm_tbuf_destroy(buffer); }
};

// A region is secondary when its parent is another region. It is supplementary when it is its own
// parent but not the SAM primary.
bool is_secondary(const mm_reg1_t& r) { return r.id != r.parent; }
bool is_supplementary(const mm_reg1_t& r) { return r.id == r.parent && r.sam_pri == 0; }

// The read's own SAM tags use "ts" for trimmed samples; minimap2's transcript strand of a
// spliced alignment would clash with it.
void drop_transcript_strand(std::string& line) {
    const auto at = line.find("\tts:A:");
    if (at != std::string::npos) {
        // Erases the six-character tag prefix plus its one strand character, e.g. "\tts:A:+". Only
        // the first occurrence is removed.
        line.erase(at, 7);
    }
}

// Each CIGAR word packs the length above four bits of operation, so (5 << 4) | MM_CIGAR_INS adds 5
// insertions. Regions without p keep zero aligned, inserted and deleted counts.
AlignmentRecord record_of(const mm_idx_t& index, const mm_reg1_t& r, int read_length) {
    AlignmentRecord record;
    record.genome = index.seq[r.rid].name;
    record.genome_start = r.rs;
    record.genome_end = r.re;
    record.strand_start = r.qs;
    record.strand_end = r.qe;
    record.num_events = r.qe - r.qs;
    record.direction = r.rev ? '-' : '+';
    record.mapping_quality = static_cast<std::int32_t>(r.mapq);
    record.is_secondary = is_secondary(r);
    record.is_supplementary = is_supplementary(r);
    if (r.p != nullptr) {
        record.strand_score = r.p->dp_score;
        for (std::uint32_t k = 0; k < r.p->n_cigar; ++k) {
            const auto op = r.p->cigar[k] & 0xf;
            const auto length = static_cast<std::int32_t>(r.p->cigar[k] >> 4);
            if (op == MM_CIGAR_MATCH || op == MM_CIGAR_EQ_MATCH || op == MM_CIGAR_X_MISMATCH) {
                record.num_aligned += length;
            } else if (op == MM_CIGAR_INS) {
                record.num_insertions += length;
            } else if (op == MM_CIGAR_DEL) {
                record.num_deletions += length;
            }
        }
    }
    record.num_correct = r.mlen;
    // Guards empty denominators. Example: 90 correct of 100 aligned, with 5 insertions and 5
    // deletions, gives identity 0.9 and accuracy 90/110 ≈ 0.818. An 800-base span of a 1000-base
    // read gives coverage 0.8.
    const auto ratio = [](std::int32_t a, std::int32_t b) {
        return b > 0 ? static_cast<float>(a) / static_cast<float>(b) : 0.f;
    };
    record.coverage = ratio(r.qe - r.qs, read_length);
    record.identity = ratio(record.num_correct, record.num_aligned);
    record.accuracy = ratio(record.num_correct, record.num_aligned + record.num_insertions + record.num_deletions);
    return record;
}

// Accepts only unsigned digits, at most nine of them, so stoi cannot overflow; "-5" or "1e3" fail.
// The range check is inclusive.
bool read_number(std::istringstream& words, int low, int high, int& value) {
    std::string text;
    if (!(words >> text) || text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = std::stoi(text);
    return value >= low && value <= high;
}

}  // namespace

// Words are read left to right; a repeated option overwrites the earlier value, and the first bad
// word stops parsing with its reason.
std::optional<AlignerOptions> AlignerOptions::parse(const std::string& text, std::string& problem) {
    AlignerOptions options;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word == "--secondary=yes" || word == "--secondary=no") {
            options.secondary = word == "--secondary=yes";
            continue;
        }
        struct Numeric {
            const char* flag;
            int low;
            int high;
            // A pointer to member lets this one table drive every numeric flag.
            std::optional<int> AlignerOptions::*field;
        };
        // The ranges minimap2 itself can work with.
        static constexpr Numeric NUMERIC[] = {
            {"-k", 4, 28, &AlignerOptions::kmer},           {"-w", 1, 255, &AlignerOptions::window},
            {"-m", 0, 1000000, &AlignerOptions::min_chain_score}, {"-r", 0, 1000000000, &AlignerOptions::bandwidth},
            {"-N", 0, 1000000, &AlignerOptions::best_n},
        };
        const auto numeric = std::find_if(std::begin(NUMERIC), std::end(NUMERIC),
                                          [&word](const Numeric& n) { return word == n.flag; });
        if (numeric != std::end(NUMERIC)) {
            int value = 0;
            if (!read_number(words, numeric->low, numeric->high, value)) {
                problem = "option " + word + " needs a number from " + std::to_string(numeric->low) + " to " +
                          std::to_string(numeric->high);
                return std::nullopt;
            }
            options.*(numeric->field) = value;
            continue;
        }
        if (word == "-x") {
            std::string preset;
            mm_idxopt_t index_options;
            mm_mapopt_t map_options;
            // The structs are given defaults first, so the preset test runs on initialised
            // options. A non-zero return marks an unknown preset. When -x is the last word, preset
            // stays empty and the message shows ''.
            mm_set_opt(nullptr, &index_options, &map_options);
            if (!(words >> preset) || mm_set_opt(preset.c_str(), &index_options, &map_options) != 0) {
                problem = "option -x needs a preset the aligner knows, not '" + preset + "'";
                return std::nullopt;
            }
            options.preset = preset;
            continue;
        }
        problem = "unknown aligner option '" + word + "'";
        return std::nullopt;
    }
    mm_idxopt_t index_options;
    mm_mapopt_t map_options;
    apply(options, index_options, map_options);
    // Each value can be in range yet fail together: "-k 28 -w 255" passes both checks but sums to
    // 283 and is refused here.
    if (index_options.k + index_options.w > 255 || mm_check_opt(&index_options, &map_options) < 0) {
        problem = "the aligner refuses these options together: " + text;
        return std::nullopt;
    }
    return options;
}

// The largest batch size makes mm_idx_reader_read put the whole file into a single index, which is
// read once with one thread.
AlignerIndex::AlignerIndex(const std::string& fasta_path, const AlignerOptions& options) {
    mm_idxopt_t index_options;
    mm_mapopt_t map_options;
    apply(options, index_options, map_options);
    // One part, whatever the size: a read must see the whole reference.
    index_options.batch_size = 0x7fffffffffffffffull;
    mm_idx_reader_t* reader = mm_idx_reader_open(fasta_path.c_str(), &index_options, nullptr);
    if (reader == nullptr) {
        throw std::runtime_error("cannot open " + fasta_path);
    }
    mm_idx_t* index = mm_idx_reader_read(reader, 1);
    mm_idx_reader_close(reader);
    std::uint64_t bases = 0;
    for (std::uint32_t i = 0; index != nullptr && i < index->n_seq; ++i) {
        bases += index->seq[i].len;
    }
    // Covers both a null index and a file whose sequences are all empty; any index already built
    // is destroyed before the throw.
    if (bases == 0) {
        if (index != nullptr) {
            mm_idx_destroy(index);
        }
        throw std::runtime_error("no bases to index in " + fasta_path);
    }
    m_index = index;
}

AlignerIndex::~AlignerIndex() { mm_idx_destroy(static_cast<mm_idx_t*>(m_index)); }

struct Aligner::Options {
    mm_mapopt_t map;
};

// Only the mapping options are kept. mm_mapopt_update lets minimap2 adjust them to this index,
// which mm_map expects before it is used.
Aligner::Aligner(std::shared_ptr<const AlignerIndex> index, const AlignerOptions& options)
    : m_index(std::move(index)), m_options(std::make_unique<Options>()) {
    mm_idxopt_t index_options;
    apply(options, index_options, m_options->map);
    mm_mapopt_update(&m_options->map, static_cast<const mm_idx_t*>(m_index->handle()));
}

Aligner::~Aligner() = default;

// minimap2's mm_bseq1_t takes non-const char pointers, so the query name and bases are copied.
// Qualities are passed only when their length equals the sequence's. The kstring is reused for
// every SAM line and freed once at the end.
std::vector<AlignmentRecord> Aligner::align(const std::string& name, const std::string& sequence,
                                            const std::string& qstring) const {
    const auto* index = static_cast<const mm_idx_t*>(m_index->handle());
    const mm_mapopt_t& options = m_options->map;
    const int length = static_cast<int>(sequence.size());
    ThreadBuffer buffer;
    Regions found;
    found.regions = mm_map(index, length, sequence.c_str(), &found.count, buffer.buffer, &options, name.c_str());

    // minimap2 writes through non-const pointers but does not change the query.
    std::string query_name = name;
    std::string query_bases = sequence;
    std::string query_qualities = qstring;
    std::string comment;
    mm_bseq1_t query{length, 0, query_name.data(), query_bases.data(),
                     qstring.size() == sequence.size() ? query_qualities.data() : nullptr, comment.data()};
    kstring_t text{0, 0, nullptr};
    const mm_reg1_t* regions = found.regions;
    const auto sam_line = [&](int i) {
        text.l = 0;
        mm_write_sam3(&text, index, &query, 0, i, 1, &found.count, &regions, nullptr, options.flag, 0);
        std::string line(text.s, text.l);
        drop_transcript_strand(line);
        return line;
    };

    std::vector<AlignmentRecord> records;
    if (found.count == 0) {
        AlignmentRecord unaligned;
        unaligned.genome = "*";
        // Region index -1 asks mm_write_sam3 for the unmapped line.
        unaligned.sam_record = sam_line(-1);
        records.push_back(std::move(unaligned));
    }
    // The SAM primary first, then the others in minimap2's order.
    std::vector<int> order;
    // Example: regions [secondary, SAM primary, supplementary] with --secondary=no give the order
    // [1, 2]. With secondaries allowed, the order is [1, 0, 2].
    for (int i = 0; i < found.count; ++i) {
        if (found.regions[i].sam_pri != 0 && !is_secondary(found.regions[i])) {
            order.insert(order.begin(), i);
        } else if (!is_secondary(found.regions[i]) || (options.flag & MM_F_NO_PRINT_2ND) == 0) {
            order.push_back(i);
        }
    }
    for (const int i : order) {
        AlignmentRecord record = record_of(*index, found.regions[i], length);
        record.sam_record = sam_line(i);
        records.push_back(std::move(record));
    }
    std::free(text.s);
    return records;
}

// Indexes the target with the map-ont preset. The result comes from the first region that is the
// SAM primary, is not secondary and has CIGAR data. It returns nullopt when the index cannot be
// built or no region qualifies.
std::optional<PairAlignment> align_pair(const std::string& target, const std::string& query) {
    mm_idxopt_t index_options;
    mm_mapopt_t map_options;
    mm_set_opt(nullptr, &index_options, &map_options);
    mm_set_opt("map-ont", &index_options, &map_options);
    map_options.flag |= MM_F_CIGAR;
    const char* sequences[] = {target.c_str()};
    mm_idx_t* index = mm_idx_str(index_options.w, index_options.k, index_options.flag & MM_I_HPC,
                                 index_options.bucket_bits, 1, sequences, nullptr);
    if (index == nullptr) {
        return std::nullopt;
    }
    mm_mapopt_update(&map_options, index);
    std::optional<PairAlignment> best;
    {
        ThreadBuffer buffer;
        Regions found;
        found.regions = mm_map(index, static_cast<int>(query.size()), query.c_str(), &found.count, buffer.buffer,
                               &map_options, "query");
        for (int i = 0; i < found.count; ++i) {
            const mm_reg1_t& r = found.regions[i];
            if (r.sam_pri == 0 || is_secondary(r) || r.p == nullptr) {
                continue;
            }
            PairAlignment alignment;
            alignment.reverse = r.rev != 0;
            alignment.query_start = r.qs;
            alignment.query_end = r.qe;
            alignment.target_start = r.rs;
            alignment.target_end = r.re;
            alignment.matches = r.mlen;
            alignment.columns = r.blen;
            for (std::uint32_t k = 0; k < r.p->n_cigar; ++k) {
                const auto op = r.p->cigar[k] & 0xf;
                const auto length = static_cast<std::int32_t>(r.p->cigar[k] >> 4);
                // Only insertions become 'I'. Deletions and reference skips become 'D', and every
                // other operation is counted as 'M'.
                const char kind = op == MM_CIGAR_INS ? 'I' : op == MM_CIGAR_DEL || op == MM_CIGAR_N_SKIP ? 'D' : 'M';
                alignment.cigar.emplace_back(kind, length);
            }
            best = std::move(alignment);
            break;
        }
    }
    mm_idx_destroy(index);
    return best;
}

}  // namespace ferry_server
