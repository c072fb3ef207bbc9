// bam-file: BAM files and BGZF streams written and read by the library, so that independent
// tools can check them.
//
//   bam-file write OUT.bam < records.sam
//       the SAM text on standard input (header lines first) written as a BAM file
//   bam-file read IN.bam
//       the header text and every record of a BAM file as SAM text; the TLEN column shows
//       the record's own value (the library writes SAM text with TLEN 0)
//   bam-file bgzip < data > data.gz
//       standard input packed into BGZF blocks, with the end-of-file block
//   bam-file bgunzip < data.gz > data
//       every BGZF block on standard input, inflated
//   bam-file index IN.bai
//       the description of a BAI index file

#include "bam/bam_file.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int usage() {
    std::cerr << "usage: bam-file write OUT.bam < records.sam\n"
                 "       bam-file read IN.bam\n"
                 "       bam-file bgzip < data > data.gz\n"
                 "       bam-file bgunzip < data.gz > data\n"
                 "       bam-file index IN.bai\n";
    return 2;
}

int fail(const std::string& error) {
    std::cerr << "bam-file: " << error << '\n';
    return 1;
}

int write_bam(const std::string& path) {
    std::string header_text;
    std::vector<std::string> records;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line[0] == '@' && records.empty()) {
            header_text += line + '\n';
        } else if (!line.empty()) {
            records.push_back(line);
        }
    }
    keel::bam::AlignmentFileHeader header;
    std::string error;
    keel::bam::BamFileWriter writer;
    if (!keel::bam::AlignmentFileHeader::from_text(header_text, header, error) || !writer.open(path, header, error)) {
        return fail(error);
    }
    for (const std::string& record : records) {
        if (!writer.write_sam_line(record, error)) {
            return fail(error);
        }
    }
    return writer.close(error) ? 0 : fail(error);
}

// The record's SAM text with its own TLEN in the ninth column.
std::string with_tlen(const keel::bam::BamRecord& record) {
    std::string line = record.sam_line;
    std::size_t start = 0;
    for (int column = 0; column < 8; ++column) {
        start = line.find('\t', start) + 1;
    }
    const std::size_t end = line.find('\t', start);
    return line.replace(start, end - start, std::to_string(record.tlen));
}

int read_bam(const std::string& path) {
    keel::bam::BamFileReader reader;
    std::string error;
    if (!reader.open(path, error)) {
        return fail(error);
    }
    std::cout << reader.header().text;
    keel::bam::BamRecord record;
    while (reader.next(record, error)) {
        std::cout << with_tlen(record) << '\n';
    }
    return error.empty() ? 0 : fail(error);
}

int bgzip() {
    const std::vector<char> text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> input(text.begin(), text.end());
    std::uint64_t start = 0, end = 0, offset = 0;
    std::string error;
    if (!keel::bgzf::write_BGZF_blocks(std::cout, input, start, end, offset, error) ||
        !keel::bgzf::write_packed_BGZF_blocks(std::cout, keel::bgzf::eof_block(), start, end, offset, error)) {
        return fail(error);
    }
    return 0;
}

int bgunzip() {
    std::vector<std::uint8_t> block;
    std::string error;
    while (keel::bgzf::read_BGZF_block(std::cin, block, error)) {
        std::cout.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        block.clear();
    }
    return error.empty() ? 0 : fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::ios::sync_with_stdio(false);
    if (args.size() == 2 && args[0] == "write") {
        return write_bam(args[1]);
    }
    if (args.size() == 2 && args[0] == "read") {
        return read_bam(args[1]);
    }
    if (args.size() == 1 && args[0] == "bgzip") {
        return bgzip();
    }
    if (args.size() == 1 && args[0] == "bgunzip") {
        return bgunzip();
    }
    if (args.size() == 2 && args[0] == "index") {
        std::string error;
        return keel::bam::util::print_index_from_file(args[1], error) ? 0 : fail(error);
    }
    return usage();
}
