#pragma once
// ipc_tools::Message: one encoded request or reply, and the classification of wire
// buffers into message kinds.

#include "ipc_tools/message_schema_generated.h"

#include <zmq.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ipc_tools {

// Every kind of request and reply. The numbering is part of the protocol's diagnostics
// and never changes.
enum MessageType : std::int32_t {
    UNSET = 0,
    INVALID_PROTOCOL = 1,
    BAD_REQUEST = 2,
    CONNECT = 3,
    CONNECTED = 4,
    INVALID_CONFIG = 5,
    INVALID_BARCODE_KIT = 6,
    INVALID_ALIGNER_OPTIONS = 7,
    INVALID_INDEX = 8,
    INVALID_BED = 9,
    DISCONNECT = 10,
    DISCONNECTED = 11,
    TERMINATE = 12,
    SHUTTING_DOWN = 13,
    GET_STATISTICS = 14,
    RETURN_STATISTICS = 15,
    LOAD_CONFIG = 16,
    GET_CONFIGS = 17,
    RETURN_CONFIGS = 18,
    LOAD_INDEX = 19,
    GET_INDICES = 20,
    LOAD_BED = 21,
    PASS_FIRST_RAW_BLOCK = 22,
    NOT_READY = 23,
    PASS_NEXT_RAW_BLOCK = 24,
    PASS_READ_BATCH = 25,
    CLIENT_NOT_RECOGNISED = 26,
    RAW_BLOCK_ACCEPTED = 27,
    BATCH_ACCEPTED = 28,
    GET_FIRST_CALLED_BLOCK = 29,
    RETURN_FIRST_CALLED_BLOCK = 30,
    NONE_PENDING = 31,
    GET_NEXT_CALLED_BLOCK = 32,
    RETURN_NEXT_CALLED_BLOCK = 33,
    RETURN_COMPLETED_BATCH = 34,
    GET_BARCODE_KITS = 35,
    HEARTBEAT_PING = 36,
    HEARTBEAT_ECHO = 37,
    QUERY = 38,
    RESPONSE = 39,
    LOADING = 40,
    SUCCESS = 41,
    REQUEST_FAILED = 42,
    NO_MORE_DATA = 43,
};

constexpr std::int32_t NUM_MESSAGE_TYPES = 44;

// Carried in the number field of a QUERY request.
enum class QueryCode : std::uint32_t {
    undefined = 0,
    server_internal_state = 1,
    max = 2,
};

constexpr std::uint32_t PROTOCOL_VERSION_MAJOR = 22;
constexpr std::uint32_t PROTOCOL_VERSION_MINOR = 0;
constexpr std::uint32_t PROTOCOL_VERSION_PATCH = 0;

// The display name of a message type ("PASS_FIRST_RAW_BLOCK"), or "<unknown>".
std::string message_type_as_string(MessageType type);
// Parses a display name back; std::nullopt for anything else.
std::optional<MessageType> message_type_from_string(const std::string& name);
// "22.0.0"
std::string current_version_as_string();

MessageType simple_request_type(const skiff_ipc::SimpleRequestData* data);
MessageType simple_reply_type(const skiff_ipc::SimpleReplyData* data);
MessageType read_block_type(const skiff_ipc::ReadBlockData* data);
MessageType read_batch_type(const skiff_ipc::ReadBatchData* data);

// True for the kinds carried as SimpleRequestData / SimpleReplyData.
bool is_simple_request(MessageType type);
bool is_simple_reply(MessageType type);

// Builder memory for frames, shared by every thread of the process. Buffers of a block's
// size are kept when freed and handed out again: a fresh buffer of that size comes from the
// system zeroed page by page, which costs more than filling it. Small buffers go straight to
// the heap. Thread-safe; a buffer may be freed on another thread than the one that took it.
class FramePool final : public flatbuffers::Allocator {
public:
    // Buffers at least this large are pooled, in whole pages.
    static constexpr std::size_t POOLED_SIZE = std::size_t{64} << 10;
    static constexpr std::size_t PAGE_SIZE = std::size_t{4} << 10;
    // Free buffers kept, in bytes at most; beyond, freed buffers go back to the system.
    static constexpr std::size_t MAX_KEPT_BYTES = std::size_t{32} << 20;

    // The process's pool (never destroyed: frames may be freed while the process exits).
    static FramePool& instance();

    std::uint8_t* allocate(std::size_t size) override;
    void deallocate(std::uint8_t* p, std::size_t size) override;

    // Bytes of free buffers kept, and of pooled buffers handed out and not yet freed.
    std::size_t kept_bytes() const;
    std::size_t lent_bytes() const;
    // Pooled buffers handed out again instead of taken from the system.
    std::uint64_t reuses() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::size_t, std::uint8_t*>> m_free;  // capacity, buffer
    std::unordered_map<std::uint8_t*, std::size_t> m_lent;     // buffer, capacity
    std::size_t m_kept_bytes = 0;
    std::size_t m_lent_bytes = 0;
    std::uint64_t m_reuses = 0;
};

class Message {
public:
    // An empty message of type UNSET.
    Message() = default;
    // A simple request or reply; throws std::runtime_error for any other type.
    Message(MessageType type, const std::string& connection_id, unsigned number, const std::string& text);
    // Takes over a finished builder (root MessageData) without copying its buffer. If the
    // frame cannot be made the message stays empty (type UNSET); nothing is thrown. The
    // bytes live until ZeroMQ, every handle on the message and every holder of
    // frame_bytes() have let go.
    explicit Message(flatbuffers::FlatBufferBuilder& builder);
    // Wraps a received frame: too short leaves the message empty, a foreign file identifier
    // gives INVALID_PROTOCOL without keeping the frame, an unreadable buffer throws
    // std::runtime_error.
    explicit Message(zmq::message_t&& frame);

    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() = default;

    // A deep copy of the frame bytes, same type.
    Message copy() const;
    // A second handle on the same frame bytes, same type: the bytes are reference-counted
    // and freed when the last handle (or ZeroMQ, once it has sent one) lets go, so a queued
    // frame can be sent and still be offered again without copying it. The bytes must not
    // be changed through either handle. Frames of a few bytes may be copied instead.
    Message share();
    bool empty() const { return !m_frame.has_value(); }
    // Shared ownership of a built frame's bytes, so that data inside the frame (a read's
    // samples) can be read in place after the frame has been sent; null for received or
    // empty messages. The bytes must not be changed.
    std::shared_ptr<const void> frame_bytes() const { return m_built_bytes; }
    MessageType get_type() const { return m_type; }
    // Frame size in bytes (0 when empty).
    std::size_t size() const { return m_frame ? m_frame->size() : 0; }
    // Bytes held for an aligned copy of a received frame whose bytes are misaligned for
    // reading; 0 for frames read in place (every built message) and after the frame left.
    std::size_t aligned_copy_capacity() const { return m_aligned_copy.capacity() * sizeof(AlignedChunk); }

    // Moves the frame into `dst` for sending and leaves this message empty. An empty
    // message gives a zero-length frame.
    void transfer_to_zmq(zmq::message_t& dst);

    // The verified root table. Throws std::runtime_error "Invalid MessageData in Message."
    // when the buffer fails verification or lacks a part that readers rely on.
    const skiff_ipc::MessageData* get_message_data() const;
    // The sender's version; {0, 0, 0} for empty, UNSET and INVALID_PROTOCOL messages.
    skiff_ipc::ProtocolVersion get_protocol_version() const;

    // Convenience readers of a simple request or reply (verified); empty / 0 when absent
    // or when the message is not simple.
    std::string get_text() const;
    std::uint32_t get_number() const;
    std::string get_connection_id() const;

    static MessageType check_message_type(const skiff_ipc::MessageData* root);

private:
    const std::uint8_t* aligned_data() const;

    MessageType m_type = UNSET;
    std::optional<zmq::message_t> m_frame;
    // The frame is a builder's buffer, aligned for reading in place wherever it starts.
    bool m_built_here = false;
    // The builder's buffer of a built frame, shared with ZeroMQ's free callback.
    std::shared_ptr<const void> m_built_bytes;
    // Filled only when a received frame's bytes do not start on an 8-byte boundary.
    struct alignas(8) AlignedChunk {
        std::uint8_t bytes[8];
    };
    mutable std::vector<AlignedChunk> m_aligned_copy;
    // The root once verified, so that readers do not verify (or copy) again. Cleared
    // whenever the frame moves: small frames live inside the zmq message object itself.
    mutable const skiff_ipc::MessageData* m_verified_root = nullptr;
};

// A QUERY request carrying `code`; `code` must not be undefined (contract).
Message create_query_request(QueryCode code);
// The query code of a QUERY message (contract); codes above 2 are reported as 2.
QueryCode get_query_code(const Message& message);

}  // namespace ipc_tools
