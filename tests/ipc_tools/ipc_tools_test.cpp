/*
 * Tests the ipc_tools Message wrapper and the FramePool allocator with GoogleTest. A Message is
 * built from simple fields, from a finished FlatBufferBuilder or from a received zmq frame. The
 * tests check type classification, rejection of malformed buffers, ownership as frames are
 * transferred, copied, shared and moved, and whether a frame is read in place or through an
 * aligned copy. Helpers in the anonymous namespaces stand in for a peer receiving a frame and
 * build raw buffers by hand. FramePool is one process-wide instance, so each pool test drains it
 * with empty_the_pool before and after its checks, which keeps the results independent of test
 * order.
 */
#include "ipc_tools/ipc_tools.h"

#include "support/contract_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ipc_tools;
using readferry_test::violates_contract;

namespace {

// File identifier that Finish stamps on hand-built buffers. A frame whose identifier bytes differ
// is classified INVALID_PROTOCOL, as the short-frame test shows by overwriting them.
constexpr const char* IDENTIFIER = "0022";

// Sends a message's frame "over the wire" and receives it back, as a peer would see it.
Message round_trip(Message& message) {
    zmq::message_t frame;
    // The frame takes the message's bytes and leaves the message empty, so any reads of the sender
    // must happen before this call.
    message.transfer_to_zmq(frame);
    // Constructing from data and size copies the bytes into a new frame, so the returned Message
    // reads its own buffer, as a receiving peer would, and not the sender's allocation.
    zmq::message_t received(frame.data(), frame.size());
    return Message(std::move(received));
}

// Finishes a hand-built MessageData and wraps its bytes as a received frame.
Message receive_built(flatbuffers::FlatBufferBuilder& builder, flatbuffers::Offset<skiff_ipc::MessageData> root) {
    // Finish writes the root offset and the identifier at the front. A buffer without the expected
    // identifier would be classified INVALID_PROTOCOL instead of having its content checked.
    builder.Finish(root, IDENTIFIER);
    // The frame holds its own copy of the finished bytes, so the caller's builder may go away
    // afterwards. The Message constructor then classifies the buffer or throws.
    zmq::message_t frame(builder.GetBufferPointer(), builder.GetSize());
    return Message(std::move(frame));
}

// Version struct written into every hand-built buffer, matching "22.0.0" from
// current_version_as_string, so each of those buffers fails only for the reason its case sets up.
const skiff_ipc::ProtocolVersion current_version(22, 0, 0);

// Passes only if make throws std::runtime_error with exactly this text. Returning normally fails
// the test, and an exception of another type escapes the catch and is reported by GoogleTest as an
// error.
void expect_unreadable(const std::function<Message()>& make) {
    try {
        make();
        FAIL() << "expected the buffer to be rejected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid MessageData in Message.");
    }
}

}  // namespace

TEST(MessageType, display_names_cover_every_value_and_nothing_else) {
    EXPECT_EQ(message_type_as_string(UNSET), "UNSET");
    EXPECT_EQ(message_type_as_string(PASS_FIRST_RAW_BLOCK), "PASS_FIRST_RAW_BLOCK");
    EXPECT_EQ(message_type_as_string(CLIENT_NOT_RECOGNISED), "CLIENT_NOT_RECOGNISED");
    EXPECT_EQ(message_type_as_string(NO_MORE_DATA), "NO_MORE_DATA");
    // Values outside the enum, whether above the range or negative, map to "<unknown>" and never
    // to a neighbouring name.
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(44)), "<unknown>");
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(-1)), "<unknown>");
    // Every value from 0 to NUM_MESSAGE_TYPES - 1 must survive as_string followed by from_string,
    // so a new type needs both a name and its reverse lookup.
    for (int value = 0; value < NUM_MESSAGE_TYPES; ++value) {
        const auto type = static_cast<MessageType>(value);
        EXPECT_EQ(message_type_from_string(message_type_as_string(type)), type);
    }
    EXPECT_EQ(current_version_as_string(), "22.0.0");
}

TEST(Message, every_simple_type_round_trips_with_its_fields) {
    int simple_types = 0;
    for (int value = 0; value < NUM_MESSAGE_TYPES; ++value) {
        const auto type = static_cast<MessageType>(value);
        // Only types that the four-argument constructor accepts are built here. The rest need a
        // builder and are covered by the rejection test that follows.
        if (!is_simple_request(type) && !is_simple_reply(type)) {
            continue;
        }
        ++simple_types;
        // Uses a non-empty id, a nonzero number and non-empty text, because empty or zero values
        // are left out of the buffer and would not show that each field is carried.
        Message message(type, "client-7", 42, "some text");
        EXPECT_EQ(message.get_type(), type);
        // round_trip empties message, so its own get_type check must come first.
        Message received = round_trip(message);
        ASSERT_FALSE(received.empty()) << message_type_as_string(type);
        EXPECT_EQ(received.get_type(), type);
        EXPECT_EQ(received.get_connection_id(), "client-7");
        EXPECT_EQ(received.get_number(), 42u);
        EXPECT_EQ(received.get_text(), "some text");
        const auto version = received.get_protocol_version();
        EXPECT_EQ(version.major(), 22u);
        EXPECT_EQ(version.minor(), 0u);
        EXPECT_EQ(version.patch(), 0u);
    }
    // Total of the types that is_simple_request or is_simple_reply accept. Adding a type to either
    // group, or removing one, changes this sum.
    EXPECT_EQ(simple_types, 15 + 19);
}

TEST(Message, simple_constructor_rejects_types_that_are_not_simple) {
    // Every type that needs more than id, number and text, plus UNSET and an out-of-range value,
    // must make the constructor throw rather than build a message.
    for (auto type : {UNSET, INVALID_PROTOCOL, RETURN_STATISTICS, RETURN_CONFIGS, PASS_FIRST_RAW_BLOCK,
                      PASS_NEXT_RAW_BLOCK, PASS_READ_BATCH, RETURN_FIRST_CALLED_BLOCK, RETURN_NEXT_CALLED_BLOCK,
                      RETURN_COMPLETED_BATCH, static_cast<MessageType>(99)}) {
        try {
            Message message(type, "", 0, "");
            FAIL() << message_type_as_string(type);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid MessageType for simple message constructor.");
        }
    }
}

TEST(Message, empty_strings_and_zero_numbers_are_left_out_of_the_buffer) {
    Message message(CONNECTED, "", 0, "");
    // get_message_data exposes the FlatBuffers root, so an absent string reads as nullptr, not as
    // an empty string.
    const auto* root = message.get_message_data();
    EXPECT_EQ(root->connection_id(), nullptr);
    const auto* reply = root->content_as_SimpleReplyData();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->text(), nullptr);
    // The type still reads as CONNECTED whether or not it was stored, because an absent field
    // yields its schema default. The hand-built reply without a type below is also classified
    // CONNECTED.
    EXPECT_EQ(reply->type(), skiff_ipc::SimpleReplyType::CONNECTED);
    // Header (4) + identifier (4) + version struct (12) + two small tables: a buffer that
    // wrote the default code, the empty strings or the zero number would be larger.
    Message with_fields(CONNECTED, "c", 1, "t");
    // Each one-character string alone costs a 4-byte length, its byte, a terminator and padding.
    // The two strings therefore account for the 16 bytes, and the number and field offsets make
    // the difference strictly larger.
    EXPECT_LT(message.size() + 16, with_fields.size());
    // check_message_type classifies a bare root pointer without a Message and must agree with
    // get_type.
    EXPECT_EQ(Message::check_message_type(root), CONNECTED);
}

TEST(Message, classification_of_hand_built_buffers) {
    // A case has a name for failure output, a callback that builds the root into a given builder,
    // and the type the Message should report.
    struct Case {
        const char* name;
        std::function<flatbuffers::Offset<skiff_ipc::MessageData>(flatbuffers::FlatBufferBuilder&)> build;
        MessageType expected;
    };
    // Builds the content table first and the MessageData after it, because FlatBuffers forbids
    // starting a table while another one is under construction. The 0 leaves the connection id
    // out.
    const auto with_content = [](skiff_ipc::Content tag, auto make_content) {
        return [tag, make_content](flatbuffers::FlatBufferBuilder& b) {
            const auto content = make_content(b);
            return skiff_ipc::CreateMessageData(b, &current_version, 0, tag, content);
        };
    };
    // Covers the edges of each content kind. A missing type code uses the schema default, a code
    // just inside the range maps to its MessageType, and one past it or a negative one falls back
    // to UNSET instead of throwing. ConfigData and ServerStats carry no code, so the content kind
    // alone chooses the type, and a message with no content is UNSET.
    const std::vector<Case> cases{
        {"request without type", with_content(skiff_ipc::Content::SimpleRequestData,
                                              [](auto& b) { return skiff_ipc::SimpleRequestDataBuilder(b).Finish().Union(); }),
         CONNECT},
        {"reply without type", with_content(skiff_ipc::Content::SimpleReplyData,
                                            [](auto& b) { return skiff_ipc::SimpleReplyDataBuilder(b).Finish().Union(); }),
         CONNECTED},
        {"request code 14", with_content(skiff_ipc::Content::SimpleRequestData,
                                         [](auto& b) {
                                             // A raw cast keeps the case pinned to code 14, which
                                             // must still map to NO_MORE_DATA.
                                             return skiff_ipc::CreateSimpleRequestData(
                                                        b, static_cast<skiff_ipc::SimpleRequestType>(14))
                                                 .Union();
                                         }),
         NO_MORE_DATA},
        {"request code 15", with_content(skiff_ipc::Content::SimpleRequestData,
                                         [](auto& b) {
                                             // One past 14 is outside the request codes and must
                                             // give UNSET.
                                             return skiff_ipc::CreateSimpleRequestData(
                                                        b, static_cast<skiff_ipc::SimpleRequestType>(15))
                                                 .Union();
                                         }),
         UNSET},
        {"reply code 18", with_content(skiff_ipc::Content::SimpleReplyData,
                                       [](auto& b) {
                                           // Reply code 18 must still map to
                                           // INVALID_ALIGNER_OPTIONS.
                                           return skiff_ipc::CreateSimpleReplyData(
                                                      b, static_cast<skiff_ipc::SimpleReplyType>(18))
                                               .Union();
                                       }),
         INVALID_ALIGNER_OPTIONS},
        {"reply code 19", with_content(skiff_ipc::Content::SimpleReplyData,
                                       [](auto& b) {
                                           // Reply code 19 is one past it and must give UNSET.
                                           return skiff_ipc::CreateSimpleReplyData(
                                                      b, static_cast<skiff_ipc::SimpleReplyType>(19))
                                               .Union();
                                       }),
         UNSET},
        {"reply code -1", with_content(skiff_ipc::Content::SimpleReplyData,
                                       [](auto& b) {
                                           // A negative code checks the lower bound as well as the
                                           // upper one.
                                           return skiff_ipc::CreateSimpleReplyData(
                                                      b, static_cast<skiff_ipc::SimpleReplyType>(-1))
                                               .Union();
                                       }),
         UNSET},
        {"read block type 3", with_content(skiff_ipc::Content::ReadBlockData,
                                           [](auto& b) {
                                               return skiff_ipc::CreateReadBlockData(
                                                          b, skiff_ipc::ReadBlockType::RETURN_NEXT_CALLED_BLOCK)
                                                   .Union();
                                           }),
         RETURN_NEXT_CALLED_BLOCK},
        {"read block type 4", with_content(skiff_ipc::Content::ReadBlockData,
                                           [](auto& b) {
                                               // ReadBlockType 4 is beyond RETURN_NEXT_CALLED_BLOCK
                                               // and must give UNSET.
                                               return skiff_ipc::CreateReadBlockData(
                                                          b, static_cast<skiff_ipc::ReadBlockType>(4))
                                                   .Union();
                                           }),
         UNSET},
        {"read batch type 1", with_content(skiff_ipc::Content::ReadBatchData,
                                           [](auto& b) {
                                               return skiff_ipc::CreateReadBatchData(
                                                          b, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH)
                                                   .Union();
                                           }),
         RETURN_COMPLETED_BATCH},
        {"read batch type 2", with_content(skiff_ipc::Content::ReadBatchData,
                                           [](auto& b) {
                                               // ReadBatchType 2 is beyond RETURN_COMPLETED_BATCH
                                               // and must give UNSET.
                                               return skiff_ipc::CreateReadBatchData(
                                                          b, static_cast<skiff_ipc::ReadBatchType>(2))
                                                   .Union();
                                           }),
         UNSET},
        {"config data", with_content(skiff_ipc::Content::ConfigData,
                                     [](auto& b) { return skiff_ipc::CreateConfigData(b).Union(); }),
         RETURN_CONFIGS},
        {"server stats", with_content(skiff_ipc::Content::ServerStats,
                                      [](auto& b) { return skiff_ipc::CreateServerStats(b).Union(); }),
         RETURN_STATISTICS},
        {"no content", [](auto& b) { return skiff_ipc::CreateMessageData(b, &current_version); }, UNSET},
    };
    for (const auto& c : cases) {
        // A fresh builder per case keeps offsets from one case out of another.
        flatbuffers::FlatBufferBuilder builder;
        Message message = receive_built(builder, c.build(builder));
        EXPECT_EQ(message.get_type(), c.expected) << c.name;
    }
}

TEST(Message, buffers_missing_parts_that_readers_rely_on_are_unreadable) {
    using Build = std::function<flatbuffers::Offset<skiff_ipc::MessageData>(flatbuffers::FlatBufferBuilder&)>;
    // Wraps a CalledBlockData in a RETURN_FIRST_CALLED_BLOCK ReadBlockData, so the constructor
    // must find a defect two tables below the root.
    const auto called_block = [](auto make_called) -> Build {
        return [make_called](flatbuffers::FlatBufferBuilder& b) {
            const auto called = make_called(b);
            skiff_ipc::ReadBlockDataBuilder block(b);
            block.add_type(skiff_ipc::ReadBlockType::RETURN_FIRST_CALLED_BLOCK);
            block.add_called_data(called);
            return skiff_ipc::CreateMessageData(b, &current_version, 0, skiff_ipc::Content::ReadBlockData,
                                                block.Finish().Union());
        };
    };
    // Adds front results but leaves out rear, which this test treats as required.
    const auto barcoding_without_rear = [](flatbuffers::FlatBufferBuilder& b) {
        const auto front = skiff_ipc::CreateBarcodeResults(b);
        skiff_ipc::BarcodeArrangementResultsBuilder barcoding(b);
        barcoding.add_front(front);
        const auto done = barcoding.Finish();
        skiff_ipc::CalledBlockDataBuilder called(b);
        called.add_barcoding(done);
        return called.Finish();
    };
    const auto mods_without_probs = [](flatbuffers::FlatBufferBuilder& b) {
        // Gives the strings of the base mod data but no probabilities vector.
        const auto mods = skiff_ipc::CreateBaseModDataDirect(b, "A", "6mA", "_");
        skiff_ipc::CalledBlockDataBuilder called(b);
        called.add_base_mod_data(mods);
        return called.Finish();
    };
    // Each case leaves out one part that readers rely on. The constructor must throw for each of
    // them rather than accept the buffer.
    const std::vector<std::pair<const char*, Build>> cases{
        {"no version",
         [](auto& b) {
             const auto reply = skiff_ipc::CreateSimpleReplyData(b, skiff_ipc::SimpleReplyType::SUCCESS);
             // The version struct pointer is nullptr, so the root has no version at all.
             return skiff_ipc::CreateMessageData(b, nullptr, 0, skiff_ipc::Content::SimpleReplyData, reply.Union());
         }},
        {"content type without content",
         [](auto& b) {
             // Sets the content type but passes no content offset, so the union tag names a table
             // that is absent.
             return skiff_ipc::CreateMessageData(b, &current_version, 0, skiff_ipc::Content::SimpleReplyData);
         }},
        {"statistics without table",
         [](auto& b) { return skiff_ipc::CreateMessageData(b, &current_version, 0, skiff_ipc::Content::ServerStats); }},
        {"barcoding without rear", called_block(barcoding_without_rear)},
        {"base mods without probabilities", called_block(mods_without_probs)},
        {"batch block with base mods without probabilities",
         [&](auto& b) {
             // The same missing probabilities, nested inside a block of a batch. The check must
             // descend into every block of the vector, and this block has no type set either.
             const auto called = mods_without_probs(b);
             skiff_ipc::ReadBlockDataBuilder block(b);
             block.add_called_data(called);
             std::vector<flatbuffers::Offset<skiff_ipc::ReadBlockData>> blocks{block.Finish()};
             const auto batch = skiff_ipc::CreateReadBatchDataDirect(b, skiff_ipc::ReadBatchType::RETURN_COMPLETED_BATCH,
                                                                     &blocks);
             return skiff_ipc::CreateMessageData(b, &current_version, 0, skiff_ipc::Content::ReadBatchData,
                                                 batch.Union());
         }},
    };
    for (const auto& [name, build] : cases) {
        // SCOPED_TRACE names the case in any failure reported inside expect_unreadable.
        SCOPED_TRACE(name);
        // The builder lives inside the lambda, so each case builds into its own.
        expect_unreadable([&build] {
            flatbuffers::FlatBufferBuilder builder;
            return receive_built(builder, build(builder));
        });
    }
}

TEST(Message, short_frames_and_foreign_identifiers) {
    // Frames of 0 to 7 bytes cannot hold the 4-byte root offset and the 4-byte identifier. They
    // give an empty UNSET message without throwing.
    for (std::size_t size = 0; size <= 7; ++size) {
        Message message(zmq::message_t(std::string(size, '0')));
        EXPECT_TRUE(message.empty()) << size;
        EXPECT_EQ(message.get_type(), UNSET) << size;
    }

    Message original(HEARTBEAT_ECHO, "", 0, "");
    zmq::message_t frame;
    original.transfer_to_zmq(frame);
    // Bytes 4 to 7 hold the identifier, so writing another one there turns a valid frame into a
    // foreign one.
    std::memcpy(frame.data<char>() + 4, "0021", 4);
    Message foreign(std::move(frame));
    // A foreign frame is dropped rather than read: the message is empty and reports
    // INVALID_PROTOCOL.
    EXPECT_EQ(foreign.get_type(), INVALID_PROTOCOL);
    EXPECT_TRUE(foreign.empty());
    const auto version = foreign.get_protocol_version();
    // The parts are unsigned, so a sum of zero means every part of the version is zero.
    EXPECT_EQ(version.major() + version.minor() + version.patch(), 0u);

    // The identifier is right, but the 8-byte frame has a root offset of 0 and no table, so it
    // must be rejected.
    expect_unreadable([] { return Message(zmq::message_t(std::string("\0\0\0\0" "0022", 8))); });
    // A root offset near the 32-bit maximum points far past the 16-byte frame, so verification
    // must reject it rather than follow it.
    expect_unreadable([] { return Message(zmq::message_t(std::string("\xff\xff\xff\x7f" "0022" "garbage!", 16))); });
}

TEST(Message, builder_hand_over_keeps_the_buffer_alive_after_the_builder_is_gone) {
    Message message;
    {
        flatbuffers::FlatBufferBuilder builder;
        // 100000 samples, 200000 bytes, make the builder grow well past its initial buffer, so the
        // hand-over must take the final, reallocated buffer.
        std::vector<std::int16_t> samples(100000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Samples are i % 977, so a far element proves the data arrived intact. For example,
            // element 99999 holds 99999 - 977 * 102 = 345.
            samples[i] = static_cast<std::int16_t>(i % 977);
        }
        // 77 is the read tag that is checked after the round trip.
        const auto block = skiff_ipc::CreateReadBlockDataDirect(builder, skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK,
                                                                77, 0, 1, 100000, 0.f, 0.f, "read-1", &samples);
        builder.Finish(skiff_ipc::CreateMessageData(builder, &current_version, builder.CreateString("conn"),
                                                    skiff_ipc::Content::ReadBlockData, block.Union()),
                       IDENTIFIER);
        // The builder gives its buffer to the Message and is destroyed at the closing brace, yet
        // the message must still read correctly below.
        message = Message(builder);
    }
    EXPECT_EQ(message.get_type(), PASS_FIRST_RAW_BLOCK);
    // The round trip shows that the handed-over bytes form a frame a receiver can verify.
    Message received = round_trip(message);
    const auto* block = received.get_message_data()->content_as_ReadBlockData();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->read_tag(), 77u);
    ASSERT_EQ(block->raw_data()->size(), 100000u);
    EXPECT_EQ(block->raw_data()->Get(99999), 99999 % 977);
    EXPECT_EQ(received.get_connection_id(), "conn");
}

TEST(Message, transfer_and_copy) {
    Message message(LOAD_CONFIG, "", 0, "config_a");
    // copy() duplicates the bytes, so the copy stays intact when the original is transferred
    // below.
    Message copy = message.copy();
    EXPECT_EQ(copy.get_type(), LOAD_CONFIG);
    ASSERT_EQ(copy.size(), message.size());

    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    // After transfer the source holds nothing and reports UNSET.
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(message.get_type(), UNSET);
    EXPECT_EQ(frame.size(), copy.size());
    EXPECT_EQ(copy.get_text(), "config_a") << "the copy owns its own bytes";

    zmq::message_t empty_frame(std::string("leftover"));
    // Transferring an empty Message still replaces the target's contents, leaving zero bytes
    // rather than "leftover".
    Message().transfer_to_zmq(empty_frame);
    EXPECT_EQ(empty_frame.size(), 0u);

    EXPECT_TRUE(Message().copy().empty());

    // Moving leaves the source empty, which the following check relies on.
    Message moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(moved.get_type(), LOAD_CONFIG);
}

namespace {

// Counts how often a builder's buffer is freed.
struct CountingAllocator : flatbuffers::DefaultAllocator {
    // Number of deallocate calls, reset by tests after Finish so that only the frame's own release
    // is counted.
    int freed = 0;
    // Counts the call, then defers to the default allocator so the memory is still released.
    void deallocate(std::uint8_t* p, std::size_t size) override {
        ++freed;
        flatbuffers::DefaultAllocator::deallocate(p, size);
    }
};

}  // namespace

// A queued read block offered again after NOT_READY: each offer is a share of the one frame.
TEST(Message, shares_of_a_frame_use_its_bytes_and_free_them_after_the_last_one) {
    CountingAllocator allocator;
    int* freed = &allocator.freed;
    Message message;
    {
        // With this allocator, every buffer the builder frees, including the handed-over one when
        // its last owner lets go, is counted.
        flatbuffers::FlatBufferBuilder builder(1024, &allocator);
        const std::vector<std::int16_t> samples(50000, 31);
        const auto block = skiff_ipc::CreateReadBlockDataDirect(builder, skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK,
                                                                9, 0, 1, 50000, 0.f, 0.f, "read-9", &samples);
        builder.Finish(skiff_ipc::CreateMessageData(builder, &current_version, builder.CreateString("conn"),
                                                    skiff_ipc::Content::ReadBlockData, block.Union()),
                       IDENTIFIER);
        allocator.freed = 0;  // buffers the builder outgrew on the way are not the frame's
        message = Message(builder);
    }
    ASSERT_EQ(message.get_type(), PASS_FIRST_RAW_BLOCK);

    // share() returns another Message on the same frame, and each share keeps the bytes alive.
    Message first = message.share();
    Message second = message.share();
    EXPECT_EQ(first.get_type(), PASS_FIRST_RAW_BLOCK);
    EXPECT_EQ(first.size(), message.size());
    EXPECT_EQ(first.get_message_data(), message.get_message_data()) << "the same bytes, not a copy";
    EXPECT_EQ(second.get_message_data(), message.get_message_data());
    Message deep = message.copy();
    // copy() still allocates new bytes, so the copy's root lies at a different address.
    EXPECT_NE(deep.get_message_data(), message.get_message_data()) << "copy() still copies";

    // Sent and gone: the queued message is untouched and can be offered again.
    {
        zmq::message_t sent;
        // Transferring a share empties only that share, and the sent frame is destroyed at the
        // closing brace.
        first.transfer_to_zmq(sent);
        EXPECT_TRUE(first.empty());
    }
    // Nothing is freed yet, because message and second still hold the bytes.
    EXPECT_EQ(*freed, 0);
    EXPECT_EQ(message.get_message_data()->content_as_ReadBlockData()->raw_data()->Get(49999), 31);
    EXPECT_EQ(message.get_connection_id(), "conn");

    // Dropping the original does not free the bytes while second is still out.
    message = Message();
    EXPECT_EQ(*freed, 0) << "a share is still out";
    EXPECT_EQ(second.get_message_data()->content_as_ReadBlockData()->read_tag(), 9u);
    // Releasing the last share frees the bytes exactly once.
    second = Message();
    EXPECT_EQ(*freed, 1) << "freed once, with the last share";
    // Sharing an empty Message yields an empty one.
    EXPECT_TRUE(Message().share().empty());
}

TEST(Message, received_frames_on_an_8_byte_boundary_are_read_in_place) {
    Message original(REQUEST_FAILED, "id", 3, "file not found");
    zmq::message_t frame;
    original.transfer_to_zmq(frame);
    // Where ZeroMQ puts a received frame: 8 bytes past a 16-byte boundary.
    std::vector<std::uint64_t> storage(frame.size() / 8 + 3);
    // uint64 storage starts 8-aligned, so adding 8 when it is 16-aligned, or nothing otherwise,
    // leaves start exactly 8 past a 16-byte boundary.
    auto* start = reinterpret_cast<unsigned char*>(storage.data()) +
                  (reinterpret_cast<std::uintptr_t>(storage.data()) % 16 == 0 ? 8 : 0);
    std::memcpy(start, frame.data(), frame.size());
    // The free function does nothing because storage owns the memory, so storage must outlive
    // received.
    zmq::message_t received_frame(start, frame.size(), [](void*, void*) {}, nullptr);
    // Guards the setup, so a pass below really covers a start 8 past a 16-byte boundary.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(received_frame.data()) % 16, 8u);
    Message received(std::move(received_frame));
    EXPECT_EQ(received.get_type(), REQUEST_FAILED);
    EXPECT_EQ(received.get_text(), "file not found");
    // An 8-aligned frame is verified where it lies, with no aligned copy made.
    EXPECT_EQ(received.aligned_copy_capacity(), 0u) << "no copy of a frame whose 8-byte fields are aligned";
}

TEST(Message, frames_not_aligned_to_8_bytes_are_verified_on_an_aligned_copy) {
    Message original(REQUEST_FAILED, "id", 3, "file not found");
    zmq::message_t frame;
    original.transfer_to_zmq(frame);
    // Place the bytes at an odd address and hand them to zmq without copying.
    std::vector<unsigned char> storage(frame.size() + 1);
    std::memcpy(storage.data() + 1, frame.data(), frame.size());
    // The no-op free function leaves the memory to storage, which outlives the frame.
    zmq::message_t unaligned(storage.data() + 1, frame.size(), [](void*, void*) {}, nullptr);
    ASSERT_NE(reinterpret_cast<std::uintptr_t>(unaligned.data()) % 8, 0u);
    Message received(std::move(unaligned));
    EXPECT_EQ(received.get_type(), REQUEST_FAILED);
    EXPECT_EQ(received.get_text(), "file not found");
    // The second read reuses the aligned copy made by the first.
    EXPECT_EQ(received.get_text(), "file not found") << "reusing the aligned copy";
    EXPECT_GE(received.aligned_copy_capacity(), frame.size());

    // The copy's memory leaves with the frame.
    zmq::message_t sent;
    // Transferring hands over the frame, which still has its full size, and releases the aligned
    // copy along with it.
    received.transfer_to_zmq(sent);
    EXPECT_EQ(sent.size(), frame.size());
    EXPECT_EQ(received.aligned_copy_capacity(), 0u);
}

TEST(Message, built_messages_are_read_in_place_wherever_the_builder_put_them) {
    bool saw_unaligned_start = false;
    // Text lengths from 1 to 48 shift where the finished data starts, because FlatBuffers builds
    // from the end of its buffer backward. Some starts therefore fall off a 16-byte boundary.
    for (std::size_t length = 1; length <= 48; ++length) {
        flatbuffers::FlatBufferBuilder builder;
        const std::string text(length, 'x');
        const auto reply = skiff_ipc::CreateSimpleReplyData(builder, skiff_ipc::SimpleReplyType::REQUEST_FAILED, 0,
                                                            builder.CreateString(text));
        builder.Finish(skiff_ipc::CreateMessageData(builder, &current_version, 0, skiff_ipc::Content::SimpleReplyData,
                                                    reply.Union()),
                       IDENTIFIER);
        // Start and size are read before the hand-over. The pointer stays meaningful because the
        // Message keeps the same buffer.
        const std::uint8_t* start = builder.GetBufferPointer();
        const std::size_t size = builder.GetSize();
        saw_unaligned_start = saw_unaligned_start || reinterpret_cast<std::uintptr_t>(start) % 16 != 0;

        Message message(builder);
        ASSERT_EQ(message.get_type(), REQUEST_FAILED) << length;
        EXPECT_EQ(message.aligned_copy_capacity(), 0u) << "classified without a copy, length " << length;
        const auto* root = reinterpret_cast<const std::uint8_t*>(message.get_message_data());
        // The root must lie inside the builder's original bytes, which shows the message did not
        // move them.
        EXPECT_TRUE(root >= start && root < start + size) << "root read inside the builder's buffer, length " << length;
        EXPECT_EQ(message.get_text(), text);
        EXPECT_EQ(message.aligned_copy_capacity(), 0u) << "verified without a copy, length " << length;
    }
    // Without an unaligned start, the loop would show nothing about building at arbitrary
    // addresses.
    ASSERT_TRUE(saw_unaligned_start) << "some builds must start off a 16-byte boundary, or nothing was shown";
}

TEST(QueryCode, query_requests_and_their_codes) {
    // A query request is a QUERY with empty id and text, and its code travels in the number field.
    const Message request = create_query_request(QueryCode::server_internal_state);
    EXPECT_EQ(request.get_type(), QUERY);
    EXPECT_EQ(request.get_connection_id(), "");
    EXPECT_EQ(request.get_text(), "");
    EXPECT_EQ(get_query_code(request), QueryCode::server_internal_state);
    // Numbers 7 and 2 both map to max, and 0 maps to undefined.
    EXPECT_EQ(get_query_code(Message(QUERY, "", 7, "")), QueryCode::max);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 2, "")), QueryCode::max);
    EXPECT_EQ(get_query_code(Message(QUERY, "", 0, "")), QueryCode::undefined);
}

TEST(QueryCode, undefined_codes_and_non_query_messages_violate_contracts) {
    // Creating a request for undefined, or reading a query code from a non-QUERY message, must
    // break a contract. Number 1 on a QUERY must not.
    EXPECT_TRUE(violates_contract([] { create_query_request(QueryCode::undefined); }));
    EXPECT_TRUE(violates_contract([] { get_query_code(Message(HEARTBEAT_PING, "", 1, "")); }));
    EXPECT_FALSE(violates_contract([] { get_query_code(Message(QUERY, "", 1, "")); }));
}

TEST(Message, a_verified_small_frame_stays_readable_after_the_message_moves) {
    // A frame this small is kept inside the zmq message object itself, so its bytes move
    // with the Message; nothing may keep pointing at the old place.
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(skiff_ipc::CreateMessageData(builder, &current_version), IDENTIFIER);
    // Stops the test if the frame grows beyond this size, since the test is only about small
    // frames.
    ASSERT_LE(builder.GetSize(), 33u);
    auto original = std::make_unique<Message>(zmq::message_t(builder.GetBufferPointer(), builder.GetSize()));
    ASSERT_FALSE(original->empty());
    // Verification happens here, before the move, so the moved message cannot rely on anything
    // recorded about the old location.
    EXPECT_EQ(original->get_message_data()->version()->major(), 22u);  // verified here

    Message moved(std::move(*original));
    // Destroying the original means any reference to its storage would read freed memory.
    original.reset();
    EXPECT_EQ(moved.get_message_data()->version()->major(), 22u);

    auto other = std::make_unique<Message>(HEARTBEAT_ECHO, "", 0, "");
    (void)other->get_message_data();
    moved = std::move(*other);
    other.reset();
    EXPECT_EQ(moved.get_type(), HEARTBEAT_ECHO);
    EXPECT_EQ(moved.get_protocol_version().minor(), 0u);
}

namespace {

// The pool is shared by the whole process: each test starts from an empty one. A request
// larger than anything the pool may keep releases one kept buffer and is not kept itself.
// Gives up when that frees nothing, so that a pool that never lets go fails the test
// instead of hanging it.
void empty_the_pool() {
    auto& pool = FramePool::instance();
    for (std::size_t kept = pool.kept_bytes(); kept > 0;) {
        // This request is a page larger than anything the pool may keep. It is never kept itself
        // and releases one kept buffer.
        const std::size_t huge = FramePool::MAX_KEPT_BYTES + FramePool::PAGE_SIZE;
        pool.deallocate(pool.allocate(huge), huge);
        // If kept bytes did not drop, draining cannot make progress, so the loop stops with a
        // failure.
        if (pool.kept_bytes() >= kept) {
            ADD_FAILURE() << "the pool keeps " << pool.kept_bytes() << " bytes it should have released";
            return;
        }
        kept = pool.kept_bytes();
    }
}

std::size_t in_pages(std::size_t size) {
    // Rounds up to a whole number of pages. With a page size P, any size from P + 1 to 2P becomes
    // 2P, and 0 stays 0.
    return (size + FramePool::PAGE_SIZE - 1) / FramePool::PAGE_SIZE * FramePool::PAGE_SIZE;
}

}  // namespace

TEST(FramePool, a_freed_buffer_serves_a_request_of_about_its_size_and_small_ones_are_never_kept) {
    auto& pool = FramePool::instance();
    empty_the_pool();

    // One byte below POOLED_SIZE counts as small.
    const std::size_t small = FramePool::POOLED_SIZE - 1;
    std::uint8_t* tiny = pool.allocate(small);
    // lent_bytes counts only pooled buffers, so a small one leaves it unchanged.
    EXPECT_EQ(pool.lent_bytes(), 0u) << "small buffers come straight from the heap";
    pool.deallocate(tiny, small);
    EXPECT_EQ(pool.kept_bytes(), 0u);

    // Three pooled sizes plus 100 bytes, not a whole number of pages, so the rounding shows.
    const std::size_t size = 3 * FramePool::POOLED_SIZE + 100;
    const std::size_t lent_before = pool.lent_bytes();
    std::uint8_t* first = pool.allocate(size);
    // The pool lends whole pages, so lent_bytes grows by the rounded size, not the request.
    EXPECT_EQ(pool.lent_bytes() - lent_before, in_pages(size));
    pool.deallocate(first, size);
    EXPECT_EQ(pool.lent_bytes(), lent_before);
    // The freed buffer is now kept at its rounded size.
    EXPECT_EQ(pool.kept_bytes(), in_pages(size));

    struct Case {
        const char* name;
        std::size_t request;
        bool reused;
    };
    // The reuse cases come first. Each of them returns the same buffer on deallocate, so it is
    // kept again for the next case. The last case is served by a different buffer.
    const std::vector<Case> cases{
        {"the same size", size, true},
        {"a little less", size - 3 * FramePool::PAGE_SIZE, true},
        {"less than half of it", in_pages(size) / 2 - FramePool::PAGE_SIZE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t reuses = pool.reuses();
        std::uint8_t* again = pool.allocate(c.request);
        // Reuse means the very same pointer, one more reuse counted, and nothing kept while the
        // buffer is out.
        EXPECT_EQ(again == first, c.reused);
        EXPECT_EQ(pool.reuses() - reuses, c.reused ? 1u : 0u);
        EXPECT_EQ(pool.kept_bytes(), c.reused ? 0u : in_pages(size));
        pool.deallocate(again, c.request);
    }
    empty_the_pool();
}

TEST(FramePool, what_it_keeps_stays_within_its_bound) {
    auto& pool = FramePool::instance();
    empty_the_pool();
    // 4 MiB per buffer.
    constexpr std::size_t SIZE = std::size_t{4} << 20;
    // Four buffers more than fit in the bound, so later frees must be refused.
    constexpr std::size_t COUNT = FramePool::MAX_KEPT_BYTES / SIZE + 4;
    std::vector<std::uint8_t*> buffers;
    for (std::size_t i = 0; i < COUNT; ++i) {
        buffers.push_back(pool.allocate(SIZE));
    }
    for (auto* buffer : buffers) {
        pool.deallocate(buffer, SIZE);
        EXPECT_LE(pool.kept_bytes(), FramePool::MAX_KEPT_BYTES);
    }
    // The pool ends up keeping as many whole buffers as fit under MAX_KEPT_BYTES, rounded down.
    EXPECT_EQ(pool.kept_bytes(), FramePool::MAX_KEPT_BYTES / SIZE * SIZE) << "kept up to the bound";
    empty_the_pool();
}

// ZeroMQ frees a sent frame on its own thread.
TEST(FramePool, a_buffer_freed_on_another_thread_is_handed_out_again) {
    empty_the_pool();
    const std::size_t size = 5 * FramePool::POOLED_SIZE + 7;
    std::uint8_t* taken = FramePool::instance().allocate(size);
    // join ensures the free on the other thread has finished before the main thread allocates.
    std::thread([&] { FramePool::instance().deallocate(taken, size); }).join();
    const std::uint64_t reuses = FramePool::instance().reuses();
    std::uint8_t* again = FramePool::instance().allocate(size);
    // The buffer freed on the other thread is handed out again on this one.
    EXPECT_EQ(again, taken);
    EXPECT_EQ(FramePool::instance().reuses() - reuses, 1u);
    FramePool::instance().deallocate(again, size);
    empty_the_pool();
}

TEST(FramePool, buffers_outgrown_by_requests_creeping_upward_are_released) {
    auto& pool = FramePool::instance();
    empty_the_pool();
    std::size_t size = FramePool::POOLED_SIZE;
    for (int step = 0; step < 40; ++step) {
        size = in_pages(size) + 1;  // just too large for the buffer kept last
        // Each request is one byte above the last rounded size, so its rounded size is one page
        // larger and the buffer kept before cannot serve it.
        pool.deallocate(pool.allocate(size), size);
        // The newly freed buffer replaces the smaller one, so kept bytes equal only the latest
        // rounded size.
        EXPECT_EQ(pool.kept_bytes(), in_pages(size)) << "step " << step << ": only the last buffer is kept";
    }
    empty_the_pool();
}

TEST(Message, frame_bytes_keep_a_sent_frame_readable_after_the_message_and_zeromq_let_go) {
    CountingAllocator allocator;
    std::vector<std::int16_t> samples(30000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(i * 7 % 1013);
    }
    // The builder allocates through the counting allocator, with room for the samples plus 1024
    // bytes.
    flatbuffers::FlatBufferBuilder builder(samples.size() * 2 + 1024, &allocator);
    const auto block = skiff_ipc::CreateReadBlockDataDirect(builder, skiff_ipc::ReadBlockType::PASS_FIRST_RAW_BLOCK, 3,
                                                            0, 1, 30000, 0.f, 0.f, "read-3", &samples);
    builder.Finish(skiff_ipc::CreateMessageData(builder, &current_version, builder.CreateString("conn"),
                                                skiff_ipc::Content::ReadBlockData, block.Union()),
                   IDENTIFIER);
    // Counting starts here, so only the release of the handed-over buffer shows.
    allocator.freed = 0;
    auto message = std::make_unique<Message>(builder);
    ASSERT_EQ(message->get_type(), PASS_FIRST_RAW_BLOCK);
    // frame_bytes returns a shared owner of the frame's bytes that outlives the Message.
    std::shared_ptr<const void> bytes = message->frame_bytes();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(message->share().frame_bytes(), bytes) << "a share holds the same bytes";
    // Raw pointer into the frame, readable only while some owner of the bytes remains.
    const std::int16_t* in_frame = message->get_message_data()->content_as_ReadBlockData()->raw_data()->data();

    {
        zmq::message_t sent;
        message->transfer_to_zmq(sent);
        // Transferring the frame also drops the message's own hold on the bytes.
        EXPECT_EQ(message->frame_bytes(), nullptr) << "the message let go of them with its frame";
    }
    // With both the message and the sent frame gone, bytes is the only owner, so nothing is freed
    // and in_frame still reads the samples.
    message.reset();
    EXPECT_EQ(allocator.freed, 0) << "still held";
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), in_frame));
    bytes.reset();
    // Dropping the last owner frees the buffer exactly once.
    EXPECT_EQ(allocator.freed, 1);

    Message built(REQUEST_FAILED, "conn", 1, "gone");
    // A frame received by copy, as in round_trip, and an empty Message both return a null
    // frame_bytes.
    EXPECT_EQ(round_trip(built).frame_bytes(), nullptr) << "a received frame has none";
    EXPECT_EQ(Message().frame_bytes(), nullptr);
}
