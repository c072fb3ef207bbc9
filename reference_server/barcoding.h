#pragma once
// Barcode classification of called sequences against the client's kits, with the barcode
// sequences of the signal model, and trimming of what was found.
//
// A kit's barcode n is searched as BARCODE_FLANK + barcode at the front of the read (within
// its first SEARCH_WINDOW bases) and as the reverse complement of that at the rear (within its
// last SEARCH_WINDOW bases), by semi-global edit distance: the element must align whole, the
// read around it is free. An end's score is 1 - edits / BARCODE_LENGTH (0 at worst); an end
// points at a barcode when its best score is at least MIN_SCORE and at least MIN_MARGIN above
// the best other barcode there.
//
// A read is classified as the barcode its ends point at: both ends at one barcode (variant
// "both"), or one end alone ("front" or "rear") unless both ends are required (the option
// "require_barcodes_both_ends", or a kit marked both-ends). Ends that point at two different
// barcodes, or nothing found, leave the read "unclassified" (kit "unclassified", variant
// "n/a"), with the best scores seen still reported. The arrangement is the barcode's name
// from the kit's pattern; "barcode_list" restricts the barcodes searched to those names. Kits
// without a numbered range have no barcodes to search.

#include "reference_server/caller.h"
#include "reference_server/catalogue.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferry_server {

struct BarcodingSettings {
    std::vector<KitEntry> kits;
    bool require_both_ends = false;
    bool trim = false;                      // "enable_trim_barcodes"
    std::vector<std::string> barcode_list;  // barcode names; empty: every barcode of the kits
};

struct BarcodeEnd {
    float score = 0.f;
    std::int32_t index = 0;            // front: first base of the match; rear: one past its last base
    std::int32_t foundseq_length = 0;  // bases of the read in the match
};

struct BarcodeCall {
    std::string arrangement = "unclassified";
    std::string kit = "unclassified";
    std::string variant = "n/a";
    float score = 0.f;
    BarcodeEnd front;
    BarcodeEnd rear;
    // Bases trimmed off the front and the rear of the sequence as called (0 unless trimming).
    std::int32_t trim_front = 0;
    std::int32_t trim_rear = 0;
};

class BarcodeClassifier {
public:
    static constexpr std::size_t SEARCH_WINDOW = 150;
    static constexpr float MIN_SCORE = 0.8f;
    static constexpr float MIN_MARGIN = 0.1f;

    // Throws std::runtime_error for a kit whose name pattern cannot name its barcodes.
    explicit BarcodeClassifier(BarcodingSettings settings);

    BarcodeCall classify(std::string_view sequence) const;
    bool trims() const { return m_settings.trim; }
    // Barcodes searched.
    std::size_t candidates() const { return m_candidates.size(); }

private:
    struct Candidate {
        std::string name;
        const KitEntry* kit;
        std::string front;  // flank + barcode
        std::string rear;   // its reverse complement
    };
    BarcodingSettings m_settings;
    std::vector<Candidate> m_candidates;
};

// Removes bases from the ends of a called piece, with their qualities, moves and methylation
// probabilities; the samples of the front bases become trimmed samples.
void trim_bases(CalledPiece& piece, std::size_t front, std::size_t rear, std::uint32_t stride);

}  // namespace ferry_server
