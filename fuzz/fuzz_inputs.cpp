/*
 * Runs each kind of outside input through the library's readers: reply frames through verification
 * and the reply readers, pull replies through the read decoder, connection and server-state texts
 * through their parsers, SAM lines and alignment files through record round trips, and POD5 bytes
 * through the file reader and the chunk decoder. Results are discarded; only crashes, sanitizer
 * reports and the `fail` aborts on broken round trips or unnamed errors count. `called_reads`
 * keeps a process-wide `NextBlockServer`, adapter and four queued reads. `serve_next` must set
 * each input's next-block frame before that input is decoded.
 */
#include "fuzz/fuzz_inputs.h"

#include "bam/alignment_file_header.h"
#include "bam/bam_file.h"
#include "bam/bam_utils.h"
#include "bam/bgzf_utils.h"
#include "interfaces/read_alignment.h"
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"
#include "readferry/connection_protocol.h"
#include "readferry/read_buffer.h"
#include "readferry/read_processing_protocol.h"
#include "readferry/request_broker_adapter.h"
#include "readferry/server_proxy.h"
#include "signal_files/pod5_files.h"
#include "support/reads.h"

#include <boost/log/core.hpp>
#include <zmq.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace readferry_fuzz {

namespace {

// Aborting instead of throwing makes the fuzzer record the input as a crash, even where a caller
// would catch the exception.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << "fuzz: " << what << '\n';
    std::abort();
}

// Reads every field a client may read of a called block, so the sanitizers see any read
// outside the verified buffer.
std::size_t touch_called(const skiff_ipc::CalledBlockData* called) {
    // A block without called data reads nothing and counts zero.
    if (called == nullptr) {
        return 0;
    }
    // The fields are summed only so each read has a use; the total itself means nothing.
    std::size_t n = called->num_moves() + called->sequence_length();
    if (called->sequence()) n += called->sequence()->size();
    if (called->qstring()) n += called->qstring()->size();
    if (called->moves()) n += called->moves()->size();
    if (const auto* mods = called->base_mod_data()) {
        n += mods->base_mod_probs()->size();  // present whenever the table is (verified)
    }
    if (const auto* barcoding = called->barcoding()) {
        n += static_cast<std::size_t>(barcoding->front()->index() + barcoding->rear()->index());
    }
    if (const auto* alignments = called->alignments()) {
        for (const auto* alignment : *alignments) {
            if (alignment->genome()) n += alignment->genome()->size();
            if (alignment->sam_record()) n += alignment->sam_record()->size();
        }
    }
    return n;
}

// Answers the decoder's next-block requests from a thread of its own, with the frame the
// current input names (at most three times per input, NONE_PENDING after that), so that an
// input stating many blocks costs a few round trips and not thousands.
class NextBlockServer {
public:
    // The process id in the socket path keeps fuzzers running side by side on one machine from
    // binding the same path.
    NextBlockServer()
        : m_address("ipc:///tmp/readferry-fuzz-" + std::to_string(::getpid()) + ".sock"),
          m_context(1),
          m_socket(m_context, zmq::socket_type::rep) {
        // A linger of 0 lets the socket close at exit without waiting on replies that no client
        // will collect.
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.bind(m_address);
        // The thread starts only after the bind, so no request can arrive at an unbound socket.
        m_thread = std::thread([this] { serve(); });
    }
    ~NextBlockServer() {
        // `serve` polls in 20 ms slices, so it sees the flag and returns within about one slice,
        // and the join does not hang.
        m_stop = true;
        m_thread.join();
        ::unlink(m_address.substr(std::strlen("ipc://")).c_str());
    }
    NextBlockServer(const NextBlockServer&) = delete;
    NextBlockServer& operator=(const NextBlockServer&) = delete;

    const std::string& address() const { return m_address; }

    // The bytes are copied because `data` lives only as long as the current input. An empty frame
    // makes every next-block request get NONE_PENDING.
    void serve_next(const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(m_mutex);
        m_next.assign(data, data + size);
        // Resetting the count gives each input its own three answers.
        m_served = 0;
    }

private:
    static constexpr int MAX_NEXT_BLOCKS = 3;

    void serve() {
        while (!m_stop) {
            zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
            // Polling with a timeout, not blocking in `recv`, is what lets the loop check
            // `m_stop`.
            if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) == 0) {
                continue;
            }
            zmq::message_t frame;
            // A failed receive sends nothing, which keeps the REP socket's strict
            // receive-then-send order.
            if (!m_socket.recv(frame, zmq::recv_flags::none)) {
                continue;
            }
            const ipc_tools::Message request(std::move(frame));
            zmq::message_t out;
            {
                std::lock_guard lock(m_mutex);
                // Every received request gets exactly one reply, so the REP socket never stalls.
                // For example, four GET_NEXT_CALLED_BLOCK requests on one input get the frame
                // three times and NONE_PENDING on the fourth.
                if (request.get_type() == ipc_tools::GET_NEXT_CALLED_BLOCK && !m_next.empty() &&
                    m_served < MAX_NEXT_BLOCKS) {
                    ++m_served;
                    out = zmq::message_t(m_next.data(), m_next.size());
                } else {
                    // A ping gets its echo so the adapter sees a live server; any other request is
                    // told nothing is pending.
                    ipc_tools::Message reply(request.get_type() == ipc_tools::HEARTBEAT_PING ? ipc_tools::HEARTBEAT_ECHO
                                                                                              : ipc_tools::NONE_PENDING,
                                             "", 0, "");
                    reply.transfer_to_zmq(out);
                }
            }
            m_socket.send(out, zmq::send_flags::none);
        }
    }

    std::string m_address;
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::uint8_t> m_next;
    int m_served = 0;
    std::thread m_thread;
};

}  // namespace

void reply_frame(const std::uint8_t* data, std::size_t size) {
    zmq::message_t frame(data, size);
    try {
        ipc_tools::Message message(std::move(frame));
        // An empty message has nothing for the getters below to read, so it stops here.
        if (message.empty()) {
            return;
        }
        (void)message.get_protocol_version();
        (void)message.get_text();
        (void)message.get_number();
        (void)message.get_connection_id();
        // Each `content_as_*` below yields null unless the union holds that table, so at most one
        // of the block and batch readers reads anything.
        const auto* root = message.get_message_data();
        switch (message.get_type()) {
            case ipc_tools::RETURN_CONFIGS:
                // A config reply whose barcoding data is unusable is reported as InvalidResponse,
                // which is a clean report and not a finding.
                try {
                    (void)readferry::server_proxy::extract_barcoding_arrangements(message);
                } catch (const ipc_tools::InvalidResponse&) {
                }
                break;
            case ipc_tools::RETURN_STATISTICS:
                (void)readferry::server_proxy::get_stats_from_message(*root->content_as_ServerStats());
                break;
            default: break;
        }
        if (const auto* block = root->content_as_ReadBlockData()) {
            (void)touch_called(block->called_data());
        }
        if (const auto* batch = root->content_as_ReadBatchData(); batch != nullptr && batch->blocks() != nullptr) {
            for (const auto* block : *batch->blocks()) {
                (void)touch_called(block->called_data());
            }
        }
    } catch (const std::runtime_error&) {
        // An unreadable frame is reported, never read.
    }
}

void called_reads(const std::uint8_t* data, std::size_t size) {
    // Four bytes are the length prefix of the reply, so a shorter input has no reply to decode.
    if (size < 4) {
        return;
    }
    // The server, adapter and connection are made once per process; connecting again for each
    // input would cost far more than the decode.
    static NextBlockServer server;
    static readferry::RequestBrokerAdapter adapter;
    static const bool prepared = [] {
        // Lost-read warnings and the like would only slow the runs down.
        boost::log::core::get()->set_logging_enabled(false);
        // The server is live and always answers: the timeout only has to outlast a sanitizer
        // build on a loaded machine.
        if (!adapter.prepare_connection(server.address(), 10000)) {
            fail("the next-block server does not answer: " + readferry::to_string(adapter.error_state()));
        }
        return true;
    }();
    (void)prepared;

    std::uint32_t stated = 0;
    // `memcpy` reads the prefix without an unaligned load.
    std::memcpy(&stated, data, 4);  // little-endian, as on every machine this runs on
    // The stated length is clamped to what follows. With size 100 and stated 60, the reply is
    // bytes 4..63 and the 36 bytes after it are the next block. With stated 0xffffffff, the reply
    // is all 96 bytes and the next block is empty.
    const std::size_t first_size = std::min<std::size_t>(stated, size - 4);
    const std::uint8_t* first = data + 4;
    // This must come before the decode so the server answers this input's requests with this
    // input's frame.
    server.serve_next(first + first_size, size - 4 - first_size);

    // Four reads in flight, sent as one batch (how a read went does not change how it comes
    // back: a long called read is fetched in blocks all the same).
    readferry::ReadBuffer buffer;
    buffer.set_block_size(1000);
    buffer.set_max_input_queue_size(100);
    buffer.set_connection_id("fuzz");
    // Tags 1 to 4 are the reads a reply may name; a reply for any other tag has no read to match.
    std::list<interfaces::ReadHolder> in_flight;
    for (std::uint64_t tag = 1; tag <= 4; ++tag) {
        in_flight.push_back(readferry_test::flat_read(tag, 100));
    }
    // `fail` is used here because a queue refusal is a harness fault, not a finding about the
    // input.
    if (buffer.queue_reads(in_flight, 0) != readferry::BufferQueueReadsResult::success) {
        fail("the reads were not queued");
    }
    // The queue is drained so that all four reads count as sent and a pull reply for them is
    // accepted.
    while (buffer.num_queued_reads() > 0) {
        (void)buffer.next_read_messages();
        buffer.reads_submitted();
    }

    try {
        // The reply is only the first `first_size` bytes; the rest is served to the decoder's
        // next-block requests through `adapter`.
        const ipc_tools::Message reply(zmq::message_t(first, first_size));
        if (reply.empty()) {
            return;
        }
        readferry::ReadProcessingProtocol protocol;
        protocol.set_connection_id("fuzz");
        (void)protocol.take_pull_reply(&buffer, &adapter, reply);
    } catch (const std::runtime_error&) {
        return;  // an unreadable frame never reaches the decoder
    }

    // What the decoder accepted, as a host renders it.
    std::list<interfaces::ReadHolder> reads;
    // Only reads the decoder finished come out, and their alignments are rendered to SAM and BED
    // lines to reach the fields a host would read.
    buffer.get_reads_out(reads);
    for (const auto& read : reads) {
        try {
            (void)interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true);
        } catch (const std::runtime_error&) {
        } catch (const std::out_of_range&) {
        }
    }
}

void connection_text(const std::uint8_t* data, std::size_t size) {
    // The same text goes to all three parsers; a parse failure is an answer, not a finding.
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)ipc_tools::connection_string::get_kvps(text);
    (void)ipc_tools::ConnectedInfo::parse(text);
    std::string error;
    (void)ipc_tools::ConnectionInfo::parse(text, error);
}

// The text is both merged into a ConnectedInfo and parsed for its server information, two separate
// readers of the same JSON.
void server_state(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ipc_tools::ConnectedInfo info;
    readferry::add_server_state_data(info, text);
    std::string server_information;
    (void)readferry::parse_info_from_full_server_state(text, server_information);
}

void sam_line(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    // The header is parsed once per process. If its fixed text is refused, the harness itself is
    // broken, so that aborts.
    static const keel::bam::AlignmentFileHeader header = [] {
        keel::bam::AlignmentFileHeader result;
        std::string error;
        if (!keel::bam::AlignmentFileHeader::from_text("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n",
                                                       result, error)) {
            fail("header: " + error);
        }
        return result;
    }();
    std::string error;
    keel::bam::BamRecord record;
    // References are resolved against chr1 (1000) and chr2 (500) only, so a line naming any other
    // reference goes down the parser's error path.
    if (keel::bam::util::parse_sam_line_to_bam_record(line, record, header.references, error)) {
        // A parsed record survives its binary form unchanged.
        std::vector<std::uint8_t> bytes;
        if (record.serialise(bytes, error)) {
            keel::bam::ByteCursor cursor(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
            keel::bam::BamRecord again;
            std::vector<std::uint8_t> bytes_again;
            // The comparison is between two serialisations, so a field lost or changed on reading
            // back shows up as a byte difference.
            if (!again.deserialise(cursor, header.references, error) || !again.serialise(bytes_again, error) ||
                bytes_again != bytes) {
                fail("a parsed record does not read back from its binary form: " + error);
            }
        }
        (void)keel::bam::util::update_sam_line(header.references, record, error);
    }
    // The key stays 0 if the line does not parse, and packing is still tried with it, so BGZF
    // packing sees unparsed lines too.
    std::uint64_t key = 0;
    (void)keel::bam::util::parse_sam_line_get_sorting_key(line, key, header.references, error);
    std::vector<std::uint8_t> packed;
    keel::bam::BamRecordIndexFileInfo index_info;
    (void)keel::bam::util::pack_sam_line_to_BGZF_blocks(packed, index_info, key, line, header, error);
    keel::bam::AlignmentFileHeader parsed;
    (void)keel::bam::AlignmentFileHeader::from_text(line, parsed, error);
}

void alignment_file(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    {
        std::istringstream in(bytes);
        std::vector<std::uint8_t> out;
        // The loop reads blocks until the reader reports an end or an error; only memory faults
        // matter.
        while (keel::bgzf::read_BGZF_block(in, out, error)) {
        }
    }
    const keel::bam::RefSeqList references = {{"chr1", 1000}, {"chr2", 500}};
    {
        keel::bam::ByteCursor cursor(std::span<const std::uint8_t>(data, size));
        keel::bam::BamRecord record;
        // `start` is the offset where the current record began, so each record is compared with
        // exactly its own bytes of `data`.
        std::size_t start = 0;
        // A record that was read writes back to exactly the bytes it was read from.
        while (cursor.remaining() > 0 && record.deserialise(cursor, references, error)) {
            std::vector<std::uint8_t> again;
            if (!record.serialise(again, error) ||
                !std::equal(again.begin(), again.end(), data + start, data + cursor.position())) {
                fail("a decoded record does not write back to its bytes: " + error);
            }
            start = cursor.position();
        }
    }
    {
        keel::bam::BamFileReader reader;
        // The reader takes ownership of a stream over its own copy of the input.
        if (reader.open(std::make_unique<std::istringstream>(bytes), error)) {
            keel::bam::BamRecord record;
            while (reader.next(record, error)) {
            }
        }
    }
    {
        std::istringstream in(bytes);
        std::ostringstream out;
        (void)keel::bam::util::print_index(in, "fuzz.bai", out, error);
    }
}

void pod5_file(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const std::string name = "fuzz.pod5";
    auto reader = ferry_files::open_pod5_bytes(std::vector<std::uint8_t>(data, data + size), name, error);
    // `rfind(prefix, 0) == 0` tests that the error starts with "fuzz.pod5: ", so every refusal
    // must name the file.
    if (!reader && error.rfind(name + ": ", 0) != 0) {
        fail("a POD5 file was refused without its name: " + error);
    }
    ferry_files::SignalRead read;
    while (reader && reader->next(read, error)) {
        if (read.read_id.size() != 36 || read.run_metadata == nullptr) {
            fail("a POD5 read came without its id or run");
        }
    }
    // An error left after the read loop must name the file too.
    if (!error.empty() && error.rfind(name + ": ", 0) != 0) {
        fail("a damaged POD5 read was reported without the file's name: " + error);
    }
    // The whole input as a chunk of as many samples as its first two bytes say.
    if (size >= 2) {
        std::vector<std::int16_t> samples;
        // The count is little-endian, at most 65535. For example, first bytes 0x10 and 0x02 give
        // 0x0210, which is 528 samples.
        const std::uint32_t count = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
        // The size is checked only when the decoder reports success; a refused chunk may leave
        // `samples` in any state.
        if (ferry_files::decode_vbz_chunk(std::span(data + 2, size - 2), count, samples, error) &&
            samples.size() != count) {
            fail("a chunk decoded to another number of samples than asked");
        }
    }
}

}  // namespace readferry_fuzz
