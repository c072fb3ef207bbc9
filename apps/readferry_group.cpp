/*
 * Spreads reads over several Readferry clients, `clients_per_address` of them for each server
 * address, and presents them as one client. Calls fan out to every client, and their results are
 * folded into one code. Reads go round-robin to a connected client first, then to one still
 * setting up. Reads of a client that ended in error are taken back into m_stranded and offered to
 * the others on the next pass or collect, and finish reconnects a client that finished well to
 * carry what is left. The order of use is the same as for one client: set up, connect, pass,
 * collect, then finish or disconnect.
 */
#include "apps/readferry_group.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace apps {

namespace {

// True for the statuses between disconnected and connected (preparing_connection up to
// connecting), in which a client is registering or loading.
bool is_setting_up(ConnectionStatus status) {
    return status != ConnectionStatus::disconnected && status != ConnectionStatus::connected &&
           status != ConnectionStatus::error;
}

bool is_up(ConnectionStatus status) { return status == ConnectionStatus::connected || is_setting_up(status); }

// Runs `call(i)` for every index on threads of its own and waits for all of them.
template <typename Call>
void for_each_at_once(std::size_t count, Call call) {
    // Each std::jthread joins when the vector goes out of scope, so the function returns only
    // after every call has ended; that is why capturing `call` by reference is sound.
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back([&call, i] { call(i); });
    }
}

}  // namespace

// Owns the clients and the reads that are between clients; ReadferryGroup forwards every call
// here.
class ReadferryGroupImpl {
public:
    ReadferryGroupImpl(std::vector<std::string> addresses, std::size_t clients_per_address, const std::string& config,
                       const std::string& trace_folder, bool log_rejected_reads) {
        // Both checks keep m_clients non-empty, which from_first_client and the modulo in
        // pass_to_any rely on.
        if (addresses.empty()) {
            throw std::invalid_argument("A client group needs at least one server address.");
        }
        if (clients_per_address == 0) {
            throw std::invalid_argument("A client group needs at least one client per address.");
        }
        // Clients are ordered address by address: addresses {A, B} with 2 per address give indices
        // 0:A, 1:A, 2:B, 3:B; m_addresses stays parallel to m_clients.
        for (const auto& address : addresses) {
            for (std::size_t i = 0; i < clients_per_address; ++i) {
                m_addresses.push_back(address);
                m_clients.push_back(std::make_unique<Readferry>(address, config, trace_folder, log_rejected_reads));
            }
        }
    }

    std::size_t size() const { return m_clients.size(); }
    // `.at` throws std::out_of_range for an index at or past size().
    const std::string& address(std::size_t client) const { return m_addresses.at(client); }
    Readferry& client(std::size_t index) { return *m_clients.at(index); }

    template <typename Call>
    Result on_every_client(Call call) {
        // Every client is called even after one fails, so the clients' settings can differ when
        // the result is not success.
        return on_every_client_indexed([&call](std::size_t, Readferry& client) { return call(client); });
    }

    // Wraps the caller's handler so that it also hears the index of the client that changed; an
    // empty handler clears every client's handler instead.
    Result set_state_change_handler(const ReadferryGroup::StateChangeHandler& handler) {
        return on_every_client_indexed([&](std::size_t i, Readferry& client) {
            if (!handler) {
                return client.set_state_change_handler({});
            }
            return client.set_state_change_handler(
                [handler, i](ConnectionStatus before, ConnectionStatus after, std::string error) {
                    handler(i, before, after, std::move(error));
                });
        });
    }

    // Connects all clients at once. Result: success if any client connected; otherwise the first
    // client's code, e.g. {timed_out, failed} gives timed_out and {timed_out, success} gives
    // success.
    Result connect() {
        // Starts as failed, so a client whose connect threw counts as failed.
        std::vector<Result> results(m_clients.size(), Result::failed);
        std::mutex failure_mutex;
        std::string failure;
        for_each_at_once(m_clients.size(), [&](std::size_t i) {
            try {
                results[i] = m_clients[i]->connect();
            } catch (const std::exception& e) {
                // A path that does not resolve: the same for every client; one of them says so.
                std::lock_guard lock(failure_mutex);
                // When several clients throw, the text of the last one to take the lock is kept.
                failure = e.what();
            }
        });
        // Any exception disconnects every client, including those that did connect, before it is
        // rethrown as std::runtime_error.
        if (!failure.empty()) {
            disconnect();
            throw std::runtime_error(failure);
        }
        if (std::find(results.begin(), results.end(), Result::success) != results.end()) {
            return Result::success;
        }
        return results.front();
    }

    // Precedence: connected, then a setting-up status, then error, then disconnected. Example:
    // {error, connecting, loading_config} gives loading_config, because each setting-up status
    // overwrites the one found before; {connecting, error} gives connecting.
    ConnectionStatus get_status() const {
        ConnectionStatus found = ConnectionStatus::disconnected;
        for (const auto& client : m_clients) {
            const ConnectionStatus status = client->get_status();
            if (status == ConnectionStatus::connected) {
                return status;
            }
            if (is_setting_up(status) || (status == ConnectionStatus::error && !is_setting_up(found))) {
                found = status;
            }
        }
        return found;
    }

    std::size_t num_connected() const {
        return static_cast<std::size_t>(std::count_if(m_clients.begin(), m_clients.end(), [](const auto& client) {
            return client->get_status() == ConnectionStatus::connected;
        }));
    }

    // One line per client with a message, as "address (client i): message"; empty when no client
    // has one.
    std::string get_error_message() const {
        std::string text;
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            const std::string message = m_clients[i]->get_error_message();
            if (message.empty()) {
                continue;
            }
            if (!text.empty()) {
                text += '\n';
            }
            text += m_addresses[i] + " (client " + std::to_string(i) + "): " + message;
        }
        return text;
    }

    PassReadResult pass_read(Read& read, unsigned int wait_ms) {
        // Stranded reads are offered before this read, so older reads get the first free room.
        rescue_reads();
        return pass_to_any([&read](Readferry& client, unsigned int wait) { return client.pass_read(read, wait); },
                           wait_ms);
    }

    PassReadResult pass_reads(std::vector<Read>& reads, unsigned int wait_ms) {
        rescue_reads();
        // An empty vector never reaches the clients and counts as success.
        if (reads.empty()) {
            return PassReadResult::success;
        }
        return pass_to_any([&reads](Readferry& client, unsigned int wait) { return client.pass_reads(reads, wait); },
                           wait_ms);
    }

    // Groups kept from a carrier's earlier connection come out first, then each client's groups in
    // client order.
    void get_completed_reads(std::vector<std::vector<Read>>& out) {
        {
            std::lock_guard lock(m_mutex);
            std::move(m_completed.begin(), m_completed.end(), std::back_inserter(out));
            m_completed.clear();
        }
        for (auto& client : m_clients) {
            client->get_completed_reads(out);
        }
        // Collecting lets queues drain, so this is also when reads taken back from failed clients
        // are offered again.
        rescue_reads();
    }

    void no_more_data() {
        for (auto& client : m_clients) {
            client->no_more_data();
        }
    }

    // Waits for every client, and may reconnect a client that finished well to carry the reads the
    // others left, repeating until nothing is left, no carrier connects or the time is up.
    Result finish(unsigned long timeout_s) {
        const auto start = std::chrono::steady_clock::now();
        // The time left for the next client's finish. Example: timeout 10 s with 4 s spent gives
        // 6; with 12 s spent it gives 1.
        const auto seconds_left = [&]() -> unsigned long {
            if (timeout_s == 0) {
                return 0;
            }
            const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
            const auto spent_s = static_cast<unsigned long>(spent.count());
            // At least a second: 0 would mean no limit.
            return spent_s >= timeout_s ? 1 : timeout_s - spent_s;
        };
        no_more_data();
        // A client that is never up in any round keeps no_connection; the entry of one that was up
        // earlier keeps its last result.
        std::vector<Result> results(m_clients.size(), Result::no_connection);
        bool any_up = false;
        for (;;) {
            for_each_at_once(m_clients.size(), [&](std::size_t i) {
                if (is_up(m_clients[i]->get_status())) {
                    results[i] = m_clients[i]->finish(seconds_left());
                }
            });
            // Stays true once any round had a client finish with success.
            any_up = any_up || std::find(results.begin(), results.end(), Result::success) != results.end();
            std::vector<Read> left;
            for (auto& client : m_clients) {
                // By now no client should be up, so this gathers the reads of every ended
                // connection; its result code is not used.
                client->take_unfinished_reads(left);
            }
            {
                std::lock_guard lock(m_mutex);
                std::move(left.begin(), left.end(), std::back_inserter(m_stranded));
                // The round's reads go after those already stranded, and m_stranded is emptied
                // while the carrier is tried.
                left = std::move(m_stranded);
                m_stranded.clear();
            }
            const bool time_is_up =
                timeout_s != 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_s);
            // A client whose server answered to the end carries what the others left.
            const bool carried = !left.empty() && !time_is_up && reconnect_carrier(results, left);
            {
                std::lock_guard lock(m_mutex);
                // What the carrier refused, or everything when no carrier was tried, is stranded
                // again; when a carrier took reads the loop finishes it in the next round.
                std::move(left.begin(), left.end(), std::back_inserter(m_stranded));
            }
            if (!carried) {
                break;
            }
        }
        std::lock_guard lock(m_mutex);
        // Example: one client finished with success and nothing is stranded gives success; reads
        // still stranded give not_ready; no client ever finished with success gives failed.
        if (m_stranded.empty()) {
            return any_up ? Result::success : Result::failed;
        }
        return any_up ? Result::not_ready : Result::failed;
    }

    // success when at least one client's disconnect succeeded, otherwise no_connection.
    Result disconnect() {
        Result combined = Result::no_connection;
        for (auto& client : m_clients) {
            if (client->disconnect() == Result::success) {
                combined = Result::success;
            }
        }
        return combined;
    }

    // All or nothing: while any client is up, nothing is taken and already_connected is returned.
    Result take_unfinished_reads(std::vector<Read>& out) {
        for (const auto& client : m_clients) {
            if (is_up(client->get_status())) {
                return Result::already_connected;
            }
        }
        for (auto& client : m_clients) {
            client->take_unfinished_reads(out);
        }
        std::lock_guard lock(m_mutex);
        std::move(m_stranded.begin(), m_stranded.end(), std::back_inserter(out));
        m_stranded.clear();
        return Result::success;
    }

    // Held groups count every read in them, the pieces included; then each client's count is
    // added.
    std::size_t num_completed_reads() const {
        std::size_t total = 0;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& group : m_completed) {
                total += group.size();
            }
        }
        for (const auto& client : m_clients) {
            total += client->num_completed_reads();
        }
        return total;
    }

    // Asks the first connected client (the first client when none is).
    template <typename Call>
    Result from_first_client(Call call) const {
        // m_clients is never empty, so front() is always valid.
        for (const auto& client : m_clients) {
            if (client->get_status() == ConnectionStatus::connected) {
                return call(*client);
            }
        }
        return call(*m_clients.front());
    }

private:
    template <typename Call>
    Result on_every_client_indexed(Call call) {
        // The first result that is not success is returned, e.g. {success, already_connected,
        // failed} gives already_connected.
        Result combined = Result::success;
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            const Result result = call(i, *m_clients[i]);
            if (combined == Result::success) {
                combined = result;
            }
        }
        return combined;
    }

    // Offers to each connected client in turn, starting with the next one, without waiting,
    // then to those still setting up (or reconnecting: they queue reads until they are up);
    // if none took it, waits up to `wait_ms` for room in any of them. bad_read ends the search at once:
    // every client checks reads alike.
    template <typename Pass>
    PassReadResult pass_to_any(Pass pass, unsigned int wait_ms) {
        // Example: 3 clients with m_next at 7 gives first = 1 and the order 1, 2, 0. The counter
        // only spreads the starting point, so relaxed ordering is enough.
        const std::size_t count = m_clients.size();
        const std::size_t first = m_next.fetch_add(1, std::memory_order_relaxed) % count;
        bool full = false;
        for (const bool connected : {true, false}) {
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (first + k) % count;
                const ConnectionStatus status = m_clients[i]->get_status();
                // First pass: only connected clients; second pass: only clients still setting up.
                // Disconnected and error clients are skipped in both.
                if (connected ? status != ConnectionStatus::connected : !is_setting_up(status)) {
                    continue;
                }
                // A wait of 0 lets each client use its own "pass_read_timeout" setting (0 by
                // default: no wait).
                const PassReadResult result = pass(*m_clients[i], 0);
                if (result == PassReadResult::success || result == PassReadResult::bad_read) {
                    return result;
                }
                full = full || result == PassReadResult::queue_full;
            }
        }
        // No client reported queue_full, including the case where no client was up at all.
        if (!full) {
            return PassReadResult::not_accepting_reads;
        }
        // With no wait allowed, the group reports a full queue at once.
        if (wait_ms == 0) {
            return PassReadResult::queue_full;
        }
        // Every queue is full: wait a little on each in turn, as any of them may drain first
        // (one whose server has gone quiet never does).
        constexpr unsigned int SLICE_MS = 5;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        // Each up client gets up to SLICE_MS per round, and the deadline is checked only after a
        // whole round, so the wait can exceed wait_ms by up to about SLICE_MS per up client.
        for (;;) {
            bool any_full = false;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (first + k) % count;
                if (!is_up(m_clients[i]->get_status())) {
                    continue;
                }
                const PassReadResult result = pass(*m_clients[i], SLICE_MS);
                if (result == PassReadResult::success || result == PassReadResult::bad_read) {
                    return result;
                }
                any_full = any_full || result == PassReadResult::queue_full;
            }
            if (!any_full) {
                return PassReadResult::not_accepting_reads;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return PassReadResult::queue_full;
            }
        }
    }

    // Takes back the reads of clients that ended in error and offers them, without waiting,
    // to the clients still up; what none takes stays for the next call (or for finish).
    void rescue_reads() {
        // try_to_lock keeps callers of pass_read and get_completed_reads from blocking behind a
        // rescue already running.
        std::unique_lock rescuing(m_rescue_mutex, std::try_to_lock);
        if (!rescuing.owns_lock()) {
            return;  // another thread is at it
        }
        std::vector<Read> taken;
        for (auto& client : m_clients) {
            if (client->get_status() == ConnectionStatus::error) {
                // A client in error has ended its connection, so it gives up its queued and sent
                // reads here.
                client->take_unfinished_reads(taken);
            }
        }
        std::vector<Read> stranded;
        {
            std::lock_guard lock(m_mutex);
            if (m_stranded.empty() && taken.empty()) {
                return;
            }
            // Stranded reads stay ahead of the newly taken ones. m_mutex is released while
            // passing, so other threads can add to m_stranded meanwhile.
            stranded = std::move(m_stranded);
            m_stranded.clear();
        }
        std::move(taken.begin(), taken.end(), std::back_inserter(stranded));
        std::vector<Read> kept;
        for (auto& read : stranded) {
            // pass_to_any never calls rescue_reads, so this does not recurse. Any result other
            // than success, bad_read included, keeps the read for a later call.
            if (pass_to_any([&read](Readferry& client, unsigned int wait) { return client.pass_read(read, wait); }, 0) !=
                PassReadResult::success) {
                kept.push_back(std::move(read));
            }
        }
        std::lock_guard lock(m_mutex);
        std::move(kept.begin(), kept.end(), std::back_inserter(m_stranded));
    }

    // Connects again a client that finished well and passes it `reads` (waiting for room);
    // what it does not take stays in `reads`. False when no such client connects.
    bool reconnect_carrier(const std::vector<Result>& results, std::vector<Read>& reads) {
        // Candidates are the clients whose last finish returned success, tried in client order.
        for (std::size_t i = 0; i < m_clients.size(); ++i) {
            if (results[i] != Result::success) {
                continue;
            }
            // A new connection starts with an empty output: keep what the last one returned.
            std::vector<std::vector<Read>> completed;
            m_clients[i]->get_completed_reads(completed);
            {
                std::lock_guard lock(m_mutex);
                std::move(completed.begin(), completed.end(), std::back_inserter(m_completed));
            }
            // A client that cannot connect again is skipped and the next candidate is tried.
            if (m_clients[i]->connect() != Result::success) {
                continue;
            }
            std::vector<Read> refused;
            for (auto& read : reads) {
                // Waits up to 60 s for room per read, since this client is the last home for them.
                if (m_clients[i]->pass_read(read, 60'000) != PassReadResult::success) {
                    refused.push_back(std::move(read));
                }
            }
            reads = std::move(refused);
            // Lets the next round's finish end this connection instead of waiting for more reads.
            m_clients[i]->no_more_data();
            // True once a client connected, even if it refused every read; the refused ones stay
            // in `reads`.
            return true;
        }
        return false;
    }

    std::vector<std::string> m_addresses;
    // Held through unique_ptr because Readferry cannot be copied.
    std::vector<std::unique_ptr<Readferry>> m_clients;
    // Counts calls to pass_to_any; its value modulo the client count picks the first client
    // offered a read.
    std::atomic<std::size_t> m_next{0};
    // Guards the stranded and completed reads.
    mutable std::mutex m_mutex;
    // Only one thread takes reads back at a time; others go on with their own work.
    std::mutex m_rescue_mutex;
    // Reads taken back from clients that ended, not yet with another client.
    std::vector<Read> m_stranded;
    // Completed reads of a client's earlier connection, kept for the caller.
    std::vector<std::vector<Read>> m_completed;
};

// The clients are created here; std::invalid_argument from the impl reaches the caller.
ReadferryGroup::ReadferryGroup(std::vector<std::string> addresses, std::size_t clients_per_address, std::string config,
                               std::string trace_folder, bool log_rejected_reads)
    : m_impl(std::make_unique<ReadferryGroupImpl>(std::move(addresses), clients_per_address, config, trace_folder,
                                                  log_rejected_reads)) {}

ReadferryGroup::~ReadferryGroup() = default;

std::size_t ReadferryGroup::size() const { return m_impl->size(); }
const std::string& ReadferryGroup::address(std::size_t client) const { return m_impl->address(client); }
Readferry& ReadferryGroup::client(std::size_t index) { return m_impl->client(index); }

// Every client receives the parameters; the first result that is not success is returned.
Result ReadferryGroup::set_params(const keel::data_wrappers::v2::Metadata& params) {
    return m_impl->on_every_client([&](Readferry& client) { return client.set_params(params); });
}
Result ReadferryGroup::set_priority(Read::Priority priority) {
    return m_impl->on_every_client([&](Readferry& client) { return client.set_priority(priority); });
}
Result ReadferryGroup::set_state_change_handler(StateChangeHandler handler) {
    return m_impl->set_state_change_handler(handler);
}

// Unlike Readferry::connect, this can throw std::runtime_error when a client's connect throws.
Result ReadferryGroup::connect() { return m_impl->connect(); }
ConnectionStatus ReadferryGroup::get_status() const { return m_impl->get_status(); }
std::size_t ReadferryGroup::num_connected() const { return m_impl->num_connected(); }
std::string ReadferryGroup::get_error_message() const { return m_impl->get_error_message(); }

PassReadResult ReadferryGroup::pass_read(Read& read, unsigned int wait_ms) { return m_impl->pass_read(read, wait_ms); }
PassReadResult ReadferryGroup::pass_reads(std::vector<Read>& reads, unsigned int wait_ms) {
    return m_impl->pass_reads(reads, wait_ms);
}
void ReadferryGroup::get_completed_reads(std::vector<std::vector<Read>>& out) { m_impl->get_completed_reads(out); }
void ReadferryGroup::no_more_data() { m_impl->no_more_data(); }
Result ReadferryGroup::finish(unsigned long timeout_s) { return m_impl->finish(timeout_s); }
Result ReadferryGroup::disconnect() { return m_impl->disconnect(); }
Result ReadferryGroup::take_unfinished_reads(std::vector<Read>& out) { return m_impl->take_unfinished_reads(out); }
std::size_t ReadferryGroup::num_completed_reads() const { return m_impl->num_completed_reads(); }

// Answers from the first connected client, or from the first client when none is connected.
Result ReadferryGroup::get_basecalling_config(keel::data_wrappers::v2::Metadata& config) const {
    return m_impl->from_first_client([&](Readferry& client) { return client.get_basecalling_config(config); });
}
Result ReadferryGroup::get_alignment_sam_header(std::string& header) const {
    return m_impl->from_first_client([&](Readferry& client) { return client.get_alignment_sam_header(header); });
}

}  // namespace apps
