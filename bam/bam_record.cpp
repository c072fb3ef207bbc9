#include "bam/bam_record.h"

namespace keel::bam {

std::size_t AuxNumericalArray::element_width(char subtype) {
    switch (subtype) {
    case 'c':
    case 'C':
        return 1;
    case 's':
    case 'S':
        return 2;
    case 'i':
    case 'I':
    case 'f':
        return 4;
    default:
        return 0;
    }
}

}  // namespace keel::bam
