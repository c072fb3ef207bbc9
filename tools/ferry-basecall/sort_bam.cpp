/*
 * Sorts a BAM file in place by reference, position and strand while holding a bounded amount of
 * memory, then indexes it through htslib. Records are read one at a time into a chunk. When the
 * chunk's estimated size reaches the limit, it is stable-sorted and spilled to a temporary BAM
 * beside the input. At the end, the spilled chunks are merged through a priority queue, or, if
 * nothing spilled, the held chunk is sorted and written directly. Output goes to PATH.sorted,
 * which replaces the input only after it has closed whole. Once reading has begun, every failing
 * return first removes the chunk files.
 */
#include "tools/ferry-basecall/sort_bam.h"

#include <htslib/hts.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <queue>
#include <tuple>
#include <vector>

namespace ferry_basecall {
namespace {

// These deleters let unique_ptr own htslib handles, so each early return closes the files and
// frees the headers and records it opened.
struct FileCloser {
    void operator()(samFile* file) const { sam_close(file); }
};
struct HeaderFree {
    void operator()(sam_hdr_t* header) const { sam_hdr_destroy(header); }
};
struct RecordFree {
    void operator()(bam1_t* record) const { bam_destroy1(record); }
};
using File = std::unique_ptr<samFile, FileCloser>;
using Header = std::unique_ptr<sam_hdr_t, HeaderFree>;
using Record = std::unique_ptr<bam1_t, RecordFree>;

// Unmapped reads (no reference) after every placed one.
std::tuple<std::uint32_t, std::int64_t, bool> key_of(const bam1_t* record) {
    // tid is -1 for a record with no reference; cast to unsigned it becomes 4294967295, above any
    // real reference index, so such records compare last. At equal tid and pos, forward (false)
    // sorts before reverse (true).
    return {static_cast<std::uint32_t>(record->core.tid), record->core.pos, bam_is_rev(record)};
}

// The records of one chunk, sorted, in a temporary file.
bool spill(std::vector<Record>& chunk, const sam_hdr_t* header, const std::filesystem::path& path,
           std::string& error) {
    // A stable sort keeps records with equal keys in the order they were read, which the merge
    // then carries across chunks.
    std::stable_sort(chunk.begin(), chunk.end(),
                     [](const Record& a, const Record& b) { return key_of(a.get()) < key_of(b.get()); });
    // Fast compression: the chunk is read once more and removed.
    File out(sam_open(path.c_str(), "wb1"));
    // The header is written first, so each chunk is a complete BAM that the merge can open with
    // sam_hdr_read.
    if (!out || sam_hdr_write(out.get(), header) < 0) {
        error = "cannot write " + path.string();
        return false;
    }
    for (const auto& record : chunk) {
        if (sam_write1(out.get(), header, record.get()) < 0) {
            error = "cannot write " + path.string();
            return false;
        }
    }
    // The records are released once written, and the caller resets its byte count to match.
    chunk.clear();
    // release() hands the handle to sam_close, so its return code, which reports a failed final
    // flush, is checked and the deleter does not close it a second time.
    if (sam_close(out.release()) < 0) {
        error = "cannot write " + path.string();
        return false;
    }
    return true;
}

}  // namespace

bool sort_and_index_bam(const std::filesystem::path& path, std::size_t memory, std::string& error) {
    File in(sam_open(path.c_str(), "rb"));
    // The header is null if either the open or the header read failed, so one message covers both.
    Header header(in ? sam_hdr_read(in.get()) : nullptr);
    if (!header) {
        error = "cannot read " + path.string() + " to sort it";
        return false;
    }
    std::vector<std::filesystem::path> chunks;
    // Errors are collected into ec and ignored, so cleanup never throws and a chunk file that was
    // never created is simply skipped.
    const auto remove_chunks = [&chunks]() {
        std::error_code ec;
        for (const auto& chunk : chunks) {
            std::filesystem::remove(chunk, ec);
        }
    };
    std::vector<Record> chunk;
    std::size_t held = 0;
    for (;;) {
        Record record(bam_init1());
        const int result = sam_read1(in.get(), header.get(), record.get());
        // sam_read1 returns -1 at a clean end of file and less than -1 for a damaged record.
        if (result < -1) {
            error = path.string() + " is damaged; cannot sort it";
            remove_chunks();
            return false;
        }
        if (result == -1) {
            break;
        }
        // This estimate counts each record's fixed part plus its variable data. The chunk spills
        // on the record that reaches the limit, so it can exceed `memory` by that one record.
        held += sizeof(bam1_t) + record->l_data;
        chunk.push_back(std::move(record));
        if (held >= memory) {
            auto spilled = path;
            // The suffix index equals the chunk's position in `chunks`, giving
            // reads.bam.sort.0.bam, reads.bam.sort.1.bam and so on, each distinct.
            spilled += ".sort." + std::to_string(chunks.size()) + ".bam";
            chunks.push_back(spilled);
            if (!spill(chunk, header.get(), spilled, error)) {
                remove_chunks();
                return false;
            }
            held = 0;
        }
    }
    // The input is closed before the sorted copy is written, because that copy is renamed over it
    // later.
    in.reset();

    // Only the in-memory header changes here; the chunk files keep the old header, and the sorted
    // output is written with this one.
    if (sam_hdr_update_hd(header.get(), "SO", "coordinate") < 0) {
        error = "cannot mark the header of " + path.string() + " as sorted";
        remove_chunks();
        return false;
    }
    auto sorted = path;
    sorted += ".sorted";
    File out(sam_open(sorted.c_str(), "wb"));
    if (!out || sam_hdr_write(out.get(), header.get()) < 0) {
        error = "cannot write " + sorted.string();
        remove_chunks();
        return false;
    }
    const auto write = [&](const bam1_t* record) { return sam_write1(out.get(), header.get(), record) >= 0; };
    bool written = true;
    // Nothing spilled, so the records still held in `chunk` are the whole file.
    if (chunks.empty()) {
        // Everything fitted: sorted here, no spill.
        std::stable_sort(chunk.begin(), chunk.end(),
                         [](const Record& a, const Record& b) { return key_of(a.get()) < key_of(b.get()); });
        for (const auto& record : chunk) {
            written = written && write(record.get());
        }
    } else {
        // The records held since the last spill become the final chunk, so the merge sees every
        // record.
        if (!chunk.empty()) {
            auto spilled = path;
            spilled += ".sort." + std::to_string(chunks.size()) + ".bam";
            chunks.push_back(spilled);
            if (!spill(chunk, header.get(), spilled, error)) {
                remove_chunks();
                return false;
            }
        }
        // A k-way merge holding one record per chunk; equal keys go in chunk order, which keeps
        // the order written.
        std::vector<File> inputs;
        std::vector<Header> headers;
        std::vector<Record> heads;
        using Entry = std::pair<std::tuple<std::uint32_t, std::int64_t, bool>, std::size_t>;
        // A min-heap ordered by (key, chunk index). Each chunk has at most one entry, for the
        // record currently in heads[i].
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            inputs.emplace_back(sam_open(chunks[i].c_str(), "rb"));
            headers.emplace_back(inputs.back() ? sam_hdr_read(inputs.back().get()) : nullptr);
            heads.emplace_back(bam_init1());
            if (!headers.back()) {
                error = "cannot read " + chunks[i].string();
                remove_chunks();
                return false;
            }
            // A chunk that yields no first record adds nothing to the queue.
            if (sam_read1(inputs[i].get(), headers[i].get(), heads[i].get()) >= 0) {
                queue.emplace(key_of(heads[i].get()), i);
            }
        }
        // Each popped chunk is refilled with its next record. A failed write ends the loop and is
        // reported after the chunk files are removed.
        while (!queue.empty() && written) {
            const auto i = queue.top().second;
            queue.pop();
            written = write(heads[i].get());
            // -1 means this chunk is exhausted, so it simply leaves the queue.
            const int result = sam_read1(inputs[i].get(), headers[i].get(), heads[i].get());
            if (result >= 0) {
                queue.emplace(key_of(heads[i].get()), i);
            } else if (result < -1) {
                error = "cannot read " + chunks[i].string();
                remove_chunks();
                return false;
            }
        }
    }
    remove_chunks();
    if (!written || sam_close(out.release()) < 0) {
        error = "cannot write " + sorted.string();
        return false;
    }
    std::error_code ec;
    // The sorted copy sits in the same folder, so the rename replaces the input in one step and no
    // half-sorted file is ever left at `path`.
    std::filesystem::rename(sorted, path, ec);
    if (ec) {
        error = "cannot replace " + path.string() + ": " + ec.message();
        return false;
    }
    // The index is built from the renamed file, so the .bai matches the final path; a min_shift of
    // 0 makes htslib write BAI rather than CSI.
    if (sam_index_build(path.c_str(), 0) < 0) {
        error = "cannot index " + path.string();
        return false;
    }
    return true;
}

}  // namespace ferry_basecall
