#pragma once
// A client that speaks raw wire messages over a REQ socket, for tests that drive a server
// without the client engine: registration, read blocks and batches built the way the client
// builds them, and pulling called reads back block by block.

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"

#include <zmq.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace readferry_test {

// One called read or piece as it came back, its called blocks joined.
struct ReturnedRead {
    ipc_tools::MessageType arrived_in = ipc_tools::UNSET;  // RETURN_FIRST_CALLED_BLOCK or RETURN_COMPLETED_BATCH
    std::uint32_t read_tag = 0;
    std::uint32_t sub_tag = 0;
    std::int32_t split_point = 0;
    std::string read_id;
    std::string strand_id;
    std::uint32_t duration = 0;
    std::uint64_t start_time = 0;
    std::uint32_t num_blocks = 0;             // as the first block announced it
    std::vector<std::size_t> bases_per_block;  // as the blocks arrived
    std::string sequence;
    std::string qstring;
    bool has_moves = false;
    std::vector<std::uint8_t> moves;
    std::vector<std::uint8_t> first_move_per_block;  // where the blocks' move parts start
    std::uint32_t num_moves = 0;
    std::uint32_t sequence_length = 0;
    std::uint32_t model_stride = 0;
    std::uint32_t trimmed_samples = 0;
    float mean_qscore = 0.f;
    float median = 0.f;
    float med_abs_dev = 0.f;
    std::string model_version_id;
};

class WireClient {
public:
    explicit WireClient(const std::string& address);

    // One exchange. Throws std::runtime_error when no reply comes within 10 s.
    ipc_tools::Message exchange(ipc_tools::Message request);
    // A simple request carrying this client's connection id.
    ipc_tools::Message exchange(ipc_tools::MessageType type, unsigned number = 0, const std::string& text = "");

    // LOAD_CONFIG then CONNECT; keeps and returns the connection id. Throws std::runtime_error
    // when either is refused.
    std::string register_client(const std::string& config = "ferry_dna_fast");
    const std::string& id() const { return m_id; }
    void set_id(std::string id) { m_id = std::move(id); }

    // The messages the client sends for one read cut into blocks of `block_size` samples, and
    // for reads packed into one batch.
    std::vector<ipc_tools::Message> read_blocks(const interfaces::ReadHolder& read, std::uint64_t block_size) const;
    ipc_tools::Message read_batch(const std::vector<interfaces::ReadHolder>& reads) const;
    // Sends the messages in order, stopping at the first reply that is not an acceptance;
    // returns the reply types.
    std::vector<ipc_tools::MessageType> push(std::vector<ipc_tools::Message> messages);

    // One GET_FIRST_CALLED_BLOCK and the GET_NEXT_CALLED_BLOCK requests the read needs. The
    // first reply's type and number go to `reply_type` and `number` when given.
    std::vector<ReturnedRead> pull(bool with_moves, ipc_tools::MessageType* reply_type = nullptr,
                                   std::uint32_t* number = nullptr);
    // Pulls until at least `count` reads and pieces came back, or 20 s passed.
    std::vector<ReturnedRead> collect(std::size_t count, bool with_moves);

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::string m_id;
};

}  // namespace readferry_test
