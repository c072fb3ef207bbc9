// The reference server's scheduling by client priority and its cutting of reads to a client's
// chunk size, driven through the client facade as hosts use it.

#include "apps/readferry.h"
#include "signal_model/signal_model.h"
#include "support/reads.h"
#include "support/server_fixture.h"
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using apps::PassReadResult;
using apps::Read;
using apps::Readferry;
using apps::Result;
using ferry_server::CallRecord;
using keel::data_wrappers::v2::Metadata;
using readferry_test::InProcessServer;
using namespace std::chrono_literals;
using readferry_test::eventually;

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<Readferry> connected_client(const InProcessServer& server, Read::Priority priority,
                                            std::uint64_t chunk_size = 0, bool set_chunk_size = false) {
    auto client = std::make_unique<Readferry>(server.address(), "ferry_dna_fast", "", false);
    EXPECT_EQ(client->set_priority(priority), Result::success);
    Metadata params;
    params.insert("connection_timeout", std::uint32_t{30000});
    if (set_chunk_size) {
        params.insert("chunk_size", chunk_size);
    }
    EXPECT_EQ(client->set_params(params), Result::success);
    EXPECT_EQ(client->connect(), Result::success) << client->get_error_message();
    return client;
}

// Model reads with the tags first_tag, first_tag + 1, ...
std::map<unsigned long, ferry_model::ModelRead> model_reads(unsigned long first_tag, unsigned long count) {
    std::map<unsigned long, ferry_model::ModelRead> models;
    for (unsigned long tag = first_tag; tag < first_tag + count; ++tag) {
        models[tag] = ferry_model::make_read(ferry_model::random_bases(60 + tag % 40, tag), tag);
    }
    return models;
}

// Collects until `count` reads came back or 60 s passed; each read by tag, in arrival order.
void collect(Readferry& client, std::vector<Read>& into, std::size_t count) {
    eventually(
        [&] {
            std::vector<std::vector<Read>> groups;
            client.get_completed_reads(groups);
            for (auto& group : groups) {
                for (auto& read : group) {
                    into.push_back(std::move(read));
                }
            }
            return into.size() >= count;
        },
        60s, 2ms);
}

// Every model read came back exactly once with its model's bases.
void expect_each_back_once_and_called_right(const std::vector<Read>& returned,
                                            const std::map<unsigned long, ferry_model::ModelRead>& models) {
    std::map<unsigned long, int> seen;
    for (const auto& read : returned) {
        ++seen[read.get_read_tag()];
        const auto model = models.find(read.get_read_tag());
        ASSERT_NE(model, models.end()) << "a read nobody passed: " << read.get_read_tag();
        EXPECT_EQ(read.get_sequence(), model->second.molecules[0]) << "read " << read.get_read_tag();
    }
    EXPECT_EQ(seen.size(), models.size());
    for (const auto& [tag, times] : seen) {
        EXPECT_EQ(times, 1) << "read " << tag;
    }
}

// No read was taken up by a worker while a read of a more urgent priority, already arrived,
// was still waiting; and within a priority, reads were taken up in their arrival order.
void expect_priority_order(const std::vector<CallRecord>& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        for (std::size_t k = i + 1; k < log.size(); ++k) {
            if (log[k].priority_class < log[i].priority_class) {
                EXPECT_GT(log[k].arrival, log[i].arrivals_before)
                    << "a " << ferry_server::priority_class_name(log[i].priority_class) << " read (tag "
                    << log[i].read_tag << ") was called while a "
                    << ferry_server::priority_class_name(log[k].priority_class) << " read (tag " << log[k].read_tag
                    << ") waited";
            }
            if (log[k].priority_class == log[i].priority_class) {
                EXPECT_GT(log[k].arrival, log[i].arrival) << "first in first out within a priority";
            }
        }
    }
}

std::chrono::microseconds median(std::vector<std::chrono::microseconds> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Passes each read alone and waits for it; the time from pass to return, per read.
std::vector<std::chrono::microseconds> one_at_a_time(Readferry& client,
                                                     const std::map<unsigned long, ferry_model::ModelRead>& models,
                                                     std::vector<Read>& returned) {
    std::vector<std::chrono::microseconds> latencies;
    for (const auto& [tag, model] : models) {
        Read read = readferry_test::host_read(model, tag);
        const auto start = Clock::now();
        EXPECT_EQ(client.pass_read(read, 10000), PassReadResult::success);
        const auto before = returned.size();
        collect(client, returned, before + 1);
        latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    }
    return latencies;
}

}  // namespace

TEST(ReadPriority, queued_reads_are_called_high_then_medium_then_low_first_in_first_out_within_each) {
    InProcessServer server;
    server->set_worker_count(0);
    // Passed least urgent first, two clients per priority, interleaved within a priority.
    std::vector<std::unique_ptr<Readferry>> clients;
    std::map<unsigned long, ferry_model::ModelRead> models;
    std::vector<std::pair<std::size_t, unsigned long>> passes;  // (client, tag)
    for (const auto priority : {Read::LOW_PRIORITY, Read::MEDIUM_PRIORITY, Read::HIGH_PRIORITY}) {
        for (int twin = 0; twin < 2; ++twin) {
            clients.push_back(connected_client(server, priority));
            const unsigned long first = static_cast<unsigned long>(priority) * 1000 + 100 * twin + 1;
            for (auto& [tag, model] : model_reads(first, 4)) {
                models[tag] = model;
                passes.emplace_back(clients.size() - 1, tag);
            }
        }
    }
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const auto [client, tag] = passes[i];
        Read read = readferry_test::host_read(models.at(tag), tag);
        ASSERT_EQ(clients[client]->pass_read(read, 10000), PassReadResult::success);
        // One read at a time, so the arrival order is the pass order across clients.
        eventually([&] { return server->reads_received() >= i + 1; }, 30s, 1ms);
        ASSERT_EQ(server->reads_received(), i + 1);
    }

    // The internal state shows every read waiting in the queue of its client's priority.
    rapidjson::Document state;
    state.Parse(server->internal_state_json().c_str());
    ASSERT_TRUE(state.IsObject() && state.HasMember("Read queues"));
    const auto& queues = state["Read queues"];
    ASSERT_TRUE(queues.IsArray());
    ASSERT_EQ(queues.Size(), 3u);
    const char* names[] = {"high", "medium", "low"};
    for (rapidjson::SizeType p = 0; p < 3; ++p) {
        EXPECT_STREQ(queues[p]["priority"].GetString(), names[p]);
        EXPECT_EQ(queues[p]["queued"].GetUint64(), 8u) << names[p];
    }
    std::map<std::string, std::string> class_of_client;
    for (const auto& client : state["Clients"].GetArray()) {
        class_of_client[client["client_uid"].GetString()] = client["priority_class"].GetString();
    }

    server->set_worker_count(1);
    std::vector<Read> returned;
    for (auto& client : clients) {
        collect(*client, returned, returned.size() + 4);
    }
    expect_each_back_once_and_called_right(returned, models);

    const auto log = server->call_log();
    ASSERT_EQ(log.size(), passes.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        // One worker: the log is the exact calling order, all of high, all of medium, all of low.
        EXPECT_EQ(log[i].priority_class, i / 8) << "call " << i;
        EXPECT_EQ(class_of_client[log[i].client_uid], names[log[i].priority_class]);
        EXPECT_EQ(log[i].read_tag / 1000, log[i].priority_class) << "the read's client had that priority";
    }
    expect_priority_order(log);
}

TEST(ReadPriority, a_high_priority_client_is_served_ahead_of_a_low_priority_client_that_saturates_the_server) {
    InProcessServer server;
    // Reads take a while to call, so the low-priority client keeps both workers busy and its
    // queue full for the whole time the high-priority client is measured.
    server->set_processing_delay(40ms);
    server->set_input_queue_size(12);
    auto high = connected_client(server, Read::HIGH_PRIORITY);
    auto low = connected_client(server, Read::LOW_PRIORITY);

    const auto unloaded_models = model_reads(2001, 5);
    const auto loaded_models = model_reads(2101, 5);
    const auto low_models = model_reads(1, 90);
    std::vector<Read> high_returned;
    const auto unloaded = one_at_a_time(*high, unloaded_models, high_returned);

    for (const auto& [tag, model] : low_models) {
        Read read = readferry_test::host_read(model, tag);
        ASSERT_EQ(low->pass_read(read, 10000), PassReadResult::success);
    }
    // Saturated: the low queue is full (the server has refused low reads for want of room).
    eventually([&] { return server->not_ready_answers() > 0; }, 30s, 2ms);
    ASSERT_GT(server->not_ready_answers(), 0u);
    const auto low_called_before = server->read_counters().reads_called;
    const auto loaded = one_at_a_time(*high, loaded_models, high_returned);
    const auto low_called_meanwhile = server->read_counters().reads_called - low_called_before - loaded.size();
    // The low client was still waiting for most of its reads: the high reads were measured
    // under load, not after it.
    const auto still_to_call = low_models.size() - (low_called_before - unloaded.size()) - low_called_meanwhile;
    EXPECT_GT(still_to_call, 20u) << "the load ended before the measurement";

    std::vector<Read> low_returned;
    collect(*low, low_returned, low_models.size());
    std::map<unsigned long, ferry_model::ModelRead> high_models = unloaded_models;
    high_models.insert(loaded_models.begin(), loaded_models.end());
    expect_each_back_once_and_called_right(high_returned, high_models);
    expect_each_back_once_and_called_right(low_returned, low_models);

    const auto log = server->call_log();
    expect_priority_order(log);
    // Each loaded high read jumped a queue of low reads that had arrived before it.
    for (std::size_t k = 0; k < log.size(); ++k) {
        if (log[k].priority_class != 0 || log[k].read_tag < 2101) {
            continue;
        }
        const auto overtaken = std::count_if(log.begin() + static_cast<std::ptrdiff_t>(k) + 1, log.end(),
                                             [&](const CallRecord& r) { return r.arrival < log[k].arrival; });
        EXPECT_GT(overtaken, 0) << "high read " << log[k].read_tag << " found no low read queued";
    }
    // A high read waits at most for the reads already being called, so it takes a small
    // multiple of its unloaded time (two processing delays against one, plus pulls); a read
    // queued behind the low client's queue would wait for six or more.
    EXPECT_LE(median(loaded), 4 * median(unloaded))
        << "unloaded " << median(unloaded).count() << " us, loaded " << median(loaded).count() << " us";
    EXPECT_EQ(high->finish(60), Result::success);
    EXPECT_EQ(low->finish(60), Result::success);
}

TEST(ReadPriority, only_a_high_priority_read_is_called_beside_a_lower_priority_read_that_holds_every_worker) {
    // One worker, held by the first read for seconds: the second read is taken up at once only
    // when it is of high priority and the first of lower.
    struct Case {
        Read::Priority first;
        Read::Priority second;
        bool taken_at_once;
    };
    const Case cases[] = {
        {Read::LOW_PRIORITY, Read::HIGH_PRIORITY, true},
        {Read::MEDIUM_PRIORITY, Read::HIGH_PRIORITY, true},
        {Read::LOW_PRIORITY, Read::MEDIUM_PRIORITY, false},
        {Read::HIGH_PRIORITY, Read::HIGH_PRIORITY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("first priority " + std::to_string(c.first) + ", second " + std::to_string(c.second));
        InProcessServer server;
        server->set_worker_count(1);
        server->set_processing_delay(4000ms);
        auto first = connected_client(server, c.first);
        auto second = connected_client(server, c.second);
        const auto models = model_reads(1, 2);
        Read first_read = readferry_test::host_read(models.at(1), 1);
        ASSERT_EQ(first->pass_read(first_read, 10000), PassReadResult::success);
        eventually([&] { return !server->call_log().empty(); }, 30s, 2ms);
        ASSERT_EQ(server->call_log().size(), 1u);
        Read second_read = readferry_test::host_read(models.at(2), 2);
        ASSERT_EQ(second->pass_read(second_read, 10000), PassReadResult::success);
        eventually([&] { return server->reads_received() >= 2; }, 30s, 2ms);
        ASSERT_EQ(server->reads_received(), 2u);
        // Well inside the first read's four seconds.
        eventually([&] { return server->call_log().size() >= 2; }, 1500ms, 2ms);
        EXPECT_EQ(server->call_log().size() == 2 && server->read_counters().reads_called == 0, c.taken_at_once)
            << "reads taken up " << server->call_log().size() << ", called " << server->read_counters().reads_called;
    }
}

TEST(ChunkSize, a_client_with_a_chunk_size_has_each_read_called_on_that_many_samples_only) {
    InProcessServer server;
    const auto long_model = ferry_model::make_read(ferry_model::random_bases(600, 71), 71);
    const auto short_model = ferry_model::make_read(ferry_model::random_bases(40, 72), 72);
    ASSERT_GT(long_model.signal.size(), 4000u);
    ASSERT_LT(short_model.signal.size(), 1000u);
    struct Case {
        const char* name;
        bool set;
        std::uint64_t chunk_size;
    };
    for (const Case& c : {Case{"unset", false, 0}, Case{"zero", true, 0}, Case{"1000 samples", true, 1000}}) {
        SCOPED_TRACE(c.name);
        auto client = connected_client(server, Read::HIGH_PRIORITY, c.chunk_size, c.set);
        Read long_read = readferry_test::host_read(long_model, 1);
        Read short_read = readferry_test::host_read(short_model, 2);
        ASSERT_EQ(client->pass_read(long_read, 10000), PassReadResult::success);
        ASSERT_EQ(client->pass_read(short_read, 10000), PassReadResult::success);
        std::vector<Read> returned;
        collect(*client, returned, 2);
        ASSERT_EQ(returned.size(), 2u);
        std::sort(returned.begin(), returned.end(),
                  [](const Read& a, const Read& b) { return a.get_read_tag() < b.get_read_tag(); });
        const auto duration = [](const Read& read) {
            const std::uint64_t* value = nullptr;
            return read.get_metadata().extract("duration", value) ? *value : 0;
        };
        const bool cut = c.chunk_size > 0;
        EXPECT_EQ(duration(returned[0]), cut ? c.chunk_size : long_model.signal.size());
        const std::string sequence = returned[0].get_sequence();
        if (cut) {
            // The bases of the first 1000 samples: the start of the molecule, a small part of it.
            EXPECT_GT(sequence.size(), 20u);
            EXPECT_LT(sequence.size(), 1000u / 5 / 2 + 2) << "at least two strides per base";
            EXPECT_EQ(long_model.molecules[0].substr(0, sequence.size()), sequence);
        } else {
            EXPECT_EQ(sequence, long_model.molecules[0]);
        }
        // A read shorter than the chunk size is called whole either way.
        EXPECT_EQ(duration(returned[1]), short_model.signal.size());
        EXPECT_EQ(returned[1].get_sequence(), short_model.molecules[0]);
        EXPECT_EQ(client->finish(60), Result::success);
    }
}
