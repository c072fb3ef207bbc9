#pragma once
// Alignment results of a called read: the layout of its alignment table, the metadata
// derived from the table, and the SAM records and BED lines of a finished read with the
// read's own tags, its modified-base tags and its move table.
//
// Stateless; concurrent calls on different reads are safe. Failures throw exceptions whose
// texts name the problem; a partly built result is never returned.

#include "data_wrappers/dataset.h"
#include "interfaces/read_holder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace interfaces {

class ReadAlignmentHelper {
public:
    // One SAM record with the BED lines of that alignment, none with a line terminator.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };
    using AlignmentSamLines = std::vector<AlignmentSamLine>;

    // Width of the reference name column; longer names do not fit.
    static constexpr std::uint64_t genome_name_size = 253;

    // Whether the read has an alignment table.
    static bool read_holder_contains_alignment_data(const ReadHolder& read);

    // An alignment table of `rows` zero-filled rows. Columns: Genome (text of 253),
    // Direction (Int8), GenomeStart, GenomeEnd, StrandStart, StrandEnd, NumEvents,
    // NumInsertions, NumDeletions, NumAligned, NumCorrect (Int32), Coverage, Identity,
    // Accuracy (Float), StrandScore, BedHits, MappingQuality (Int32), IsSecondary,
    // IsSupplementary (UInt8); 320 bytes per row.
    static keel::data_wrappers::v2::DataTable create_alignment_table(std::uint64_t rows);

    // A copy of the read's alignment table, rebuilt from the dataset's column list and
    // bytes. Throws std::runtime_error "Could not find align results in read holder" when
    // the read has none.
    static keel::data_wrappers::v2::DataTable create_alignment_table_from_read_holder(const ReadHolder& read);

    // Writes the "alignment_*" metadata of the first (primary) row and the numbers of
    // alignments, secondary and supplementary alignments. A table without rows gives counts
    // of 0 and removes the per-row keys, so that nothing describes an alignment that is
    // not there.
    static void copy_alignment_results_to_metadata(ReadHolder& read);

    // The server's SAM text ("alignment_sam_record") and BED text ("alignment_bed_lines")
    // split per alignment row: one SAM line each (a missing one reads as empty), and as many
    // BED lines as the row's BedHits while the text has lines left: the rows together never
    // get more BED lines than the text holds. Empty without an alignment table.
    static AlignmentSamLines extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& read);

    // Every output line of a finished read: the server's alignment records, or an unmapped
    // record when there are none (or the primary one is unplaced), with the modified-base
    // tags, the move-table tag (when `add_moves` is set and the read has a move table) and
    // the read's tags appended to the first line. `threshold` is the modified-base call
    // threshold on the 0-255 scale.
    static AlignmentSamLines extract_sam_and_bed_lines_from_read_holder(const ReadHolder& read, std::uint8_t threshold,
                                                                        bool add_moves);

    // The read's SAM tags (qs, mx, ch, rn, st, f5, ns, ts, sm/sd/sv, du, pt, pi, sp, TS,
    // RX, bh, dx), tab-separated, always ending with dx. Throws std::out_of_range
    // "Key '<key>' not found." when a key is stored with another type than its tag needs.
    static std::string get_read_field_tags(const ReadHolder& read);
};

}  // namespace interfaces
