/*
 * Keeps the process-wide registry of state providers and builds reports from it. A
 * RegisteredProviderToken returned by register_provider undoes its registration when it is
 * destroyed or overwritten. get_state holds the registry mutex while every provider reports into
 * one ConcreteStateLogger, and request_state passes the collected records to a formatter.
 * Registering or unregistering from inside report_state is refused, because that thread already
 * holds the mutex.
 */
#include "common/state_context.h"

#include "common/concrete_state_logger.h"
#include "common/contract.h"

#include <gsl/gsl>

#include <algorithm>
#include <cstdint>
#include <exception>

namespace common::diagnostics::state::context {

RegisteredProviderToken::RegisteredProviderToken(const StateProvider* provider, std::string name)
    : m_provider(provider), m_name(std::move(name)) {}

RegisteredProviderToken::~RegisteredProviderToken() { release(); }

RegisteredProviderToken::RegisteredProviderToken(RegisteredProviderToken&& other) noexcept
    : m_provider(std::exchange(other.m_provider, nullptr)), m_name(std::move(other.m_name)) {}

RegisteredProviderToken& RegisteredProviderToken::operator=(RegisteredProviderToken&& other) noexcept {
    if (this != &other) {
        // The token's own registration is released before it takes over the other's, so an
        // overwritten token never leaves its old provider registered.
        release();
        m_provider = std::exchange(other.m_provider, nullptr);
        m_name = std::move(other.m_name);
    }
    return *this;
}

void RegisteredProviderToken::release() noexcept {
    // Default-constructed, moved-from and already released tokens hold a null provider and
    // unregister nothing.
    if (m_provider == nullptr) {
        return;
    }
    try {
        StateLogging::instance().unregister_provider(m_provider, m_name);
    } catch (...) {
        // Only a contract check can throw here, under a policy that asked for it; a
        // destructor must not pass it on.
    }
    m_provider = nullptr;
}

StateLogging& StateLogging::instance() {
    static StateLogging registry;
    return registry;
}

bool StateLogging::collecting_on_this_thread() const { return m_collecting_thread.load() == std::this_thread::get_id(); }

RegisteredProviderToken StateLogging::register_provider(const StateProvider* provider, const std::string& name) {
    ZEL_CONTRACT(provider != nullptr, "A state provider must not be null.");
    write_trace("register_provider", name);
    // Waiting for the mutex this thread holds while it collects would hang the process.
    const bool reentrant = collecting_on_this_thread();
    ZEL_CONTRACT(!reentrant, "State providers must not register while reporting state.");
    // The contract check may not throw under every policy, so a refused call still returns here.
    // The empty token it returns unregisters nothing.
    if (reentrant || provider == nullptr) {
        return {};
    }
    std::lock_guard lock(m_mutex);
    m_providers[name].push_back(provider);
    return RegisteredProviderToken(provider, name);
}

void StateLogging::unregister_provider(const StateProvider* provider, const std::string& name) {
    write_trace("unregister_provider", name);
    const bool reentrant = collecting_on_this_thread();
    ZEL_CONTRACT(!reentrant, "State providers must not unregister while reporting state.");
    if (reentrant) {
        return;
    }
    std::lock_guard lock(m_mutex);
    const auto entry = m_providers.find(name);
    if (entry == m_providers.end()) {
        return;
    }
    auto& providers = entry->second;
    // Only the first matching pointer is removed: a provider registered twice under one name needs
    // both tokens to go before it leaves.
    const auto found = std::find(providers.begin(), providers.end(), provider);
    if (found != providers.end()) {
        providers.erase(found);
    }
    // Dropping a name once it has no providers keeps get_state from visiting it.
    if (providers.empty()) {
        m_providers.erase(entry);
    }
}

StateRecords StateLogging::get_state() {
    auto trace = create_trace("get_state");
    StateRecords records;
    detail::ConcreteStateLogger logger(records);
    std::lock_guard lock(m_mutex);
    // The thread is marked before any provider runs, and `done` clears it on every exit, including
    // exceptions, so the reentrancy checks only ever see the collecting thread.
    m_collecting_thread.store(std::this_thread::get_id());
    const auto done = gsl::finally([this] { m_collecting_thread.store(std::thread::id{}); });
    for (const auto& [name, providers] : m_providers) {
        for (const auto* provider : providers) {
            // When several providers share a name, the decimal pointer value is appended, as in
            // "Buffer_" followed by the address, so their sections stay apart. A lone provider
            // keeps the bare name.
            const std::string section_name =
                providers.size() > 1 ? name + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(provider)) : name;
            auto section = logger.create_child_section(section_name);
            // A failure is logged inside the provider's own section, which closes when `section`
            // goes at the end of the iteration, and collection then moves on to the next provider.
            try {
                provider->report_state(logger);
            } catch (const std::exception& e) {
                logger.log("exception reporting state", std::string(e.what()));
            } catch (...) {
                logger.log("error reporting state", "unknown");
            }
        }
    }
    return records;
}

RegisteredProviderToken register_provider(const StateProvider* provider, const std::string& name) {
    return StateLogging::instance().register_provider(provider, name);
}

std::string request_state(const StateFormatter& formatter) { return formatter(StateLogging::instance().get_state()); }

}  // namespace common::diagnostics::state::context
