/*
 * Exercises ActiveObject, which runs sent tasks on a fixed set of named worker threads, plus
 * set_thread_name and the Latch and Flag waiting types. Tasks enter through send or send_blocking;
 * flush waits for everything sent before it, and join lets queued tasks finish before the workers
 * stop. Thread counts outside 1..50 and a flush after join break a contract, whose outcome follows
 * the policy from set_contract_violation_policy. Tests that change the policy restore the one it
 * returned. Task exceptions go to a handler and the worker keeps running, unless the uncaught
 * policy is chosen.
 */
#include "common/active_object.h"

#include "common/contract.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using common::ActiveObject;
using common::contract::ContractViolationPolicy;
using common::contract::set_contract_violation_policy;
using lumen::utils::concurrency::Flag;
using lumen::utils::concurrency::Latch;
using namespace std::chrono_literals;

namespace {

// Linux keeps at most 15 name characters plus the terminator, so 32 bytes suffice. Zero-filling
// keeps the string terminated if the call fails.
std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

TEST(ThreadName, names_of_fifteen_or_more_characters_are_cut_to_fifteen) {
    struct Case {
        std::string name;
        std::string expected;
    };
    for (const Case& c : {Case{"worker", "worker"}, Case{"exactly15chars_", "exactly15chars_"},
                          Case{"sixteen_chars_xx", "sixteen_chars_x"}, Case{"a_very_long_thread_name", "a_very_long_thr"}}) {
        std::string seen;
        std::thread([&] {
            // Success is reported even when the name is cut: sixteen characters come back as the
            // first fifteen.
            EXPECT_TRUE(keel::util::set_thread_name(c.name.c_str()));
            seen = current_thread_name();
        }).join();
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(Latch, releases_waiters_only_when_count_reaches_zero_and_ignores_extra_count_downs) {
    auto latch = std::make_shared<Latch>(3);
    std::atomic<bool> released{false};
    std::thread waiter([latch, &released] {
        latch->wait();
        released = true;
    });
    latch->count_down();
    latch->count_down();
    // After two of the three count_downs, the wait times out with false and the waiter is still
    // blocked.
    EXPECT_FALSE(latch->wait_for(20ms));
    EXPECT_FALSE(released.load());
    latch->count_down();
    waiter.join();
    EXPECT_TRUE(released.load());
    latch->count_down();  // beyond the count: no effect, no underflow
    EXPECT_TRUE(latch->wait_for(0ms));
}

TEST(Latch, zero_count_latch_and_signalled_flag_return_at_once) {
    Latch latch(0);
    latch.wait();
    Flag flag;
    // An unsignalled Flag times out with false. A second signal is harmless, and every later wait
    // returns at once.
    EXPECT_FALSE(flag.wait_for(1ms));
    flag.signal();
    flag.signal();
    flag.wait();
    EXPECT_TRUE(flag.wait_for(0ms));
}

TEST(ActiveObject, worker_thread_gets_the_cut_name_while_the_stored_name_stays_whole) {
    ActiveObject object("conn_state_notifier_thread");
    std::string seen;
    object.send_blocking([&] { seen = current_thread_name(); });
    // The OS name keeps 15 of the 26 characters, while name() returns the whole string.
    EXPECT_EQ(seen, "conn_state_noti");
    EXPECT_EQ(object.name(), "conn_state_notifier_thread");
}

TEST(ActiveObject, default_constructed_object_is_named_active_object_with_one_thread) {
    ActiveObject object;
    EXPECT_EQ(object.name(), "active_object");
    EXPECT_EQ(object.num_threads(), 1u);
}

TEST(ActiveObject, tasks_from_many_senders_run_once_each_one_at_a_time_in_send_order) {
    ActiveObject object("ordered");
    std::mutex order_mutex;
    std::vector<int> send_order;  // order in which send() took place, recorded under the same lock
    std::vector<int> run_order;   // written only by the object's single thread
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < 250; ++i) {
                const int id = s * 1000 + i;
                // Holding the lock across push_back and send makes send_order the exact order in
                // which tasks entered the queue.
                std::lock_guard lock(order_mutex);
                send_order.push_back(id);
                object.send([&, id] {
                    // fetch_add returning nonzero means another task was still running, which one
                    // thread must never allow.
                    if (running.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    run_order.push_back(id);
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    // Only after flush have all 1000 tasks (4 senders times 250) run, so run_order is complete.
    object.flush();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(run_order, send_order);
}

TEST(ActiveObject, flush_waits_for_long_tasks_still_running_on_other_threads) {
    // Four threads run tasks alternating 150 ms and 1 ms. A flush that returned once some thread
    // went idle would miss the sleeping even-numbered tasks.
    ActiveObject object("flusher", 4u);
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        object.send([&finished, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 == 0 ? 150 : 1));
            finished.fetch_add(1);
        });
    }
    object.flush();
    EXPECT_EQ(finished.load(), 8);
}

TEST(ActiveObject, concurrent_flushes_all_return) {
    ActiveObject object("flushers", 3u);
    std::atomic<int> counter{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Four callers each send and flush 20 times. The flushes overlap, each must
                // return, and 80 increments must result.
                object.send([&] { counter.fetch_add(1); });
                object.flush();
            }
        });
    }
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(counter.load(), 80);
}

TEST(ActiveObject, send_blocking_returns_after_the_task_ran) {
    ActiveObject object("blocking");
    bool ran = false;
    object.send_blocking([&] {
        std::this_thread::sleep_for(20ms);
        ran = true;
    });
    EXPECT_TRUE(ran);
}

TEST(ActiveObject, throwing_tasks_reach_the_handler_and_the_thread_goes_on) {
    std::mutex mutex;
    std::vector<std::string> handled;
    ActiveObject object("thrower", [&](const std::exception& e) {
        std::lock_guard lock(mutex);
        handled.emplace_back(e.what());
    });
    // send_blocking returns even when its task throws. A std::exception reaches the handler with
    // its own text. A non-standard throw like 42 arrives as an exception whose text names the
    // thread.
    object.send_blocking([] { throw std::runtime_error("first failure"); });
    object.send([] { throw 42; });
    bool later_task_ran = false;
    object.send_blocking([&] { later_task_ran = true; });
    object.flush();
    EXPECT_TRUE(later_task_ran);
    std::lock_guard lock(mutex);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0], "first failure");
    EXPECT_EQ(handled[1], "Unhandled error thrown in thread: thrower");
}

TEST(ActiveObject, default_handler_keeps_the_process_up) {
    ActiveObject object("default_handler", 2u);
    object.send([] { throw std::runtime_error("logged by the default handler"); });
    object.send([] { throw std::runtime_error("and this one too"); });
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
        object.send([&] { ran.fetch_add(1); });
    }
    object.flush();
    EXPECT_EQ(ran.load(), 4);
}

TEST(ActiveObject, empty_handler_falls_back_to_the_default) {
    ActiveObject object("empty_handler", ActiveObject::ExceptionHandler{});
    object.send_blocking([] { throw std::runtime_error("handled by default"); });
    bool ran = false;
    object.send_blocking([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(ActiveObject, blocking_calls_from_inside_a_task_do_not_wait_on_themselves) {
    ActiveObject single("nested");
    bool inner_ran = false;
    // On one thread the task occupies the only worker. These nested calls must not wait behind it
    // in the queue, or the outer send_blocking would never return.
    single.send_blocking([&] {
        single.send_blocking([&] { inner_ran = true; });
        single.flush();
    });
    EXPECT_TRUE(inner_ran);

    ActiveObject multi("nested_multi", 3u);
    std::atomic<int> earlier{0};
    for (int i = 0; i < 6; ++i) {
        multi.send([&] {
            std::this_thread::sleep_for(10ms);
            earlier.fetch_add(1);
        });
    }
    int seen_in_task = -1;
    // A nested flush still waits for the six earlier tasks on the other workers, so the task sees
    // 6.
    multi.send_blocking([&] {
        multi.flush();
        seen_in_task = earlier.load();
    });
    EXPECT_EQ(seen_in_task, 6);
}

TEST(ActiveObject, a_flush_from_inside_a_task_and_one_from_outside_both_return) {
    // The 10 s limit turns two flushes waiting on each other into a failure instead of a hang, for
    // one thread and for three.
    for (const unsigned int threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        ActiveObject object("nested_flush", threads);
        Flag task_running;
        Flag outside_flushing;
        std::atomic<bool> inner_returned{false};
        object.send([&] {
            task_running.signal();
            outside_flushing.wait();
            // Time for the outside flush to take the flush mutex and queue its barriers,
            // one of which waits for this very task.
            std::this_thread::sleep_for(100ms);
            object.flush();
            inner_returned = true;
        });
        task_running.wait();
        auto outside = std::async(std::launch::async, [&] {
            outside_flushing.signal();
            object.flush();
        });
        ASSERT_EQ(outside.wait_for(10s), std::future_status::ready) << "the two flushes wait for each other";
        EXPECT_TRUE(inner_returned.load());
    }
}

TEST(ActiveObject, tasks_sent_after_join_never_run_and_are_destroyed_unrun) {
    auto marker = std::make_shared<int>(0);
    std::weak_ptr<int> watch = marker;
    bool ran = false;
    {
        ActiveObject object("joined", 2u);
        object.join();
        // send after join still queues the task, but no worker remains to run it.
        object.send([&ran, marker] { ran = true; });
        marker.reset();
        EXPECT_FALSE(watch.expired()) << "the queued task still holds the marker";
        object.join();  // second join: queues stop tasks that nobody takes, joins nothing
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "destroying the object destroys the queued task";
}

TEST(ActiveObject, tasks_queued_before_join_all_run) {
    std::atomic<int> ran{0};
    {
        ActiveObject object("drain", 2u);
        for (int i = 0; i < 50; ++i) {
            object.send([&] { ran.fetch_add(1); });
        }
        object.join();
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(ActiveObject, thread_count_limits_are_inclusive) {
    ActiveObject one("one", 1u);
    ActiveObject fifty("fifty", 50u);
    EXPECT_EQ(one.num_threads(), 1u);
    EXPECT_EQ(fifty.num_threads(), 50u);
    fifty.flush();
}

TEST(ActiveObject, out_of_range_thread_counts_violate_the_contract) {
    // Throwing makes each violation visible as an exception escaping the constructor.
    const auto previous = set_contract_violation_policy(ContractViolationPolicy::throw_exception);
    for (unsigned int count : {0u, 51u}) {
        bool threw = false;
        try {
            ActiveObject object("bad", count);
        } catch (...) {
            threw = true;
        }
        EXPECT_TRUE(threw) << count;
    }
    set_contract_violation_policy(previous);
}

TEST(ActiveObject, out_of_range_count_under_log_only_still_gives_a_working_object) {
    const auto previous = set_contract_violation_policy(ContractViolationPolicy::log_only);
    // Under log_only the count is clamped instead: 0 becomes 1 and 500 becomes 50, and the object
    // still runs tasks.
    ActiveObject none("zero", 0u);
    ActiveObject many("many", 500u);
    set_contract_violation_policy(previous);
    EXPECT_EQ(none.num_threads(), 1u);
    EXPECT_EQ(many.num_threads(), 50u);
    bool ran = false;
    none.send_blocking([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(ActiveObject, flush_after_join_violates_the_contract) {
    const auto previous = set_contract_violation_policy(ContractViolationPolicy::throw_exception);
    ActiveObject object("flush_after_join");
    object.join();
    bool threw = false;
    try {
        object.flush();
    } catch (...) {
        threw = true;
    }
    set_contract_violation_policy(previous);
    EXPECT_TRUE(threw);
}

TEST(ActiveObject, flush_after_join_under_log_only_returns_at_once) {
    const auto previous = set_contract_violation_policy(ContractViolationPolicy::log_only);
    ActiveObject object("flush_after_join", 2u);
    object.join();
    // Flushing on another thread lets a hang fail after 10 s rather than block the whole run.
    auto flushed = std::async(std::launch::async, [&] { object.flush(); });
    const bool returned = flushed.wait_for(10s) == std::future_status::ready;
    set_contract_violation_policy(previous);
    ASSERT_TRUE(returned) << "no thread is left to take a barrier";
}

TEST(ActiveObject, the_thread_count_contract_reports_its_fixed_condition_text) {
    // report_and_throw writes the violation to stderr and also throws, so both the catch and the
    // captured text can be checked.
    const auto previous = set_contract_violation_policy(ContractViolationPolicy::report_and_throw);
    ::testing::internal::CaptureStderr();
    bool threw = false;
    try {
        ActiveObject object("bad", 0u);
    } catch (...) {
        threw = true;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    set_contract_violation_policy(previous);
    // Cleared after the policy is restored and before any expectation.
    common::contract::testability::clear_violation_flag();
    EXPECT_TRUE(threw);
    EXPECT_NE(err.find("Contract violation. num_threads must be in range 1..MAX_NUM_THREADS\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(" \"num_threads > 0 && num_threads <= MAX_NUM_THREADS\"\n"), std::string::npos) << err;
}

TEST(ActiveObjectDeathTest, contract_violations_end_the_process_under_the_standing_policy) {
    // The threadsafe style re-executes the test binary for each death statement, which suits a
    // process that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            ActiveObject("bad", 0u);
        },
        "num_threads must be in range 1..MAX_NUM_THREADS");
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            ActiveObject object("flush_after_join");
            object.join();
            object.flush();
        },
        "Cannot flush an inactive active object.");
}

TEST(ActiveObjectDeathTest, uncaught_policy_lets_a_task_exception_end_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ActiveObject object("uncaught", ActiveObject::ExceptionHandlingPolicy::uncaught);
            object.send_blocking([] { throw std::runtime_error("boom"); });
        },
        "");
}
