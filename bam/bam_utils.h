#pragma once
// The text side of SAM support: unmapped records for reads without alignments, parsing SAM
// records into BamRecord and writing them back, and the key that orders records by
// reference and position; records packed into BGZF blocks, and a description of BAI index
// files.
//
// Bad input never throws: every operation returns false and writes the reason into `error`;
// the output may then be partly filled and must not be used.

#include "bam/alignment_file_header.h"
#include "bam/bam_record.h"
#include "data_wrappers/dataset.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace keel::bam::util {

// An unmapped record: name, flag 4, no reference, position or CIGAR, then the sequence and
// quality string ("*" when empty); tab-separated, no line terminator. Fails when the two
// differ in length, the name is empty, or any of the three holds a character that is not
// printable ASCII (a space or tab would break the record apart).
bool make_unmapped_sam_line(std::string& line, const std::string& read_name, const std::string& sequence,
                            const std::string& qstring, std::string& error);

// Parses one SAM record (a trailing line terminator is allowed) into `record`, resolving
// RNAME and RNEXT through `references` (-1 when "*" or not listed). A CIGAR of more than
// 65535 operations is stored as "kSmN" with the full CIGAR in a "CG" array field, as BAM
// requires.
bool parse_sam_line_to_bam_record(const std::string& line, BamRecord& record, const RefSeqList& references,
                                  std::string& error);

// Rewrites record.sam_line from the record's fields. TLEN is always written as 0; a "CG"
// array standing in for a long CIGAR is turned back into the CIGAR column.
bool update_sam_line(const RefSeqList& references, BamRecord& record, std::string& error);

// The sorting key of a SAM record, from its RNAME and POS.
bool parse_sam_line_get_sorting_key(const std::string& line, std::uint64_t& key, const RefSeqList& references,
                                    std::string& error);

// ref_id in the high 32 bits, the sign-extended position in the whole word: compared
// unsigned, records without a reference (-1) sort after all others.
std::uint64_t calculate_sorting_key(std::int32_t ref_id, std::int32_t pos);

// The modified-base tags of a read: "MM:Z:...", tab, "ML:B:C...", tab, "MN:i:<length>".
// `alphabet` names the probability channels, whitespace-separated: a canonical base (A, C,
// G, T) followed by its modification codes (one letter, or digits for a ChEBI number);
// the probability of base j in channel i is probabilities[j * channels + i] on the 0-255
// scale. `context` (may be empty) restricts bases to motifs, in the text form of
// BaseModContext. A base without a motif is listed where any of its modifications reaches
// `threshold`; a base with one is listed at every motif hit. Fails on a probability count
// that does not match the sequence and alphabet, or a malformed modification code. Throws
// std::runtime_error "Invalid base modification context string." for a context it cannot
// read and std::out_of_range "map::at" for a modification code before any canonical base.
bool generate_modbase_string(std::string& tags, const std::string& sequence, const std::string& alphabet,
                             const std::string& context,
                             keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                             std::uint8_t threshold, std::string& error);
// The same without a context.
bool generate_modbase_string(std::string& tags, const std::string& sequence, const std::string& alphabet,
                             keel::data_wrappers::v2::VecView<const std::uint8_t> probabilities,
                             std::uint8_t threshold, std::string& error);

// The move table as "mv:B:c,<stride>,<move>,...". Values of 127 or more are written as
// several elements of at most 127 that add up to them (200 as 127,73; 127 as 127,0), so
// every element fits the signed byte type. Fails for an empty table.
bool generate_move_table_string(std::string& tag, keel::data_wrappers::v2::VecView<const std::uint8_t> moves,
                                std::int8_t stride, std::string& error);

// Appends the record's binary form packed into BGZF blocks of its own, and reports what an
// index writer needs of it and its sorting key.
bool pack_bam_record_to_BGZF_blocks(std::vector<std::uint8_t>& out, BamRecordIndexFileInfo& index_info,
                                    std::uint64_t& sort_key, const BamRecord& record, std::string& error);

// The same for a SAM record, parsed against the header's references.
bool pack_sam_line_to_BGZF_blocks(std::vector<std::uint8_t>& out, BamRecordIndexFileInfo& index_info,
                                  std::uint64_t& sort_key, const std::string& line, const AlignmentFileHeader& header,
                                  std::string& error);

// Describes a BAI index file on standard output, one line per fact: the references, their
// bins and chunks (virtual offsets split into file offset and offset in the block), the
// mapped and unmapped counts of each reference's pseudo-bin, the linear index and the
// count of records without coordinates. Fails for a file that cannot be opened, is not a
// BAI file, or is truncated or malformed; what was printed before stays printed.
bool print_index_from_file(const std::string& path, std::string& error);
// The same, written to `out`.
bool print_index_from_file(const std::string& path, std::ostream& out, std::string& error);
// The same for index bytes read from `in`; `path` names them in the error texts.
bool print_index(std::istream& in, const std::string& path, std::ostream& out, std::string& error);

}  // namespace keel::bam::util
