/*
 * Talks to a server over a REQ socket at the message level, for tests that need control over each
 * request. register_client loads a configuration and connects, storing the connection id that
 * every message built by read_blocks, read_batch and the typed exchange carries, so it must come
 * first. push sends built messages until one is refused; pull fetches called reads, from a
 * completed batch or block by block, and rebuilds each into a ReturnedRead; collect repeats pull
 * until enough reads arrive.
 */
#include "support/wire_client.h"

#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "support/eventually.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace readferry_test {

using namespace ipc_tools;

namespace {

// Wraps content in a MessageData carrying this build's protocol version and the connection id,
// finishing the buffer so it can become a Message.
Message finish(flatbuffers::FlatBufferBuilder& builder, const std::string& connection_id, skiff_ipc::Content type,
               flatbuffers::Offset<void> content) {
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    builder.Finish(
        skiff_ipc::CreateMessageData(builder, &version, builder.CreateString(connection_id), type, content), "0022");
    return Message(builder);
}

std::uint64_t duration_of(const interfaces::ReadHolder& read) {
    const std::uint64_t* duration = nullptr;
    if (!read.metadata.extract("duration", duration)) {
        throw std::runtime_error("read without duration");
    }
    return *duration;
}

std::string text_of(const flatbuffers::String* text) { return text ? text->str() : std::string(); }

// Fills the fields a read carries once, from its first block; the called-data fields stay at their
// defaults when the block has none.
ReturnedRead first_part(const skiff_ipc::ReadBlockData& block, MessageType arrived_in) {
    ReturnedRead read;
    read.arrived_in = arrived_in;
    read.read_tag = block.read_tag();
    read.sub_tag = block.sub_tag();
    read.split_point = block.split_point();
    read.read_id = text_of(block.read_id());
    read.strand_id = text_of(block.strand_id());
    read.duration = block.duration();
    read.start_time = block.start_time();
    read.num_blocks = block.num_blocks();
    if (const auto* called = block.called_data()) {
        read.num_moves = called->num_moves();
        read.sequence_length = called->sequence_length();
        read.model_stride = called->model_stride();
        read.trimmed_samples = called->trimmed_samples();
        read.mean_qscore = called->mean_qscore();
        read.median = called->median();
        read.med_abs_dev = called->med_abs_dev();
        read.model_version_id = text_of(called->model_version_id());
    }
    return read;
}

// Adds one block's bases, quality characters and moves to the read in arrival order, recording per
// block its base count and its first move when it has one.
void append_part(ReturnedRead& read, const skiff_ipc::ReadBlockData& block) {
    const auto* called = block.called_data();
    if (called == nullptr) {
        throw std::runtime_error("called block without called data");
    }
    const std::string sequence = text_of(called->sequence());
    read.bases_per_block.push_back(sequence.size());
    read.sequence += sequence;
    read.qstring += text_of(called->qstring());
    if (const auto* moves = called->moves()) {
        read.has_moves = true;
        if (moves->size() > 0) {
            read.first_move_per_block.push_back(moves->Get(0));
        }
        read.moves.insert(read.moves.end(), moves->begin(), moves->end());
    }
}

}  // namespace

WireClient::WireClient(const std::string& address) : m_context(1), m_socket(m_context, zmq::socket_type::req) {
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.connect(address);
}

Message WireClient::exchange(Message request) {
    zmq::message_t frame;
    request.transfer_to_zmq(frame);
    m_socket.send(frame, zmq::send_flags::none);
    zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
    // Waits at most 30 s; a REQ socket allows one receive after each send, so exchanges run
    // strictly one at a time.
    if (zmq::poll(&item, 1, std::chrono::milliseconds(30000)) == 0) {
        throw std::runtime_error("no reply within 30 s");
    }
    zmq::message_t reply;
    if (!m_socket.recv(reply)) {
        throw std::runtime_error("no reply frame");
    }
    return Message(std::move(reply));
}

Message WireClient::exchange(MessageType type, unsigned number, const std::string& text) {
    return exchange(Message(type, m_id, number, text));
}

std::string WireClient::register_client(const std::string& config) {
    // LOAD_CONFIG and CONNECT go out with an empty connection id, since none exists yet; the id
    // comes from the text of the CONNECTED reply.
    const auto loaded = exchange(Message(LOAD_CONFIG, "", 0, config));
    if (loaded.get_type() != SUCCESS) {
        throw std::runtime_error("LOAD_CONFIG answered " + message_type_as_string(loaded.get_type()));
    }
    ConnectionInfo info;
    info.config_name = config;
    info.client_name = "wire_client";
    info.timeout_interval = 10000;
    const auto connected = exchange(Message(CONNECT, "", 2, info.build_connection_string()));
    const auto parsed = ConnectedInfo::parse(connected.get_text());
    if (connected.get_type() != CONNECTED || !parsed) {
        throw std::runtime_error("CONNECT answered " + message_type_as_string(connected.get_type()) + " " +
                                 connected.get_text());
    }
    m_id = parsed->connection_id;
    return m_id;
}

std::vector<Message> WireClient::read_blocks(const interfaces::ReadHolder& read, std::uint64_t block_size) const {
    const std::uint64_t duration = duration_of(read);
    // Rounds up: a duration of 10000 with block_size 4000 gives 3 blocks of 4000, 4000 and 2000
    // samples; a duration of 0 gives no messages.
    const std::uint64_t blocks = (duration + block_size - 1) / block_size;
    std::vector<Message> messages;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t offset = i * block_size;
        const std::uint64_t length = std::min(block_size, duration - offset);
        // The starting size is only a hint; flatbuffers grows the buffer when needed.
        flatbuffers::FlatBufferBuilder builder((length + 118) * 2);
        const auto block = append_read_block_data(builder, read, length, i, blocks, offset);
        messages.push_back(finish(builder, m_id, skiff_ipc::Content::ReadBlockData, block.Union()));
    }
    return messages;
}

Message WireClient::read_batch(const std::vector<interfaces::ReadHolder>& reads) const {
    std::uint64_t total = 0;
    for (const auto& read : reads) {
        total += duration_of(read);
    }
    // Each read goes whole, as block 0 of 1 at offset 0, into one batch.
    flatbuffers::FlatBufferBuilder builder((total + 100 * reads.size() + 20) * 2);
    std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks;
    for (const auto& read : reads) {
        blocks.push_back(append_read_block_data(builder, read, duration_of(read), 0, 1, 0));
    }
    const auto batch =
        skiff_ipc::CreateReadBatchDataDirect(builder, skiff_ipc::ReadBatchType::PASS_READ_BATCH, &blocks);
    return finish(builder, m_id, skiff_ipc::Content::ReadBatchData, batch.Union());
}

std::vector<MessageType> WireClient::push(std::vector<Message> messages) {
    std::vector<MessageType> replies;
    for (auto& message : messages) {
        replies.push_back(exchange(std::move(message)).get_type());
        // Stops at the first reply that is neither acceptance, so the last entry is then the
        // refusal and later messages are never sent.
        if (replies.back() != RAW_BLOCK_ACCEPTED && replies.back() != BATCH_ACCEPTED) {
            break;
        }
    }
    return replies;
}

std::vector<ReturnedRead> WireClient::pull(bool with_moves, MessageType* reply_type, std::uint32_t* number) {
    const Message reply = exchange(GET_FIRST_CALLED_BLOCK, with_moves ? 1 : 0);
    // reply_type and number, when given, receive the first reply's type and number even when no
    // read comes back.
    if (reply_type != nullptr) {
        *reply_type = reply.get_type();
    }
    if (number != nullptr) {
        *number = reply.get_number();
    }
    std::vector<ReturnedRead> reads;
    // In a completed batch each block is a whole read, so its first and only part come from the
    // same block.
    if (reply.get_type() == RETURN_COMPLETED_BATCH) {
        const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
        if (batch->blocks() != nullptr) {
            for (const auto* block : *batch->blocks()) {
                reads.push_back(first_part(*block, RETURN_COMPLETED_BATCH));
                append_part(reads.back(), *block);
            }
        }
        return reads;
    }
    if (reply.get_type() != RETURN_FIRST_CALLED_BLOCK) {
        return reads;
    }
    const auto* first = reply.get_message_data()->content_as_ReadBlockData();
    ReturnedRead read = first_part(*first, RETURN_FIRST_CALLED_BLOCK);
    append_part(read, *first);
    // The remaining blocks are asked for by read tag and strand id; each must come back as
    // RETURN_NEXT_CALLED_BLOCK with index i, or the pull throws. A read with num_blocks of 0 or 1
    // needs no further request.
    for (std::uint32_t i = 1; i < read.num_blocks; ++i) {
        const Message next = exchange(GET_NEXT_CALLED_BLOCK, read.read_tag, read.strand_id);
        if (next.get_type() != RETURN_NEXT_CALLED_BLOCK) {
            throw std::runtime_error("GET_NEXT_CALLED_BLOCK answered " + message_type_as_string(next.get_type()));
        }
        const auto* block = next.get_message_data()->content_as_ReadBlockData();
        if (block->block_index() != i) {
            throw std::runtime_error("called block " + std::to_string(block->block_index()) + " instead of " +
                                     std::to_string(i));
        }
        append_part(read, *block);
    }
    reads.push_back(std::move(read));
    return reads;
}

std::vector<ReturnedRead> WireClient::collect(std::size_t count, bool with_moves) {
    std::vector<ReturnedRead> reads;
    // eventually's result is not checked: after its default patience of 60 s the reads gathered so
    // far are returned, possibly fewer than count, and since one pull can bring a whole batch
    // there may also be more.
    eventually([&] {
        for (auto& read : pull(with_moves)) {
            reads.push_back(std::move(read));
        }
        return reads.size() >= count;
    });
    return reads;
}

}  // namespace readferry_test
