#pragma once
// Alignment of called sequences with minimap2: the reference index a LOAD_INDEX builds, the
// aligner options the server accepts, and one record per alignment of a read (primary,
// secondary, supplementary) with the SAM line minimap2 writes for it.
//
// Options (the text of "minimap_opt_string", words separated by spaces): "-x PRESET" (any
// preset minimap2 knows, applied before the other options as minimap2 does), "-k N" and
// "-w N" (index k-mer and window; they take effect when the index is built), "-m N" (minimal
// chaining score), "-r N" (chaining bandwidth), "-N N" (secondary alignments kept at most) and
// "--secondary=yes|no". Anything else is refused with a reason.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry_server {

struct AlignerOptions {
    std::string preset;  // empty: minimap2's defaults
    std::optional<int> kmer;
    std::optional<int> window;
    std::optional<int> min_chain_score;
    std::optional<int> bandwidth;
    std::optional<int> best_n;
    bool secondary = true;

    // nullopt with the reason in `problem` when the text holds an option we do not accept.
    static std::optional<AlignerOptions> parse(const std::string& text, std::string& problem);
};

// One alignment of a read, as the AlignmentResults table carries it.
struct AlignmentRecord {
    std::string genome;  // "*" for a read that aligned nowhere
    std::int32_t genome_start = 0;
    std::int32_t genome_end = 0;
    std::int32_t strand_start = 0;  // on the read as called
    std::int32_t strand_end = 0;
    std::int32_t num_events = 0;  // read bases in the aligned span
    std::int32_t num_insertions = 0;
    std::int32_t num_deletions = 0;
    std::int32_t num_aligned = 0;  // bases in match/mismatch columns
    std::int32_t num_correct = 0;  // bases that match the reference
    float coverage = 0.f;          // aligned span / read length
    float identity = 0.f;          // correct / aligned
    float accuracy = 0.f;          // correct / (aligned + insertions + deletions)
    std::int32_t strand_score = 0;  // the alignment score
    std::string sam_record;
    std::int32_t bed_hits = 0;
    std::string bed_line;  // one line per hit, separated by line feeds
    char direction = '*';  // '+', '-', or '*' when unaligned
    std::int32_t mapping_quality = 0;
    bool is_secondary = false;
    bool is_supplementary = false;
};

// A minimap2 index of a FASTA file. Immutable once built; any number of threads may align
// against it at once.
class AlignerIndex {
public:
    // Builds the index; throws std::runtime_error when the file cannot be indexed.
    AlignerIndex(const std::string& fasta_path, const AlignerOptions& options);
    ~AlignerIndex();
    AlignerIndex(const AlignerIndex&) = delete;
    AlignerIndex& operator=(const AlignerIndex&) = delete;

    const void* handle() const { return m_index; }

private:
    void* m_index = nullptr;  // mm_idx_t, kept out of this header
};

// Mapping against one index with one client's options.
class Aligner {
public:
    Aligner(std::shared_ptr<const AlignerIndex> index, const AlignerOptions& options);
    ~Aligner();
    Aligner(const Aligner&) = delete;
    Aligner& operator=(const Aligner&) = delete;

    // Every alignment of the read, the primary first; one unaligned record ("*") when none.
    std::vector<AlignmentRecord> align(const std::string& name, const std::string& sequence,
                                       const std::string& qstring) const;

private:
    std::shared_ptr<const AlignerIndex> m_index;
    struct Options;
    std::unique_ptr<Options> m_options;  // mm_mapopt_t, kept out of this header
};

// The best alignment of one sequence against another, gaps and all, for pairing duplex strands.
struct PairAlignment {
    bool reverse = false;  // the query aligns as its reverse complement
    std::int32_t query_start = 0;
    std::int32_t query_end = 0;
    std::int32_t target_start = 0;
    std::int32_t target_end = 0;
    std::int32_t matches = 0;
    std::int32_t columns = 0;  // alignment length, gaps included
    // (operation, length) along the target: 'M', 'I' (query only) or 'D' (target only); for a
    // reverse alignment the query is read as its reverse complement.
    std::vector<std::pair<char, std::int32_t>> cigar;
};
std::optional<PairAlignment> align_pair(const std::string& target, const std::string& query);

}  // namespace ferry_server
