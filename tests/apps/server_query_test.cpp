/*
 * Checks the facade's standalone helpers and server queries: the text forms of its result and
 * status enumerations, its version tags, and how get_result turns exceptions into result codes.
 * The four queries (information, statistics, internal state, barcode kits) run against an
 * in-process reference server, first healthy and then with faults injected per request type, and
 * each failure must come back as a code while leaving its output argument untouched. Barcode kit
 * definitions are checked for naming, and the server proxy decoders get hand-built flatbuffers
 * messages with missing or empty parts.
 */
#include "apps/readferry.h"

#include "ipc_tools/request_broker.h"
#include "readferry/server_proxy.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <stdexcept>

using namespace apps;
using namespace apps::server_query;
using ferry_server::Fault;
using readferry_test::InProcessServer;
using readferry_test::reply_with;


TEST(ResultTexts, enumerations_and_their_texts) {
    EXPECT_EQ(to_string(Result::success), "success");
    EXPECT_EQ(to_string(Result::timed_out), "timed_out");
    // The cast pins 14 as the last Result value with a text; 15 and -1 below are outside the range
    // and throw.
    EXPECT_EQ(to_string(static_cast<Result>(14)), "invalid_aligner_options");
    EXPECT_EQ(to_string(ConnectionStatus::loading_alignment_index), "loading_alignment_index");
    EXPECT_EQ(to_string(ConnectionStatus::error), "error");
    EXPECT_EQ(to_string(PassReadResult::queue_full), "queue_full");
    std::ostringstream out;
    // Stream output uses the same texts as to_string.
    out << Result::bad_reply << "," << ConnectionStatus::connected << "," << PassReadResult::bad_read;
    EXPECT_EQ(out.str(), "bad_reply,connected,bad_read");

    // Returns true only when fn throws a std::runtime_error whose text matches exactly; no throw
    // or a different text gives false, and other exception types escape the lambda.
    const auto throws_text = [](const std::function<void()>& fn, const std::string& text) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()) == text;
        }
        return false;
    };
    EXPECT_TRUE(throws_text([] { to_string(static_cast<Result>(15)); }, "unrecognised Result value"));
    EXPECT_TRUE(throws_text([] { to_string(static_cast<Result>(-1)); }, "unrecognised Result value"));
    EXPECT_TRUE(throws_text([] { to_string(static_cast<ConnectionStatus>(8)); }, "unrecognised connection status"));
    EXPECT_TRUE(throws_text([] { to_string(static_cast<PassReadResult>(4)); }, "unrecognised PassReadResult"));
    EXPECT_TRUE(throws_text([] { to_connection_status(static_cast<readferry::ClientStatus>(8)); },
                            "unrecognised readferry::ClientStatus value"));
    // Client status 3 maps to loading_alignment_index, while 8 is rejected above.
    EXPECT_EQ(to_connection_status(static_cast<readferry::ClientStatus>(3)), ConnectionStatus::loading_alignment_index);
}

TEST(ResultTexts, version_tags) {
    EXPECT_EQ(Readferry::get_api_version().display, "9.1.0");
    EXPECT_EQ(Readferry::get_protocol_version().display, "22.0.0");
    EXPECT_EQ(Readferry::get_protocol_version().major, 22);
    const auto software = Readferry::get_software_version();
    EXPECT_EQ(software.display, "7.9.8+dcae65e9f");
    EXPECT_EQ(software.patch, 8);
    EXPECT_EQ(Readferry::get_data_wrappers_version().display, "2.0.0");
    // The display string is built from the three parts and keeps the sign of a negative major.
    EXPECT_EQ(VersionTag(-1, 0, 12).display, "-1.0.12");
}

TEST(GetResult, maps_exceptions_to_result_codes_and_reports_their_text) {
    struct Case {
        std::function<void()> thrower;
        Result expected;
    };
    // The four ipc_tools exceptions each get their own code; any other std::exception, here
    // runtime_error and out_of_range, becomes failed.
    const std::vector<Case> cases{
        {[] { throw ipc_tools::TimeoutError("t"); }, Result::timed_out},
        {[] { throw ipc_tools::BadRequest("t"); }, Result::bad_request},
        {[] { throw ipc_tools::BadReply("t"); }, Result::bad_reply},
        {[] { throw ipc_tools::InvalidResponse("t"); }, Result::invalid_response},
        {[] { throw std::runtime_error("t"); }, Result::failed},
        {[] { throw std::out_of_range("t"); }, Result::failed},
    };
    for (const auto& c : cases) {
        std::string seen;
        const auto result = get_result(
            [&]() -> Result {
                c.thrower();
                return Result::success;
            },
            [&](std::string text) { seen = std::move(text); });
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(seen, "t");
    }
    bool called = false;
    // A returned code passes through unchanged and the callback is not called.
    EXPECT_EQ(get_result([] { return Result::not_ready; }, [&](std::string) { called = true; }), Result::not_ready);
    EXPECT_FALSE(called);
    // An exception not derived from std::exception, here an int, propagates out of get_result.
    EXPECT_THROW(get_result([]() -> Result { throw 7; }, [](std::string) {}), int);
}

TEST(ServerQuery, all_four_queries_succeed_against_the_reference_server) {
    ferry_server::ServerOptions options;
    // Devices are listed B then A, so the device at index 1 reported below is Device A: the server
    // keeps the given order.
    options.device_names = {"Device B", "Device A"};
    InProcessServer server(options);
    ferry_server::Statistics seeded;
    seeded.lifetime_reads_in = 1000;
    seeded.lifetime_reads_out = 990;
    seeded.period_reads_in = 10;
    seeded.period_reads_out = 9;
    seeded.clients = {{5, 4}, {7, 6}};
    server->set_statistics(seeded);

    std::string info;
    ASSERT_EQ(get_server_information(info, server.address(), 1000), Result::success);
    rapidjson::Document parsed;
    parsed.Parse(info.c_str());
    ASSERT_TRUE(parsed.IsObject()) << info;
    EXPECT_STREQ(parsed["Protocol version"].GetString(), "22.0.0");
    EXPECT_STREQ(parsed["CUDA Devices"]["cuda:1"]["name"].GetString(), "Device A");
    // The information text must be compact JSON: one line, no space after colons, starting with
    // the Server version key.
    EXPECT_EQ(info.find('\n'), std::string::npos) << info;
    EXPECT_EQ(info.find("\": "), std::string::npos) << "compact form: " << info;
    EXPECT_EQ(info.find("{\"Server version\":"), 0u) << info;

    ServerStatistics stats;
    // A preset entry shows that statistics are appended: 1 existing entry plus 2 from the server
    // makes 3, and index 2 holds the server's second client, {7, 6}.
    stats.client_statistics.push_back({1, 1});
    ASSERT_EQ(get_server_statistics(stats, server.address(), 1000), Result::success);
    EXPECT_EQ(stats.lifetime_reads_in, 1000u);
    EXPECT_EQ(stats.lifetime_reads_out, 990u);
    EXPECT_EQ(stats.period_reads_in, 10u);
    EXPECT_EQ(stats.period_reads_out, 9u);
    ASSERT_EQ(stats.client_statistics.size(), 3u) << "entries are appended";
    EXPECT_EQ(stats.client_statistics[2].input_read_count, 7u);
    EXPECT_EQ(stats.client_statistics[2].output_read_count, 6u);

    std::string state;
    ASSERT_EQ(get_server_internal_state(state, server.address(), 1000), Result::success);
    // The internal state query returns the server's JSON text unchanged.
    EXPECT_EQ(state, server->internal_state_json());
}

TEST(ServerQuery, barcode_kits_are_appended_in_server_order_and_name_their_barcodes) {
    InProcessServer server;
    std::vector<BarcodeKitDefinition> kits;
    ASSERT_EQ(get_barcode_kits(kits, server.address(), 1000), Result::success);
    const auto catalogue = ferry_server::ServerOptions::default_kits();
    ASSERT_EQ(kits.size(), catalogue.size());
    for (std::size_t i = 0; i < kits.size(); ++i) {
        EXPECT_EQ(kits[i].kit_name(), catalogue[i].name);
        EXPECT_EQ(kits[i].first_index(), catalogue[i].first_index);
        EXPECT_EQ(kits[i].last_index(), catalogue[i].last_index);
        EXPECT_EQ(kits[i].is_both_ends(), catalogue[i].is_both_ends);
        EXPECT_EQ(kits[i].has_barcode_12a(), catalogue[i].has_barcode_12a);
        EXPECT_EQ(kits[i].name_pattern(), catalogue[i].name_pattern);
    }
    // A second call appends another full catalogue instead of replacing the first, doubling the
    // size.
    ASSERT_EQ(get_barcode_kits(kits, server.address(), 1000), Result::success);
    EXPECT_EQ(kits.size(), 2 * catalogue.size());
    EXPECT_EQ(kits[catalogue.size()].kit_name(), kits[0].kit_name());
}

TEST(ServerQuery, kit_definitions_name_barcodes) {
    // Arguments follow the accessor order checked above: name, first and last index, both-ends
    // flag, 12a flag, pattern.
    const BarcodeKitDefinition kit("K", 1, 12, false, true, "barcode%02i");
    // generate_barcode_name(12, 0) yields barcode12a, and (3, 9) yields barcode03, because the
    // pattern's %02i pads 3 to two digits.
    EXPECT_EQ(kit.generate_barcode_name(12, 0), "barcode12a");
    EXPECT_EQ(kit.generate_barcode_name(3, 9), "barcode03");
    try {
        // 13 lies past the last index of 12, so out_of_range is thrown with the range in its text.
        kit.generate_barcode_name(13, 0);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "get_outer_barcode index 13 out of range [1 .. 12]");
    }
    const BarcodeKitDefinition unnumbered("U", -1, 5, false, false, "unclassified");
    // With a first index of -1 and a pattern that has no format field, the pattern comes back as
    // it is for any index.
    EXPECT_EQ(unnumbered.generate_barcode_name(99, 0), "unclassified");
    const BarcodeKitDefinition inverted("I", 5, 2, false, false, "inverted%i");
    // With the first index above the last, index 3 returns the pattern unformatted rather than
    // throwing.
    EXPECT_EQ(inverted.generate_barcode_name(3, 0), "inverted%i");
    const BarcodeKitDefinition copy = kit;
    // Comparing addresses shows that the copy refers to the same stored name rather than holding
    // its own.
    EXPECT_EQ(&copy.kit_name(), &kit.kit_name()) << "copies share one definition";
}

TEST(ServerQuery, failures_arrive_as_result_codes_and_leave_outputs_alone) {
    InProcessServer server;
    struct Case {
        const char* name;
        ipc_tools::MessageType request;
        Fault fault;
        Result expected;
    };
    Fault foreign;
    foreign.foreign_identifier = true;
    Fault garbage;
    garbage.garbage = true;
    Fault silent;
    silent.silent = true;
    // The cases cover a reply of the wrong type, an explicit bad request, a foreign protocol
    // identifier, unreadable bytes, no answer, and a client-not-recognised reply, which is
    // reported as timed_out. A silent heartbeat ping also ends a statistics query in timed_out.
    const std::vector<Case> cases{
        {"wrong reply type", ipc_tools::GET_STATISTICS, reply_with(ipc_tools::NOT_READY), Result::invalid_response},
        {"bad request", ipc_tools::GET_STATISTICS, reply_with(ipc_tools::BAD_REQUEST), Result::bad_request},
        {"foreign protocol", ipc_tools::GET_STATISTICS, foreign, Result::bad_reply},
        {"unreadable reply", ipc_tools::GET_STATISTICS, garbage, Result::bad_reply},
        {"silent server", ipc_tools::GET_STATISTICS, silent, Result::timed_out},
        {"not recognised", ipc_tools::GET_STATISTICS, reply_with(ipc_tools::CLIENT_NOT_RECOGNISED), Result::timed_out},
        {"unreachable", ipc_tools::HEARTBEAT_PING, silent, Result::timed_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults are cleared first so each case sees only its own.
        server->clear_faults();
        server->set_fault(c.request, c.fault);
        ServerStatistics stats;
        stats.lifetime_reads_in = 17;
        // A 250 ms timeout keeps the silent cases short.
        EXPECT_EQ(get_server_statistics(stats, server.address(), 250), c.expected);
        // On failure, neither the preset count of 17 nor the empty client list may change.
        EXPECT_EQ(stats.lifetime_reads_in, 17u);
        EXPECT_TRUE(stats.client_statistics.empty());
    }
    server->clear_faults();

    // A SUCCESS reply is the wrong type for a kit request, so it counts as an invalid response and
    // nothing is appended.
    server->set_fault(ipc_tools::GET_BARCODE_KITS, reply_with(ipc_tools::SUCCESS));
    std::vector<BarcodeKitDefinition> kits;
    EXPECT_EQ(get_barcode_kits(kits, server.address(), 1000), Result::invalid_response);
    EXPECT_TRUE(kits.empty());

    // A LOADING reply to the internal state query is likewise invalid and leaves the string as it
    // was.
    server->set_fault(ipc_tools::QUERY, reply_with(ipc_tools::LOADING));
    std::string state = "before";
    EXPECT_EQ(get_server_internal_state(state, server.address(), 1000), Result::invalid_response);
    EXPECT_EQ(state, "before");
    server->clear_faults();

    std::string info = "before";
    // Nothing answers at the unused address, so after 30 ms the call times out with info
    // untouched.
    EXPECT_EQ(get_server_information(info, server.unused_address(), 30), Result::timed_out);
    // Texts nested 100,000 levels deep (about 200 KB) would exhaust the stack of a recursive parser.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Each text either cannot be parsed or lacks a usable ServerInformation member: an empty
    // object, an array, non-JSON, another key, and deep nesting alone or under the key.
    const std::vector<std::string> refused{"{}", "[1, 2]", "not json", "{\"Other\": 1}", deep,
                                           "{\"ServerInformation\": " + deep + "}"};
    for (const auto& override : refused) {
        server->set_internal_state_override(override);
        // Only the first 40 characters go into a failure message, which keeps the deep texts
        // readable.
        EXPECT_EQ(get_server_information(info, server.address(), 1000), Result::failed) << override.substr(0, 40);
        EXPECT_EQ(info, "before");
    }
    // The deepest nesting still read: the member at 511 levels inside the top-level object.
    const std::string deepest_accepted = std::string(511, '[') + std::string(511, ']');
    server->set_internal_state_override("{\"ServerInformation\": " + deepest_accepted + "}");
    EXPECT_EQ(get_server_information(info, server.address(), 1000), Result::success);
    // info receives the member's value text itself, without the enclosing object.
    EXPECT_EQ(info, deepest_accepted);
}

TEST(ServerProxy, replies_without_the_parts_readers_need_are_invalid_responses) {
    flatbuffers::FlatBufferBuilder builder;
    const skiff_ipc::ProtocolVersion version(22, 0, 0);
    // A ConfigData with no kit list at all is rejected, while an empty list decodes to no kits.
    const auto config = skiff_ipc::CreateConfigData(builder);  // no kit list
    // Finish stamps the buffer identifier, and the ConfigData content gives the message the type
    // RETURN_CONFIGS checked below.
    builder.Finish(skiff_ipc::CreateMessageData(builder, &version, 0, skiff_ipc::Content::ConfigData, config.Union()),
                   "0022");
    ipc_tools::Message message(builder);
    ASSERT_EQ(message.get_type(), ipc_tools::RETURN_CONFIGS);
    EXPECT_THROW(readferry::server_proxy::extract_barcoding_arrangements(message), ipc_tools::InvalidResponse);

    // An empty kit list is an answer: no kits.
    flatbuffers::FlatBufferBuilder empty_builder;
    const std::vector<flatbuffers::Offset<skiff_ipc::BarcodeKitDefinition>> no_kits;
    const auto empty = skiff_ipc::CreateConfigDataDirect(empty_builder, nullptr, nullptr, nullptr, &no_kits);
    empty_builder.Finish(
        skiff_ipc::CreateMessageData(empty_builder, &version, 0, skiff_ipc::Content::ConfigData, empty.Union()), "0022");
    ipc_tools::Message empty_message(empty_builder);
    EXPECT_TRUE(readferry::server_proxy::extract_barcoding_arrangements(empty_message).empty());
}

// A table built with no fields set decodes to empty strings, zeros and false, and the same holds
// for a nested client entry in server statistics.
TEST(ServerProxy, decoders_treat_absent_fields_as_defaults) {
    flatbuffers::FlatBufferBuilder builder;
    const auto kit = skiff_ipc::CreateBarcodeKitDefinition(builder);
    builder.Finish(kit);
    const auto decoded =
        readferry::server_proxy::create_barcode_kit(*flatbuffers::GetRoot<skiff_ipc::BarcodeKitDefinition>(builder.GetBufferPointer()));
    EXPECT_EQ(decoded.kit_name, "");
    EXPECT_EQ(decoded.first_index, 0);
    EXPECT_FALSE(decoded.has_barcode_12a);
    EXPECT_EQ(decoded.name_pattern, "");

    flatbuffers::FlatBufferBuilder stats_builder;
    std::vector<flatbuffers::Offset<skiff_ipc::ClientStatsData>> clients{skiff_ipc::CreateClientStatsData(stats_builder)};
    // Only the lifetime input count is set, to 3; the other counts and the one client entry stay
    // at their defaults.
    stats_builder.Finish(skiff_ipc::CreateServerStatsDirect(stats_builder, 3, 0, 0, 0, &clients));
    const auto stats = readferry::server_proxy::get_stats_from_message(
        *flatbuffers::GetRoot<skiff_ipc::ServerStats>(stats_builder.GetBufferPointer()));
    EXPECT_EQ(stats.lifetime_reads_in, 3u);
    EXPECT_EQ(stats.lifetime_reads_out, 0u);
    ASSERT_EQ(stats.client_statistics.size(), 1u);
    EXPECT_EQ(stats.client_statistics[0].input_read_count, 0u);
}
