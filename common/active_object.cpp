#include "common/active_object.h"

#include "common/contract.h"
#include "common/logger.h"

#include <gsl/gsl>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace keel::util {

bool set_thread_name(const char* name) {
    constexpr std::size_t max_length = 15;
    const std::string truncated = std::string(name).substr(0, max_length);
    return pthread_setname_np(pthread_self(), truncated.c_str()) == 0;
}

}  // namespace keel::util

namespace lumen::utils::concurrency {

void Latch::count_down() {
    std::lock_guard lock(m_mutex);
    if (m_count > 0 && --m_count == 0) {
        m_cv.notify_all();
    }
}

void Latch::wait() {
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [this] { return m_count == 0; });
}

bool Latch::wait_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_count == 0; });
}

}  // namespace lumen::utils::concurrency

namespace common {

namespace {

// The object whose worker loop runs on this thread, so that blocking calls made from
// inside a task can tell they would wait on themselves.
thread_local const ActiveObject* t_current_object = nullptr;

void default_exception_handler(const std::exception& e) { ZEL_LOG(error) << e.what(); }

std::uint32_t checked_thread_count(unsigned int num_threads) {
    // Unqualified, so that the contract reports its condition in its fixed text.
    constexpr unsigned int MAX_NUM_THREADS = ActiveObject::MAX_NUM_THREADS;
    ZEL_CONTRACT(num_threads > 0 && num_threads <= MAX_NUM_THREADS, "num_threads must be in range 1..MAX_NUM_THREADS");
    // Only reached when the policy lets a violation pass: keep a usable object.
    return std::clamp(num_threads, 1u, MAX_NUM_THREADS);
}

}  // namespace

ActiveObject::ActiveObject() : ActiveObject("active_object") {}

ActiveObject::ActiveObject(const std::string& name) : ActiveObject(name, 1u, ExceptionHandler{}) {}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandler handler)
    : ActiveObject(name, 1u, std::move(handler)) {}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads)
    : ActiveObject(name, num_threads, ExceptionHandler{}) {}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler)
    : m_name(name), m_num_threads(checked_thread_count(num_threads)), m_exception_handler(std::move(handler)) {
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandlingPolicy policy)
    : m_name(name), m_num_threads(1) {
    launch_threads(policy == ExceptionHandlingPolicy::handled);
}

ActiveObject::~ActiveObject() { join(); }

void ActiveObject::send(std::function<void()> task) { m_queue.send(std::move(task)); }

void ActiveObject::send_blocking(std::function<void()> task) {
    if (on_own_thread()) {
        task();
        return;
    }
    auto done = std::make_shared<lumen::utils::concurrency::Flag>();
    m_queue.send([done, task = std::move(task)] {
        auto signal = gsl::finally([&done] { done->signal(); });
        task();
    });
    done->wait();
}

void ActiveObject::flush() {
    ZEL_CONTRACT(!m_done.load(std::memory_order_relaxed), "Cannot flush an inactive active object.");
    if (m_done.load(std::memory_order_relaxed)) {
        // Only reached when the policy lets the violation pass: no thread would take a barrier.
        return;
    }
    if (!on_own_thread()) {
        std::lock_guard flush_lock(m_flush_mutex);
        wait_for_barriers(m_num_threads);
        return;
    }
    // From inside a task. This thread cannot take a barrier of its own, and every task it took
    // earlier has finished already, so the other threads suffice; with one thread there is
    // nothing to wait for. The own-thread case is decided before the flush mutex: another
    // thread's flush may hold it while its barrier waits for this very task.
    if (m_num_threads == 1) {
        return;
    }
    std::unique_lock flush_lock(m_flush_mutex, std::try_to_lock);
    if (!flush_lock.owns_lock()) {
        // Another flush is in flight and needs this thread to finish its task; waiting for
        // the flush mutex, or queueing barriers behind that flush's, could never end.
        return;
    }
    wait_for_barriers(m_num_threads - 1);
}

void ActiveObject::wait_for_barriers(std::uint32_t barriers) {
    auto latch = std::make_shared<lumen::utils::concurrency::Latch>(barriers);
    for (std::uint32_t i = 0; i < barriers; ++i) {
        m_queue.send([latch] {
            latch->count_down();
            latch->wait();
        });
    }
    latch->wait();
}

void ActiveObject::join() {
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        m_queue.send([this] { m_done.store(true, std::memory_order_relaxed); });
    }
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void ActiveObject::launch_threads(bool catch_exceptions) {
    if (!m_exception_handler) {
        m_exception_handler = default_exception_handler;
    }
    m_threads.reserve(m_num_threads);
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        if (catch_exceptions) {
            m_threads.emplace_back([this] { run_catching(m_name); });
        } else {
            m_threads.emplace_back([this] { run(m_name); });
        }
    }
}

void ActiveObject::run(const std::string& name) {
    keel::util::set_thread_name(name.c_str());
    t_current_object = this;
    while (!m_done.load(std::memory_order_relaxed)) {
        auto task = m_queue.receive();
        task();
    }
}

// After a task has thrown, the thread goes back to its loop, so later tasks, flush()
// and send_blocking() never wait on a thread that has died.
void ActiveObject::run_catching(const std::string& name) {
    while (true) {
        try {
            run(name);
            return;
        } catch (const std::exception& e) {
            try {
                m_exception_handler(e);
            } catch (...) {
                // A failing handler must not take the process down.
            }
        } catch (...) {
            try {
                m_exception_handler(std::runtime_error("Unhandled error thrown in thread: " + name));
            } catch (...) {
            }
        }
    }
}

bool ActiveObject::on_own_thread() const { return t_current_object == this; }

}  // namespace common
