/*
 * Frames and reads the protocol's FlatBuffers messages over ZeroMQ. A Message wraps either a frame
 * received from zmq or one built here from a FlatBufferBuilder; a built buffer is shared between
 * the Message and zmq through a shared_ptr that zmq's free callback releases. The type is worked
 * out at construction from the root's union tag and, for simple requests and replies, from the
 * tables below that map wire codes to MessageType. Every reader goes through get_message_data,
 * which aligns the frame if needed, verifies it, checks the parts readers depend on and caches the
 * root until the frame moves. FramePool is a process-wide allocate/deallocate pair that keeps
 * large freed buffers, up to a byte limit, for reuse.
 */
#include "ipc_tools/ipc_tools.h"

#include "common/contract.h"

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ipc_tools {

namespace {

// Checked at bytes 4 to 7 of each frame, the FlatBuffers identifier position after the 4-byte root
// offset; a frame shorter than MIN_FRAME_SIZE cannot hold both.
constexpr const char* FILE_IDENTIFIER = "0022";
constexpr std::size_t MIN_FRAME_SIZE = 8;
// The widest scalar of the schema is 8 bytes (and its one struct needs 4). The verifier
// checks every field's alignment relative to the frame's start, so a frame starting on an
// 8-byte boundary is read in place; ZeroMQ's received frames do (their bytes follow a
// 40-byte header in one allocation).
constexpr std::size_t ALIGNMENT = 8;

// Indexed by MessageType value: message_type_as_string and message_type_from_string rely on this
// order matching the enum exactly.
constexpr std::array<const char*, NUM_MESSAGE_TYPES> message_type_names{
    "UNSET", "INVALID_PROTOCOL", "BAD_REQUEST", "CONNECT", "CONNECTED", "INVALID_CONFIG", "INVALID_BARCODE_KIT",
    "INVALID_ALIGNER_OPTIONS", "INVALID_INDEX", "INVALID_BED", "DISCONNECT", "DISCONNECTED", "TERMINATE",
    "SHUTTING_DOWN", "GET_STATISTICS", "RETURN_STATISTICS", "LOAD_CONFIG", "GET_CONFIGS", "RETURN_CONFIGS",
    "LOAD_INDEX", "GET_INDICES", "LOAD_BED", "PASS_FIRST_RAW_BLOCK", "NOT_READY", "PASS_NEXT_RAW_BLOCK",
    "PASS_READ_BATCH", "CLIENT_NOT_RECOGNISED", "RAW_BLOCK_ACCEPTED", "BATCH_ACCEPTED", "GET_FIRST_CALLED_BLOCK",
    "RETURN_FIRST_CALLED_BLOCK", "NONE_PENDING", "GET_NEXT_CALLED_BLOCK", "RETURN_NEXT_CALLED_BLOCK",
    "RETURN_COMPLETED_BATCH", "GET_BARCODE_KITS", "HEARTBEAT_PING", "HEARTBEAT_ECHO", "QUERY", "RESPONSE",
    "LOADING", "SUCCESS", "REQUEST_FAILED", "NO_MORE_DATA"};

// Index = SimpleRequestType code.
constexpr std::array<MessageType, 15> request_types{
    CONNECT,         DISCONNECT,  TERMINATE,        GET_STATISTICS,   LOAD_CONFIG,
    GET_CONFIGS,     GET_FIRST_CALLED_BLOCK, GET_NEXT_CALLED_BLOCK, LOAD_INDEX, GET_INDICES,
    LOAD_BED,        GET_BARCODE_KITS, HEARTBEAT_PING, QUERY,          NO_MORE_DATA};

// Index = SimpleReplyType code.
constexpr std::array<MessageType, 19> reply_types{
    CONNECTED,          DISCONNECTED,   SHUTTING_DOWN,  INVALID_CONFIG,  INVALID_BARCODE_KIT,
    CLIENT_NOT_RECOGNISED, RAW_BLOCK_ACCEPTED, BATCH_ACCEPTED, NOT_READY, NONE_PENDING,
    BAD_REQUEST,        INVALID_INDEX,  INVALID_BED,    HEARTBEAT_ECHO,  RESPONSE,
    LOADING,            SUCCESS,        REQUEST_FAILED, INVALID_ALIGNER_OPTIONS};

// Linear search returning a type's wire code, its position in the table, or -1 when the table
// lacks it; e.g. code_of(request_types, LOAD_INDEX) is 8.
template <std::size_t N>
int code_of(const std::array<MessageType, N>& table, MessageType type) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i] == type) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

[[noreturn]] void invalid_message_data() { throw std::runtime_error("Invalid MessageData in Message."); }

// The schema marks nothing required, but readers rely on these parts whenever their
// parent is present; a buffer without them is as unreadable as one that fails to verify.
bool called_data_complete(const skiff_ipc::CalledBlockData* called) {
    // A block without called data has nothing further to check.
    if (called == nullptr) {
        return true;
    }
    if (const auto* barcoding = called->barcoding(); barcoding != nullptr) {
        if (barcoding->front() == nullptr || barcoding->rear() == nullptr) {
            return false;
        }
    }
    if (const auto* mods = called->base_mod_data(); mods != nullptr && mods->base_mod_probs() == nullptr) {
        return false;
    }
    return true;
}

bool required_parts_present(const skiff_ipc::MessageData* root) {
    // Every accepted message must carry a version, because get_protocol_version dereferences it
    // without a check.
    if (root->version() == nullptr) {
        return false;
    }
    const auto tag = root->content_type();
    if (tag == skiff_ipc::Content::NONE) {
        return true;
    }
    // A tag other than NONE without its table is rejected, so later readers of an accepted root
    // always find the table the tag names.
    if (root->content() == nullptr) {
        return false;
    }
    switch (tag) {
        case skiff_ipc::Content::ReadBlockData:
            return called_data_complete(root->content_as_ReadBlockData()->called_data());
        case skiff_ipc::Content::ReadBatchData: {
            const auto* blocks = root->content_as_ReadBatchData()->blocks();
            if (blocks != nullptr) {
                for (const auto* block : *blocks) {
                    if (!called_data_complete(block->called_data())) {
                        return false;
                    }
                }
            }
            return true;
        }
        default:
            return true;
    }
}

// ZeroMQ's share of a built frame's bytes.
using BuiltBytes = std::shared_ptr<flatbuffers::DetachedBuffer>;
// zmq's free callback: deleting the heap-held shared_ptr drops zmq's share, and the DetachedBuffer
// is freed once the Message's share is gone too.
void release_built_bytes(void* /*data*/, void* hint) { delete static_cast<BuiltBytes*>(hint); }

// Rounds up to whole pages: PAGE_SIZE + 1 becomes 2 * PAGE_SIZE, while an exact multiple stays as
// it is.
std::size_t pooled_capacity(std::size_t size) {
    return (size + FramePool::PAGE_SIZE - 1) / FramePool::PAGE_SIZE * FramePool::PAGE_SIZE;
}

}  // namespace

// Created once on first use and never deleted, so deallocate still works during static
// destruction.
FramePool& FramePool::instance() {
    static auto* pool = new FramePool();
    return *pool;
}

// Sizes below POOLED_SIZE bypass the pool through new[]. Callers must pass deallocate the same
// size they asked for here, so that it picks delete[] for these.
std::uint8_t* FramePool::allocate(std::size_t size) {
    if (size < POOLED_SIZE) {
        return new std::uint8_t[size];
    }
    const std::size_t wanted = pooled_capacity(size);
    {
        std::lock_guard lock(m_mutex);
        // The smallest kept buffer that fits, unless it is more than twice the size asked for.
        auto best = m_free.end();
        for (auto free = m_free.begin(); free != m_free.end(); ++free) {
            // Best fit within a factor of two: when 8 pages are wanted, kept buffers of 16 and 10
            // pages qualify and 10 is chosen, while one of 17 pages is passed over.
            if (free->first >= wanted && free->first <= 2 * wanted && (best == m_free.end() || free->first < best->first)) {
                best = free;
            }
        }
        if (best != m_free.end()) {
            // Removing by moving the last entry into the hole keeps removal constant-time; both
            // searches scan the whole list, so the list's order does not matter.
            const auto [capacity, buffer] = *best;
            *best = m_free.back();
            m_free.pop_back();
            m_kept_bytes -= capacity;
            // The real capacity is recorded because the caller only knows the size it asked for;
            // deallocate uses the capacity to keep the buffer at its true size.
            m_lent.emplace(buffer, capacity);
            m_lent_bytes += capacity;
            ++m_reuses;
            return buffer;
        }
        // None fits: a kept buffer just too small for the frames now being built would only
        // add to what is kept. The largest one smaller than asked goes back to the system.
        auto smaller = m_free.end();
        for (auto free = m_free.begin(); free != m_free.end(); ++free) {
            if (free->first < wanted && (smaller == m_free.end() || free->first > smaller->first)) {
                smaller = free;
            }
        }
        // At most one smaller buffer is released per miss: the largest one below wanted.
        if (smaller != m_free.end()) {
            m_kept_bytes -= smaller->first;
            ::operator delete(smaller->second);
            *smaller = m_free.back();
            m_free.pop_back();
        }
    }
    auto* buffer = static_cast<std::uint8_t*>(::operator new(wanted));
    // The buffer is allocated outside the lock. If recording it in m_lent throws, the fresh buffer
    // is freed before the exception is rethrown.
    try {
        std::lock_guard lock(m_mutex);
        m_lent.emplace(buffer, wanted);
        m_lent_bytes += wanted;
    } catch (...) {
        ::operator delete(buffer);
        throw;
    }
    return buffer;
}

// A pooled pointer missing from m_lent gets capacity 0 and is freed. A lent one is kept only while
// the kept total stays within MAX_KEPT_BYTES, and is freed otherwise.
void FramePool::deallocate(std::uint8_t* p, std::size_t size) {
    if (p == nullptr) {
        return;
    }
    if (size < POOLED_SIZE) {
        delete[] p;
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        const auto lent = m_lent.find(p);
        const std::size_t capacity = lent == m_lent.end() ? 0 : lent->second;
        if (lent != m_lent.end()) {
            m_lent.erase(lent);
            m_lent_bytes -= capacity;
        }
        if (capacity != 0 && m_kept_bytes + capacity <= MAX_KEPT_BYTES) {
            try {
                m_free.emplace_back(capacity, p);
                m_kept_bytes += capacity;
                return;
            } catch (...) {
                // No room to note it: it goes back to the system below.
            }
        }
    }
    ::operator delete(p);
}

// These counters are read under the same mutex that allocate and deallocate hold.
std::size_t FramePool::kept_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_kept_bytes;
}

std::size_t FramePool::lent_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_lent_bytes;
}

std::uint64_t FramePool::reuses() const {
    std::lock_guard lock(m_mutex);
    return m_reuses;
}

// Values outside the table give "<unknown>" instead of indexing past it.
std::string message_type_as_string(MessageType type) {
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || index >= NUM_MESSAGE_TYPES) {
        return "<unknown>";
    }
    return message_type_names[static_cast<std::size_t>(index)];
}

// Exact, case-sensitive match; the matching index is cast back to the enum.
std::optional<MessageType> message_type_from_string(const std::string& name) {
    for (std::size_t i = 0; i < message_type_names.size(); ++i) {
        if (name == message_type_names[i]) {
            return static_cast<MessageType>(i);
        }
    }
    return std::nullopt;
}

std::string current_version_as_string() {
    return std::to_string(PROTOCOL_VERSION_MAJOR) + "." + std::to_string(PROTOCOL_VERSION_MINOR) + "." +
           std::to_string(PROTOCOL_VERSION_PATCH);
}

// The wire code is widened to 64 bits before the range check, so a negative or too-large code
// becomes UNSET instead of indexing past the table.
MessageType simple_request_type(const skiff_ipc::SimpleRequestData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    const auto code = static_cast<std::int64_t>(data->type());
    return code >= 0 && code < static_cast<std::int64_t>(request_types.size())
               ? request_types[static_cast<std::size_t>(code)]
               : UNSET;
}

// The same check against reply_types: code 18 is INVALID_ALIGNER_OPTIONS, and 19 is already UNSET.
MessageType simple_reply_type(const skiff_ipc::SimpleReplyData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    const auto code = static_cast<std::int64_t>(data->type());
    return code >= 0 && code < static_cast<std::int64_t>(reply_types.size()) ? reply_types[static_cast<std::size_t>(code)]
                                                                              : UNSET;
}

// Block kinds 0 to 3 map to the two raw and the two called block messages; append_read_block_data
// writes kind PASS_FIRST_RAW_BLOCK for block 0 and PASS_NEXT_RAW_BLOCK for the rest.
MessageType read_block_type(const skiff_ipc::ReadBlockData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    switch (static_cast<std::uint32_t>(data->type())) {
        case 0: return PASS_FIRST_RAW_BLOCK;
        case 1: return PASS_NEXT_RAW_BLOCK;
        case 2: return RETURN_FIRST_CALLED_BLOCK;
        case 3: return RETURN_NEXT_CALLED_BLOCK;
        default: return UNSET;
    }
}

MessageType read_batch_type(const skiff_ipc::ReadBatchData* data) {
    if (data == nullptr) {
        return UNSET;
    }
    switch (static_cast<std::uint32_t>(data->type())) {
        case 0: return PASS_READ_BATCH;
        case 1: return RETURN_COMPLETED_BATCH;
        default: return UNSET;
    }
}

// A type has the simple form only when it appears in that table; block and batch messages such as
// PASS_FIRST_RAW_BLOCK are neither request nor reply here.
bool is_simple_request(MessageType type) { return code_of(request_types, type) >= 0; }
bool is_simple_reply(MessageType type) { return code_of(reply_types, type) >= 0; }

// Reads only union tags and the small tables they name, without verifying. The built-frame
// constructor passes an unverified root it has just built; the received-frame constructor passes
// one from get_message_data.
MessageType Message::check_message_type(const skiff_ipc::MessageData* root) {
    if (root == nullptr) {
        return UNSET;
    }
    // A union tag without its table must not be followed.
    switch (root->content_type()) {
        case skiff_ipc::Content::SimpleRequestData: return simple_request_type(root->content_as_SimpleRequestData());
        case skiff_ipc::Content::SimpleReplyData: return simple_reply_type(root->content_as_SimpleReplyData());
        case skiff_ipc::Content::ReadBlockData: return read_block_type(root->content_as_ReadBlockData());
        case skiff_ipc::Content::ReadBatchData: return read_batch_type(root->content_as_ReadBatchData());
        case skiff_ipc::Content::ConfigData: return RETURN_CONFIGS;
        case skiff_ipc::Content::ServerStats: return RETURN_STATISTICS;
        default: return UNSET;
    }
}

// The type decides the content: a simple request when it is in request_types, otherwise a simple
// reply, with its table position as the wire code. An empty text or connection id is left out of
// the buffer and reads back as empty. m_type is set to the requested type only if the builder
// constructor produced a frame.
Message::Message(MessageType type, const std::string& connection_id, unsigned number, const std::string& text) {
    const int request_code = code_of(request_types, type);
    const int reply_code = code_of(reply_types, type);
    if (request_code < 0 && reply_code < 0) {
        throw std::runtime_error("Invalid MessageType for simple message constructor.");
    }
    flatbuffers::FlatBufferBuilder builder(256);
    const auto text_offset = text.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(text);
    flatbuffers::Offset<void> content;
    skiff_ipc::Content content_type;
    if (request_code >= 0) {
        content = skiff_ipc::CreateSimpleRequestData(builder, static_cast<skiff_ipc::SimpleRequestType>(request_code),
                                                     number, text_offset)
                      .Union();
        content_type = skiff_ipc::Content::SimpleRequestData;
    } else {
        content = skiff_ipc::CreateSimpleReplyData(builder, static_cast<skiff_ipc::SimpleReplyType>(reply_code), number,
                                                   text_offset)
                      .Union();
        content_type = skiff_ipc::Content::SimpleReplyData;
    }
    const auto id_offset =
        connection_id.empty() ? flatbuffers::Offset<flatbuffers::String>() : builder.CreateString(connection_id);
    const skiff_ipc::ProtocolVersion version(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
    // Finishing with FILE_IDENTIFIER puts it at bytes 4 to 7, where the received-frame constructor
    // checks it.
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, id_offset, content_type, content), FILE_IDENTIFIER);
    *this = Message(builder);
    if (!empty()) {
        m_type = type;
    }
}

Message::Message(flatbuffers::FlatBufferBuilder& builder) {
    try {
        // Release detaches the finished buffer so it outlives the builder; the Message and zmq
        // then each hold a share of it.
        auto bytes = std::make_shared<flatbuffers::DetachedBuffer>(builder.Release());
        auto* data = bytes->data();
        const auto size = bytes->size();
        // zmq takes its share of the bytes through the free callback only once the message
        // exists; until then the unique_ptr releases that share on failure.
        auto zmq_share = std::make_unique<BuiltBytes>(bytes);
        zmq::message_t frame(data, size, release_built_bytes, zmq_share.get());
        zmq_share.release();
        m_frame.emplace(std::move(frame));
        m_built_bytes = std::move(bytes);
        // A builder aligns every field for its type relative to a suitably aligned allocation,
        // and zmq keeps the buffer where it is, so the root is read in place: no copy of the
        // frame on the path of every read block.
        m_built_here = true;
        m_type = check_message_type(flatbuffers::GetRoot<skiff_ipc::MessageData>(data));
    } catch (const std::exception&) {
        m_frame.reset();
        m_built_here = false;
        m_built_bytes.reset();
        m_type = UNSET;
    }
}

// A frame shorter than MIN_FRAME_SIZE leaves the Message empty. A frame with another identifier is
// dropped and the Message is marked INVALID_PROTOCOL. Otherwise get_message_data verifies the
// frame at once and throws std::runtime_error if it is malformed.
Message::Message(zmq::message_t&& frame) {
    if (frame.size() < MIN_FRAME_SIZE) {
        return;
    }
    if (std::memcmp(frame.data<char>() + 4, FILE_IDENTIFIER, 4) != 0) {
        m_type = INVALID_PROTOCOL;
        return;
    }
    m_frame.emplace(std::move(frame));
    m_type = check_message_type(get_message_data());
}

// The cached root is not carried over: zmq can keep a small frame's bytes inside the message
// object, where they move along with it. The next reader verifies the frame again.
Message::Message(Message&& other) noexcept
    : m_type(other.m_type),
      m_frame(std::move(other.m_frame)),
      m_built_here(other.m_built_here),
      m_built_bytes(std::move(other.m_built_bytes)),
      m_aligned_copy(std::move(other.m_aligned_copy)) {
    other.m_frame.reset();
    other.m_type = UNSET;
    other.m_built_here = false;
    other.m_verified_root = nullptr;
}

// Swapping hands this object's old contents to other for destruction; both cached roots are
// cleared for the same reason as in the move constructor.
Message& Message::operator=(Message&& other) noexcept {
    std::swap(m_type, other.m_type);
    std::swap(m_frame, other.m_frame);
    std::swap(m_built_here, other.m_built_here);
    std::swap(m_built_bytes, other.m_built_bytes);
    std::swap(m_aligned_copy, other.m_aligned_copy);
    m_verified_root = nullptr;
    other.m_verified_root = nullptr;
    return *this;
}

// The copy's bytes are in a new zmq allocation, and m_built_here stays false, so aligned_data
// realigns them if needed before reading.
Message Message::copy() const {
    Message result;
    if (m_frame) {
        result.m_frame.emplace(m_frame->data(), m_frame->size());
        result.m_type = m_type;
    }
    return result;
}

Message Message::share() {
    Message result;
    if (m_frame) {
        result.m_frame.emplace();
        // zmq_msg_copy turns a frame into a reference-counted one and hands out a second
        // reference to the same bytes; only frames small enough to live inside the message
        // object are copied.
        result.m_frame->copy(*m_frame);
        result.m_type = m_type;
        // A copied tiny frame lives elsewhere and may be misaligned for reading in place.
        result.m_built_here = m_built_here && result.m_frame->data() == m_frame->data();
        // Holding the builder's shared_ptr keeps the built bytes alive for this second reference
        // as well.
        result.m_built_bytes = m_built_bytes;
    }
    return result;
}

// Afterwards this Message is empty; with no frame to give, dst is rebuilt as an empty zmq message.
void Message::transfer_to_zmq(zmq::message_t& dst) {
    if (m_frame) {
        dst.move(*m_frame);
    } else {
        dst.rebuild();
    }
    m_frame.reset();
    m_type = UNSET;
    m_built_here = false;
    m_built_bytes.reset();
    // The copy's memory goes with the frame; clear() alone would keep it allocated.
    std::vector<AlignedChunk>().swap(m_aligned_copy);
    m_verified_root = nullptr;
}

// Requires a frame, which get_message_data checks first. Built frames and 8-aligned received
// frames are read in place; any other frame is copied into AlignedChunk storage, which only grows
// and is reused on later calls.
const std::uint8_t* Message::aligned_data() const {
    const auto* data = m_frame->data<std::uint8_t>();
    if (m_built_here || reinterpret_cast<std::uintptr_t>(data) % ALIGNMENT == 0) {
        return data;
    }
    // Rounded up to whole chunks: a frame one byte longer than a chunk needs two.
    const std::size_t chunks = (m_frame->size() + sizeof(AlignedChunk) - 1) / sizeof(AlignedChunk);
    if (m_aligned_copy.size() < chunks) {
        m_aligned_copy.resize(chunks);
    }
    std::memcpy(m_aligned_copy.data(), data, m_frame->size());
    return m_aligned_copy.front().bytes;
}

// Verification runs once per frame; the cached root is returned until a move, swap or transfer
// clears it. Every failure throws the same "Invalid MessageData in Message." error.
const skiff_ipc::MessageData* Message::get_message_data() const {
    if (m_verified_root != nullptr) {
        return m_verified_root;
    }
    if (!m_frame || m_frame->size() < MIN_FRAME_SIZE) {
        invalid_message_data();
    }
    const auto* data = aligned_data();
    if (!flatbuffers::BufferHasIdentifier(data, FILE_IDENTIFIER)) {
        invalid_message_data();
    }
    // Verifier limits are a depth of 64 and at most 1000000 tables, with alignment checking on,
    // which relies on aligned_data having supplied an aligned start.
    flatbuffers::Verifier verifier(data, m_frame->size(), 64, 1000000, true);
    if (!verifier.VerifyBuffer<skiff_ipc::MessageData>(FILE_IDENTIFIER)) {
        invalid_message_data();
    }
    const auto* root = flatbuffers::GetRoot<skiff_ipc::MessageData>(data);
    if (!required_parts_present(root)) {
        invalid_message_data();
    }
    m_verified_root = root;
    return root;
}

// Checking the type first means an empty, UNSET or INVALID_PROTOCOL message gives 0.0.0 instead of
// throwing from get_message_data.
skiff_ipc::ProtocolVersion Message::get_protocol_version() const {
    if (empty() || m_type == UNSET || m_type == INVALID_PROTOCOL) {
        return skiff_ipc::ProtocolVersion(0, 0, 0);
    }
    return *get_message_data()->version();
}

// Only simple requests and replies carry text; other content, or a missing text, gives an empty
// string.
std::string Message::get_text() const {
    if (empty()) {
        return {};
    }
    const auto* root = get_message_data();
    const flatbuffers::String* text = nullptr;
    if (const auto* request = root->content_as_SimpleRequestData()) {
        text = request->text();
    } else if (const auto* reply = root->content_as_SimpleReplyData()) {
        text = reply->text();
    }
    return text != nullptr ? text->str() : std::string();
}

// 0 is returned both for a zero number and for content that has no number field.
std::uint32_t Message::get_number() const {
    if (empty()) {
        return 0;
    }
    const auto* root = get_message_data();
    if (const auto* request = root->content_as_SimpleRequestData()) {
        return request->number();
    }
    if (const auto* reply = root->content_as_SimpleReplyData()) {
        return reply->number();
    }
    return 0;
}

std::string Message::get_connection_id() const {
    if (empty()) {
        return {};
    }
    const auto* id = get_message_data()->connection_id();
    return id != nullptr ? id->str() : std::string();
}

// The query code travels in the number field, and the connection id and text are left empty.
Message create_query_request(QueryCode query_code) {
    ZEL_CONTRACT(query_code != QueryCode::undefined, "The query code for a QUERY request message may not be undefined");
    return Message(QUERY, "", static_cast<unsigned>(query_code), "");
}

QueryCode get_query_code(const Message& message) {
    ZEL_CONTRACT(message.get_type() == QUERY, "Can only extract query code from a QUERY message");
    const auto number = message.get_number();
    // Numbers above QueryCode::max are clamped to max rather than cast to a value outside the
    // enum.
    return number > static_cast<std::uint32_t>(QueryCode::max) ? QueryCode::max : static_cast<QueryCode>(number);
}

}  // namespace ipc_tools
