#pragma once
// Task threads (ActiveObject), one-shot hand-offs (Latch, Flag) and thread naming.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keel::util {
// Names the calling thread; names of 15 characters or more are cut to 15 (the platform limit).
// Returns false when the platform refused the name.
bool set_thread_name(const char* name);
}  // namespace keel::util

namespace lumen::utils::concurrency {

// Releases its waiters once count_down() has been called `count` times.
// Calls beyond the count do nothing.
class Latch {
public:
    explicit Latch(std::uint64_t count) : m_count(count) {}
    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down();
    // Blocks until the count is zero; returns at once if it already is.
    void wait();
    // Waits at most `timeout`; true when the count reached zero.
    bool wait_for(std::chrono::nanoseconds timeout);

private:
    std::uint64_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// A latch of one: signal() once releases every waiter.
class Flag : private Latch {
public:
    Flag() : Latch(1) {}
    void signal() { count_down(); }
    using Latch::wait;
    using Latch::wait_for;
};

}  // namespace lumen::utils::concurrency

namespace common {

namespace details {

// Unbounded multi-producer queue; receive() blocks while it is empty.
template <typename T>
class MessageQueue {
public:
    void send(T item) {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(item));
        }
        m_cv.notify_one();
    }

    T receive() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_queue.empty(); });
        T item = std::move(m_queue.front());
        m_queue.pop_front();
        return item;
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_queue;
    std::condition_variable m_cv;
};

}  // namespace details

// Owns 1..MAX_NUM_THREADS worker threads that run queued tasks in queue order.
class ActiveObject {
public:
    using ExceptionHandler = std::function<void(const std::exception&)>;

    enum class ExceptionHandlingPolicy {
        uncaught = 0,  // a task's exception ends the process
        handled = 1,   // a task's exception goes to the exception handler
    };

    static constexpr unsigned int MAX_NUM_THREADS = 50;

    ActiveObject();
    explicit ActiveObject(const std::string& name);
    ActiveObject(const std::string& name, ExceptionHandler handler);
    ActiveObject(const std::string& name, unsigned int num_threads);
    ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler);
    ActiveObject(const std::string& name, ExceptionHandlingPolicy policy);
    ~ActiveObject();

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;

    // Queues a task and returns at once. A task sent after join() is never run.
    void send(std::function<void()> task);
    // Queues a task and waits until it has run (or thrown). Called from one of this
    // object's own threads, the task runs at once on the calling thread instead, since
    // waiting for the queue would wait on the caller itself.
    void send_blocking(std::function<void()> task);
    // Returns once every task queued before the call has finished. Called from a task of a
    // one-thread object it returns at once (everything earlier has finished); from a task of
    // a larger object it waits for the other threads, unless another thread's flush is in
    // flight, which waits for the calling task itself: then it returns at once. After join()
    // (a contract violation) it returns at once.
    void flush();
    // Stops all threads and waits for them. Tasks still queued are never run.
    void join();

    const std::string& name() const { return m_name; }
    unsigned int num_threads() const { return m_num_threads; }

private:
    void launch_threads(bool catch_exceptions);
    void run(const std::string& name);
    void run_catching(const std::string& name);
    bool on_own_thread() const;
    // Queues `barriers` barrier tasks and returns once as many threads have each taken one.
    void wait_for_barriers(std::uint32_t barriers);

    details::MessageQueue<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    std::string m_name;
    std::uint32_t m_num_threads;
    ExceptionHandler m_exception_handler;
    std::atomic<bool> m_done{false};
    std::mutex m_flush_mutex;
};

}  // namespace common
