/*
 * Checks the text formats used to set up a connection: how get_kvps splits ">key=value" lists, how
 * ConnectionInfo builds a "config:>key=value..." string from its fields and registered options and
 * parses it back, and how ConnectedInfo writes and reads the server's reply. Several cases pass
 * the output of build_connection_string straight into parse, so the two must agree on format and
 * value types. One case uses in_directory to switch the process working directory, so relative
 * paths resolve against a temporary directory.
 */
#include "ipc_tools/connected_info.h"
#include "ipc_tools/connection_info.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <fstream>
#include <stdexcept>

using namespace ipc_tools;
using connection_string::get_kvps;

namespace {

// Runs the body with `dir` as the working directory.
template <typename Fn>
void in_directory(const boost::filesystem::path& dir, Fn fn) {
    // The old directory is saved first so that it can be restored after a normal return and also
    // after a throw.
    const auto previous = boost::filesystem::current_path();
    boost::filesystem::current_path(dir);
    try {
        fn();
    } catch (...) {
        // Restores the directory before rethrowing; otherwise an exception from the body would
        // leave every later test running in the temporary directory.
        boost::filesystem::current_path(previous);
        throw;
    }
    boost::filesystem::current_path(previous);
}

}  // namespace

TEST(ConnectionString, key_value_lists) {
    using Map = std::map<std::string, std::string>;
    // Each input is paired with the expected map, or nullopt for a rejected list. The empty string
    // gives an empty map. A non-empty list must start with '>', and every item needs a key and a
    // '='. The value is everything after the first '=', and a repeated key keeps its last value.
    // One trailing '>' is accepted, but an empty item in the middle or a lone '>' is rejected.
    const std::vector<std::pair<std::string, std::optional<Map>>> cases{
        {"", Map{}},
        {"a=1", std::nullopt},
        {">a", std::nullopt},
        {">=1", std::nullopt},
        {">a=1>", Map{{"a", "1"}}},
        {">a=1>>b=2", std::nullopt},
        {">a=x=y", Map{{"a", "x=y"}}},
        {">a=1>a=2", Map{{"a", "2"}}},
        {">a=>b=2", Map{{"a", ""}, {"b", "2"}}},
        {">a=1>b", std::nullopt},
        {">", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        const auto result = get_kvps(text);
        // Presence is asserted first so that *result is never dereferenced after an unexpected
        // failure; the quoted text names the failing case.
        ASSERT_EQ(result.has_value(), expected.has_value()) << "'" << text << "'";
        if (expected) {
            EXPECT_EQ(*result, *expected) << "'" << text << "'";
        }
    }
}

TEST(ConnectionInfo, registered_options_in_order) {
    const client_options::RegisteredClientOptions registered;
    // This list fixes the registration order, which build_connection_string follows when it writes
    // parameters.
    const std::vector<std::string> expected{"barcode_kits", "require_barcodes_both_ends", "enable_trim_barcodes",
                                            "trim_adapters", "trim_primers", "align_ref", "bed_file",
                                            "minimap_opt_string", "move_enabled", "barcode_list", "pair_by_channel",
                                            "chunk_size", "estimate_poly_a", "poly_a_config"};
    EXPECT_EQ(registered.names(), expected);
    // types() records the C++ type each option must be stored as; parsing has to restore that type
    // for parameter equality to hold.
    EXPECT_EQ(registered.types().at("chunk_size"), std::type_index(typeid(std::uint64_t)));
    EXPECT_EQ(registered.types().at("trim_primers"), std::type_index(typeid(bool)));
}

TEST(ConnectionInfo, builds_the_connection_string_in_registration_order) {
    ConnectionInfo info;
    info.config_name = "cfg";
    info.client_name = "me";
    info.timeout_interval = 30;
    info.parameters.insert("move_enabled", true);
    // The fixed fields timeout_interval and client_name come right after "cfg:". Bool true is
    // written as 1.
    EXPECT_EQ(info.build_connection_string(), "cfg:>timeout_interval=30>client_name=me>move_enabled=1");

    // Insertion order differs from registration order, yet the output follows registration order:
    // barcode_kits, trim_adapters, move_enabled, chunk_size. "not_registered" is dropped, and
    // false is written as 0.
    info.parameters.insert("chunk_size", std::uint64_t{4000});
    info.parameters.insert("barcode_kits", std::string("K1 K2"));
    info.parameters.insert("not_registered", 5);
    info.parameters.insert("trim_adapters", false);
    EXPECT_EQ(info.build_connection_string(),
              "cfg:>timeout_interval=30>client_name=me>barcode_kits=K1 K2>trim_adapters=0>move_enabled=1>chunk_size=4000");
}

TEST(ConnectionInfo, every_registered_option_type_round_trips) {
    ConnectionInfo info;
    info.config_name = "ferry_dna_fast";
    info.client_name = "runner 7";
    info.timeout_interval = 15000;
    info.parameters.insert("barcode_kits", std::string("FRY-BC12"));
    info.parameters.insert("require_barcodes_both_ends", true);
    info.parameters.insert("enable_trim_barcodes", false);
    info.parameters.insert("trim_adapters", true);
    info.parameters.insert("trim_primers", true);
    info.parameters.insert("align_ref", std::string("/data/ref.fasta"));
    info.parameters.insert("bed_file", std::string("/data/targets.bed"));
    info.parameters.insert("minimap_opt_string", std::string("-k 15 -w 10"));
    info.parameters.insert("move_enabled", true);
    info.parameters.insert("barcode_list", std::string("barcode01,barcode02"));
    info.parameters.insert("pair_by_channel", false);
    info.parameters.insert("chunk_size", std::uint64_t{12345678901ULL});
    info.parameters.insert("estimate_poly_a", true);
    info.parameters.insert("poly_a_config", std::string("/data/poly a.toml"));

    // The error is preset so the check below shows that a successful parse clears it.
    std::string error = "stale";
    const auto parsed = ConnectionInfo::parse(info.build_connection_string(), error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(parsed->config_name, "ferry_dna_fast");
    EXPECT_EQ(parsed->client_name, "runner 7");
    EXPECT_EQ(parsed->timeout_interval, 15000u);
    // Equality covers value and type, so every string value must convert back to its registered
    // type; for example, chunk_size 12345678901 needs more than 32 bits and must come back as
    // uint64.
    EXPECT_TRUE(parsed->parameters == info.parameters) << "every option comes back with its type";
    // parse also copies some options into named fields: align_ref becomes alignment_reference and
    // minimap_opt_string becomes aligner_options.
    EXPECT_EQ(parsed->barcode_kits, "FRY-BC12");
    EXPECT_EQ(parsed->alignment_reference, "/data/ref.fasta");
    EXPECT_EQ(parsed->bed_file, "/data/targets.bed");
    EXPECT_EQ(parsed->aligner_options, "-k 15 -w 10");
    // priority is never set on info, yet the parsed result is expected to carry 2.
    EXPECT_EQ(parsed->priority, 2);
}

TEST(ConnectionInfo, parsing_edge_cases_and_failure_texts) {
    std::string error;
    // Text without ":>" is taken whole as the configuration name, and timeout_interval stays 0.
    auto plain = ConnectionInfo::parse("cfg", error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config_name, "cfg");
    EXPECT_EQ(plain->timeout_interval, 0u);

    // Both "abc" and "12x" fail, so the number must use up the whole value. The message echoes the
    // options part from its first '>'.
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>timeout_interval=abc", error));
    EXPECT_EQ(error, "Failed to parse barcoding options in connection string: >timeout_interval=abc");
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>timeout_interval=12x", error));
    // A malformed key-value list gives the same message prefix as a bad number.
    EXPECT_FALSE(ConnectionInfo::parse("cfg:>a=1>>b=2", error));
    EXPECT_EQ(error, "Failed to parse barcoding options in connection string: >a=1>>b=2");

    // A '>' in a client name splits it into extra items; ":>" in a configuration name
    // moves the split point. Both are limits of the format, shown here as they are.
    auto split = ConnectionInfo::parse("cfg:>timeout_interval=1>client_name=a>trim_adapters=1", error);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->client_name, "a");
    EXPECT_TRUE(split->parameters.exists("trim_adapters"));
    auto moved = ConnectionInfo::parse("c:>fg:>timeout_interval=1", error);
    EXPECT_FALSE(moved) << "the options part now starts at the first ':>' and has an item without '='";

    // An unrecognised key is skipped without failing the parse.
    auto unknown = ConnectionInfo::parse("cfg:>colour=blue>timeout_interval=5", error);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->parameters.size(), 0u) << "keys that are not options are ignored";
}

TEST(ConnectionInfo, relative_paths_become_canonical_and_unresolvable_ones_fail) {
    readferry_test::TempDir dir;
    boost::filesystem::create_directories(dir.path() / "refs");
    std::ofstream(dir.file("refs/genome.fasta")) << ">chr1\nACGT\n";
    // The expected path is made canonical from an absolute path before the directory changes,
    // which resolves the ".." segment.
    const std::string canonical = boost::filesystem::canonical(dir.path() / "refs/genome.fasta").string();

    in_directory(dir.path(), [&] {
        ConnectionInfo info;
        info.config_name = "cfg";
        // The relative path resolves against the directory set by in_directory.
        // build_connection_string rewrites the field itself, and does not only change its output.
        info.alignment_reference = "refs/../refs/genome.fasta";
        // An absolute path is kept as it is, even though no such file exists.
        info.bed_file = "/absolute/stays/as/is.bed";
        info.build_connection_string();
        EXPECT_EQ(info.alignment_reference, canonical);
        EXPECT_EQ(info.bed_file, "/absolute/stays/as/is.bed");

        ConnectionInfo missing;
        // A relative path that cannot be resolved makes building throw runtime_error.
        // rfind(prefix, 0) == 0 checks that the message starts with the given text.
        missing.bed_file = "no/such.bed";
        try {
            missing.build_connection_string();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error while converting relative path no/such.bed to file: ", 0), 0u)
                << e.what();
        }
    });
}

TEST(ConnectedInfo, text_round_trip_and_missing_keys) {
    ConnectedInfo info;
    info.connection_id = "client_1_ab";
    info.server_version = "7.9.8";
    info.server_minimap_version = "ferry-aligner 1.0";
    // device_names is not part of the message string, so it parses back empty.
    info.device_names = "not sent";
    EXPECT_EQ(info.create_message_string(),
              ">client_uid=client_1_ab>server_version=7.9.8>minimap_version=ferry-aligner 1.0");
    // An unknown trailing key is ignored by parse.
    const auto parsed = ConnectedInfo::parse(info.create_message_string() + ">extra=ignored");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->connection_id, "client_1_ab");
    EXPECT_EQ(parsed->server_version, "7.9.8");
    EXPECT_EQ(parsed->server_minimap_version, "ferry-aligner 1.0");
    EXPECT_EQ(parsed->device_names, "");

    // All three keys are required. Text without a leading '>' fails, and so does the empty string,
    // whose empty map lacks the keys.
    EXPECT_FALSE(ConnectedInfo::parse(">client_uid=a>server_version=b"));
    EXPECT_FALSE(ConnectedInfo::parse("client_uid=a"));
    EXPECT_FALSE(ConnectedInfo::parse(""));
}
