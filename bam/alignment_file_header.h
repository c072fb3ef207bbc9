#pragma once
// The header of an alignment file: its SAM header text and the reference sequences that
// records point into by index.

#include "bam/bam_record.h"

#include <string>

namespace keel::bam {

struct AlignmentFileHeader {
    // SAM header lines ("@HD", "@SQ", ...), each ending in a line feed; may be empty.
    std::string text;
    // The references in the order of the @SQ lines.
    RefSeqList references;

    // A header of this text, with the references of its @SQ lines (name from SN, length
    // from LN). Fails for an @SQ line without SN or LN, or with an LN that is not a number.
    static bool from_text(const std::string& text, AlignmentFileHeader& header, std::string& error);
};

}  // namespace keel::bam
