/*
 * Checks the defaults of ClientParameters and how apply_parameters fills it from a Metadata map. A
 * key is applied only when its value has exactly the type the field expects: 64-bit unsigned for
 * max_reads_queued, 32-bit unsigned for reconnect_timeout, a string or a bool for the others
 * shown. Keys with another type or an unknown name are skipped without error. Metadata keys carry
 * no unit while the fields do: "query_timeout" sets query_timeout_ms and "reconnect_timeout" sets
 * reconnect_timeout_s. Each call changes only the keys it holds, so later maps layer on earlier
 * ones.
 */
#include "apps/client_parameters.h"

#include <gtest/gtest.h>

using apps::ClientParameters;
using keel::data_wrappers::v2::Metadata;

TEST(ClientParameters, defaults) {
    const ClientParameters p;
    EXPECT_EQ(p.query_timeout_ms, 2000u);
    EXPECT_EQ(p.server_file_load_timeout_s, 180u);
    EXPECT_EQ(p.pass_read_timeout_ms, 0u);
    EXPECT_EQ(p.connection_timeout_ms, 15000u);
    EXPECT_EQ(p.reconnect_timeout_s, 300u);
    EXPECT_EQ(p.max_message_size, 256000u);
    EXPECT_EQ(p.max_reads_queued, 20u);
    EXPECT_EQ(p.max_server_read_failures, 10u);
    EXPECT_FALSE(p.move_enabled);
    EXPECT_FALSE(p.pair_by_channel);
    EXPECT_TRUE(p.client_name.empty() && p.align_ref.empty() && p.bed_file.empty());
}

TEST(ClientParameters, only_values_of_exactly_the_listed_type_are_applied) {
    ClientParameters p;
    Metadata params;
    params.insert("max_reads_queued", std::uint64_t{5});
    params.insert("max_message_size", 4000u);          // 32-bit: wrong type, ignored
    params.insert("query_timeout", std::int64_t{50});  // signed 64-bit: wrong type, ignored
    params.insert("client_name", std::string("runner"));
    params.insert("move_enabled", true);
    params.insert("reconnect_timeout", 30u);
    params.insert("align_ref", std::string("/ref.fasta"));
    // A key apply_parameters does not know is ignored, neither stored nor rejected.
    params.insert("unknown_key", 1);
    apps::apply_parameters(params, p);
    EXPECT_EQ(p.max_reads_queued, 5u);
    EXPECT_EQ(p.max_message_size, 256000u);
    EXPECT_EQ(p.query_timeout_ms, 2000u);
    EXPECT_EQ(p.client_name, "runner");
    EXPECT_TRUE(p.move_enabled);
    EXPECT_EQ(p.reconnect_timeout_s, 30u);

    Metadata second;
    second.insert("bed_file", std::string("/targets.bed"));
    apps::apply_parameters(second, p);
    EXPECT_EQ(p.align_ref, "/ref.fasta") << "a later call keeps what it does not mention";
    EXPECT_EQ(p.bed_file, "/targets.bed");

    Metadata with_32_bit_queue;
    // The same key as 32-bit is skipped again, so the 5 set by the first call stays.
    with_32_bit_queue.insert("max_reads_queued", 7u);
    apps::apply_parameters(with_32_bit_queue, p);
    EXPECT_EQ(p.max_reads_queued, 5u);
}
