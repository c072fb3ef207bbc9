/*
 * Tests ClientConnectionState, which keeps a connection status within the state_machine table, an
 * error state that only set_error can enter, and change notifications delivered on their own
 * thread. Each change, including one to the same status, queues one notification for the single
 * registered handler, carrying the old status and an unchanging snapshot of the new status and
 * error. flush_notifications is called before the results are read, because delivery does not
 * happen on the writer's thread; destruction also delivers whatever is still queued. Refused
 * changes go through the contract machinery, observed here with violates, and leave both status
 * and error untouched.
 */
#include "readferry/client_connection_state.h"

#include "support/contract_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace readferry;
using S = ClientStatus;
using namespace std::chrono_literals;

namespace {

// Contract violations are observed one call at a time.
class ThrowingContracts : public ::testing::Test {
protected:
    // True when the call breaks a contract, so one refused call can be checked without ending the
    // test.
    static bool violates(const std::function<void()>& fn) { return readferry_test::violates_contract(fn); }
};

struct Seen {
    ClientStatus old_status;
    ClientStatus new_status;
    // Error state as the snapshot held it when the handler ran, not the state's later value.
    ErrorState error;
};

// Walks a state object from disconnected to `target` along allowed steps.
void walk_to(ClientConnectionState& state, ClientStatus target) {
    // Allowed steps in order; the walk stops as soon as the target is reached.
    const std::vector<S> path{S::preparing_connection, S::loading_config, S::loading_alignment_index,
                              S::loading_bed_file, S::connecting, S::connected};
    // A fresh state is already disconnected, so nothing is set.
    if (target == S::disconnected) {
        return;
    }
    if (target == S::error) {
        state.set_status(S::preparing_connection);
        // Error is reached through set_error, which is the only way into it; the "walk" message is
        // checked again by the table test.
        state.set_error({ConnectionError::failed, "walk"});
        return;
    }
    for (auto status : path) {
        state.set_status(status);
        if (status == target) {
            return;
        }
    }
}

}  // namespace

TEST(ConnectionStateTexts, enumerations_and_error_states) {
    EXPECT_EQ(to_string(S::loading_bed_file), "loading_bed_file");
    EXPECT_EQ(to_string(ConnectionError::invalid_aligner_options), "invalid_aligner_options");
    EXPECT_EQ(to_string(ErrorState{ConnectionError::timed_out, "x"}), "[timed_out] x");
    // An empty error renders with a trailing space after the bracket.
    EXPECT_EQ(to_string(ErrorState{}), "[no_error] ");
    EXPECT_EQ(transition_description(S::error, S::connected), "State transition 'error' to 'connected'");
    try {
        // The test relies on 8 naming no ClientStatus value; FAIL is reached only if to_string
        // returns.
        to_string(static_cast<S>(8));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ClientStatus value");
    }
    try {
        to_string(static_cast<ConnectionError>(12));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unrecognised ConnectionError value");
    }
}

// All 64 pairs are tried, each on a fresh state walked to the starting status.
TEST_F(ThrowingContracts, every_transition_follows_the_table) {
    const std::vector<S> all{S::disconnected, S::preparing_connection, S::loading_config, S::loading_alignment_index,
                             S::loading_bed_file, S::connecting, S::connected, S::error};
    int allowed_count = 0;
    for (auto from : all) {
        for (auto to : all) {
            ClientConnectionState state;
            walk_to(state, from);
            ASSERT_EQ(state.get_status(), from);
            const bool allowed = state_machine.at(from).count(to) > 0;
            const bool refused = violates([&] {
                // A move into error must go through set_error, since set_status refuses error
                // outright.
                if (to == S::error) {
                    state.set_error({ConnectionError::failed, "x"});
                } else {
                    state.set_status(to);
                }
            });
            EXPECT_EQ(refused, !allowed) << to_string(from) << " -> " << to_string(to);
            EXPECT_EQ(state.get_status(), allowed ? to : from) << to_string(from) << " -> " << to_string(to);
            if (!allowed) {
                EXPECT_EQ(state.get_error_state().message, from == S::error ? "walk" : "")
                    << "a refused change leaves the error state alone";
            }
            allowed_count += allowed ? 1 : 0;
        }
    }
    // The table allows 25 of the 64 pairs.
    EXPECT_EQ(allowed_count, 1 + 4 * 5 + 3 + 1);
}

TEST_F(ThrowingContracts, error_cannot_be_set_through_set_status_and_handlers_register_once) {
    ClientConnectionState state;
    EXPECT_TRUE(violates([&] { state.set_status(S::error); }));
    EXPECT_TRUE(violates([&] { state.set_status_if(S::disconnected, S::error); }));
    EXPECT_EQ(state.get_status(), S::disconnected);
    // The first registration succeeds; only a second one breaks the contract.
    state.register_change_handler([](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {});
    EXPECT_TRUE(violates([&] {
        state.register_change_handler([](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {});
    }));
}

TEST(ClientConnectionState, a_second_handler_let_through_by_log_only_leaves_the_first_in_place) {
    using common::contract::ContractViolationPolicy;
    ClientConnectionState state;
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) { ++first; });
    // log_only lets the second registration return without stopping the test; the earlier policy
    // is restored right after so later tests see it unchanged.
    const auto previous = common::contract::set_contract_violation_policy(ContractViolationPolicy::log_only);
    state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) { ++second; });
    common::contract::set_contract_violation_policy(previous);
    state.set_status(S::preparing_connection);
    state.flush_notifications();
    // One transition delivered once, to the first handler only.
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 0) << "the refused handler is never called";
}

TEST(ClientConnectionState, fresh_state_and_error_handling) {
    ClientConnectionState state;
    EXPECT_EQ(state.get_status(), S::disconnected);
    EXPECT_EQ(state.get_error_state(), ErrorState{});

    walk_to(state, S::connected);
    state.set_error({ConnectionError::timed_out, "x"});
    EXPECT_EQ(state.get_status(), S::error);
    EXPECT_EQ(state.get_error_state(), (ErrorState{ConnectionError::timed_out, "x"}));
    // Taken while in error, to show it keeps those values after the state moves on.
    const auto snapshot = state.create_snapshot();

    state.set_status(S::disconnected);
    EXPECT_EQ(state.get_error_state(), ErrorState{}) << "a plain status change clears the error";
    EXPECT_EQ(snapshot->get_status(), S::error) << "snapshots never change";
    EXPECT_EQ(snapshot->get_error_state().message, "x");
}

TEST(ClientConnectionState, conditional_change_only_from_the_expected_status) {
    ClientConnectionState state;
    walk_to(state, S::connecting);
    // The status is connecting, not connected, so nothing changes and false comes back.
    EXPECT_FALSE(state.set_status_if(S::connected, S::preparing_connection));
    EXPECT_EQ(state.get_status(), S::connecting);
    EXPECT_TRUE(state.set_status_if(S::connecting, S::preparing_connection));
    EXPECT_EQ(state.get_status(), S::preparing_connection);
}

TEST(ClientConnectionState, handler_hears_every_change_in_order_with_the_error_of_the_moment) {
    ClientConnectionState state;
    // Six transitions before registration, none of which are delivered later.
    walk_to(state, S::connected);  // before registration: not replayed
    std::mutex mutex;
    std::vector<Seen> seen;
    state.register_change_handler([&](ClientStatus old_status, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
        std::lock_guard lock(mutex);
        seen.push_back({old_status, snapshot->get_status(), snapshot->get_error_state()});
    });
    state.set_status(S::preparing_connection);
    // Setting the same status again still produces a notification, seen as preparing to preparing.
    state.set_status(S::preparing_connection);
    state.set_error({ConnectionError::timed_out, "server gone"});
    state.set_status(S::disconnected);
    state.flush_notifications();

    // The handler runs on another thread, so reads of seen take the same lock.
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].old_status, S::connected);
    EXPECT_EQ(seen[0].new_status, S::preparing_connection);
    EXPECT_EQ(seen[1].old_status, S::preparing_connection);
    EXPECT_EQ(seen[1].new_status, S::preparing_connection);
    EXPECT_EQ(seen[2].new_status, S::error);
    EXPECT_EQ(seen[2].error, (ErrorState{ConnectionError::timed_out, "server gone"}));
    EXPECT_EQ(seen[3].old_status, S::error);
    EXPECT_EQ(seen[3].new_status, S::disconnected);
    EXPECT_EQ(seen[3].error, ErrorState{});
}

TEST(ClientConnectionState, many_writers_notifications_arrive_in_transition_order) {
    ClientConnectionState state;
    // Safe without a lock only because seen is read after flush_notifications.
    std::vector<std::pair<S, S>> seen;  // only the notifier thread writes it
    state.register_change_handler([&](ClientStatus old_status, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
        seen.emplace_back(old_status, snapshot->get_status());
    });
    state.set_status(S::preparing_connection);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                state.set_status(S::preparing_connection);
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    state.flush_notifications();
    // One opening change plus 4 writers × 100 same-status sets gives 401 notifications.
    ASSERT_EQ(seen.size(), 401u);
    EXPECT_EQ(seen.front(), std::make_pair(S::disconnected, S::preparing_connection));
}

TEST(ClientConnectionState, slow_handler_does_not_delay_writers_and_may_call_back) {
    ClientConnectionState state;
    std::atomic<bool> release{false};
    std::atomic<int> calls{0};
    std::atomic<int> status_seen_in_handler{-1};
    state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
        while (!release.load()) {
            std::this_thread::sleep_for(1ms);
        }
        status_seen_in_handler = static_cast<int>(state.get_status());  // no deadlock: no lock held
        calls.fetch_add(1);
    });
    // The handler blocks from its first call, so if writers waited on it this walk would never
    // finish.
    walk_to(state, S::connected);  // six transitions, all queued while the handler blocks
    EXPECT_EQ(state.get_status(), S::connected);
    EXPECT_EQ(calls.load(), 0) << "the writer did not wait for the handler";
    release = true;
    state.flush_notifications();
    // After release, all six queued transitions reach the handler.
    EXPECT_EQ(calls.load(), 6);
    EXPECT_EQ(status_seen_in_handler.load(), static_cast<int>(S::connected));
}

TEST(ClientConnectionState, throwing_handler_does_not_stop_later_notifications) {
    ClientConnectionState state;
    std::vector<S> delivered;
    // Both a std::exception and a bare int are thrown; delivery continues after either.
    state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot> snapshot) {
        delivered.push_back(snapshot->get_status());
        if (snapshot->get_status() == S::loading_config) {
            throw std::runtime_error("handler bug");
        }
        if (snapshot->get_status() == S::loading_alignment_index) {
            throw 3;
        }
    });
    walk_to(state, S::connecting);
    state.flush_notifications();
    // Five transitions to connecting, each delivered despite the two throws.
    EXPECT_EQ(delivered, (std::vector<S>{S::preparing_connection, S::loading_config, S::loading_alignment_index,
                                         S::loading_bed_file, S::connecting}));
}

TEST(ClientConnectionState, queued_notifications_are_delivered_before_destruction) {
    std::atomic<int> delivered{0};
    {
        ClientConnectionState state;
        state.register_change_handler([&](ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>) {
            std::this_thread::sleep_for(5ms);
            delivered.fetch_add(1);
        });
        walk_to(state, S::connected);
    }
    // Leaving the scope delivers all six queued notifications, each slowed by 5 ms, before the
    // state is gone.
    EXPECT_EQ(delivered.load(), 6);
}
