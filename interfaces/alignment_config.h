#pragma once
// The part of the aligner's configuration that the client reads when it writes SAM tags.
// The server side of the system owns the full configuration; a read carries this one in its
// target configurations only when its host put it there.

#include <string>

namespace interfaces::alignment {

struct AlignmentConfig {
    // Path of the bed file whose regions alignments are checked against; empty when none.
    std::string bed_file;
};

}  // namespace interfaces::alignment
