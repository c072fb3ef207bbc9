/*
 * Takes raw reads from clients as blocks or batches, queues them by priority class, calls them on
 * worker threads, and may pair duplex strands. Finished reads go back to clients in called blocks.
 * The path is pass_block/pass_batch, then take, a queue, a worker, finish or pair_and_finish,
 * client.finished, and get_first_called_block/get_next_called_block. m_mutex guards clients,
 * queues and counters. m_pairing_mutex is always taken before m_mutex where it blocks, and guards
 * every change to held reads. Dropping a client's reads bumps its epoch, so work still in flight
 * is discarded when it returns.
 */
#include "reference_server/read_pipeline.h"

#include "common/logger.h"
#include "interfaces/read_holder.h"
#include "reference_server/duplex.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace ferry_server {

using namespace ipc_tools;

namespace {

constexpr std::size_t MAX_BATCH_READS = 64;

Message bad_request(const std::string& reason) { return Message(BAD_REQUEST, "", 0, reason); }

// A missing or empty raw vector gives no samples; pass_block and pass_batch refuse such blocks.
std::vector<std::int16_t> samples_of(const skiff_ipc::ReadBlockData& block) {
    std::vector<std::int16_t> samples;
    if (const auto* raw = block.raw_data(); raw != nullptr && raw->size() > 0) {
        samples.resize(raw->size());
        std::memcpy(samples.data(), raw->Data(), raw->size() * sizeof(std::int16_t));
    }
    return samples;
}

std::string text_of(const flatbuffers::String* text) { return text != nullptr ? text->str() : std::string(); }

std::string block_name(const skiff_ipc::ReadBlockData& block) {
    return "block " + std::to_string(block.block_index()) + " of read " + std::to_string(block.read_tag());
}

}  // namespace

// Wire priority 2 or more maps to class 0 (high), 1 maps to class 1, and 0 maps to class 2 (low).
std::size_t priority_class(std::uint32_t wire_priority) {
    return wire_priority >= 2 ? 0 : (wire_priority == 1 ? 1 : 2);
}

const char* priority_class_name(std::size_t priority_class) {
    static constexpr const char* names[PRIORITY_CLASSES] = {"high", "medium", "low"};
    return priority_class < PRIORITY_CLASSES ? names[priority_class] : "unknown";
}

ReadPipeline::ReadPipeline() = default;

ReadPipeline::~ReadPipeline() { stop_workers(); }

// m_workers_mutex keeps start, stop and resize from interleaving their thread launches and joins.
void ReadPipeline::start_workers() {
    std::lock_guard workers(m_workers_mutex);
    m_running = true;
    launch_workers();
}

void ReadPipeline::stop_workers() {
    std::lock_guard workers(m_workers_mutex);
    m_running = false;
    halt_workers();
}

// The count is written under m_mutex because urgent_job reads m_worker_count under that lock.
// Threads are replaced only while running.
void ReadPipeline::set_worker_count(unsigned count) {
    std::lock_guard workers(m_workers_mutex);
    {
        std::lock_guard lock(m_mutex);
        m_worker_count = count;
    }
    if (m_running) {
        halt_workers();
        launch_workers();
    }
}

// Starts count ordinary workers and one urgent worker. With count 0 no thread starts, and only
// take's null-caller shortcut completes reads.
void ReadPipeline::launch_workers() {
    unsigned count = 0;
    {
        std::lock_guard lock(m_mutex);
        m_stop_workers = false;
        count = m_worker_count;
    }
    for (unsigned i = 0; i < count; ++i) {
        m_workers.emplace_back([this] { worker(false); });
    }
    if (count > 0) {
        m_workers.emplace_back([this] { worker(true); });
    }
}

// Sets the stop flag under the lock, then wakes all three condition variables so no worker keeps
// waiting. m_mutex must not be held here, because exiting workers need it.
void ReadPipeline::halt_workers() {
    {
        std::lock_guard lock(m_mutex);
        m_stop_workers = true;
    }
    m_work.notify_all();
    m_urgent_work.notify_all();
    m_wakeup.notify_all();
    for (auto& thread : m_workers) {
        thread.join();
    }
    m_workers.clear();
}

// Holds m_mutex except while calling and analysing. The urgent worker takes only class-0 jobs, and
// only when urgent_job finds every ordinary worker busy with at least one on a lower class.
void ReadPipeline::worker(bool urgent) {
    std::unique_lock lock(m_mutex);
    while (true) {
        Job job;
        std::size_t priority = 0;
        if (urgent) {
            m_urgent_work.wait(lock, [this, &job] { return m_stop_workers || urgent_job(job); });
        } else {
            m_work.wait(lock, [this, &job, &priority] { return m_stop_workers || next_job(job, priority); });
        }
        if (m_stop_workers) {
            return;
        }
        // m_busy and m_busy_lower count ordinary workers only, for urgent_job's test.
        const bool lower = priority != 0;
        if (!urgent) {
            ++m_busy;
            m_busy_lower += lower ? 1 : 0;
        }
        const auto idle = [&] {  // with the lock held
            if (!urgent) {
                --m_busy;
                m_busy_lower -= lower ? 1 : 0;
            }
        };
        // wait_for releases the lock while it waits. It returns true only if stopping was flagged
        // during the delay; the job then goes back to the front of its queue.
        if (m_processing_delay.count() > 0 &&
            m_wakeup.wait_for(lock, m_processing_delay, [this] { return m_stop_workers; })) {
            // Stopping: the read waits for the next workers, as if never taken.
            idle();
            // A client removed meanwhile sends the job to the lowest class; its epoch check later
            // discards it.
            m_queues[priority_class_of(job)].push_front(std::move(job));
            return;
        }
        const Client* client = find(job.client_uid);
        if (client == nullptr || client->epoch != job.epoch) {
            idle();
            continue;  // its reads were dropped while it waited
        }
        // The analyses pointer and caller settings are copied before unlocking, so setters and
        // add_client cannot change them mid-call.
        const std::shared_ptr<const Analyses> analyses = client->analyses;
        CallerSettings caller = m_caller;
        // Methylation is called only when the analyses name a modbase model.
        caller.call_methylation = !analyses->modbase_model_version_id.empty();
        const bool null_caller = m_null_caller;
        lock.unlock();
        CalledParts parts;
        try {
            // A null caller with a delay stands for a caller that takes that long per read.
            auto pieces = null_caller
                              ? std::vector<CalledPiece>{null_call(job.read.samples.size(), caller.model.stride)}
                              : call_read(job.read.samples, job.read.daq_offset, job.read.daq_scaling, caller);
            parts = called_reads(job.read, std::move(pieces), analyses->model_version_id, caller.model.stride);
            for (auto& part : parts) {
                if (null_caller) {
                    break;  // its fixed tiny result has nothing to analyse
                }
                // Each part is analysed on its own slice of the read's signal, starting at its
                // first sample.
                const auto piece_signal =
                    std::span<const std::int16_t>(job.read.samples).subspan(part->call.first_sample, part->call.samples);
                analyse_read(*part, piece_signal, *analyses, caller.model);
            }
        } catch (const std::exception& e) {
            // Out of memory, most likely: the read still comes back, with nothing called.
            ZEL_LOG(error) << "reference server: read " << job.read.read_tag << " not called: " << e.what();
            // A single empty piece spanning every sample, so the client still gets the read back.
            std::vector<CalledPiece> nothing(1);
            nothing[0].samples = job.read.samples.size();
            parts = called_reads(job.read, std::move(nothing), analyses->model_version_id, caller.model.stride);
        }
        // Both paths take m_mutex themselves, which is why the lock is retaken only afterwards.
        if (analyses->pair_duplex) {
            pair_and_finish(job, *analyses, std::move(parts));
        } else {
            finish(job, std::move(parts));
        }
        lock.lock();
        idle();
    }
}

// Results for a vanished client, or an old epoch, are dropped. in_pipeline drops only after the
// results are queued, so release_held_when_done sees the true count.
void ReadPipeline::finish(const Job& job, CalledParts parts) {
    std::lock_guard lock(m_mutex);
    Client* owner = find(job.client_uid);
    if (owner == nullptr || owner->epoch != job.epoch) {
        return;
    }
    push_finished(*owner, parts);
    --owner->in_pipeline;
    ++m_counters.reads_called;
    release_held_when_done(*owner);
}

void ReadPipeline::pair_and_finish(const Job& job, const Analyses& analyses, CalledParts parts) {
    // Even a read that cannot pair finishes under the pairing mutex: finishing may release held
    // reads, which must not happen while a pairing decision is about them.
    std::lock_guard pairing(m_pairing_mutex);
    // A read without a pairing key finishes normally, but still under the pairing mutex.
    if (!job.read.pairing) {
        finish(job, std::move(parts));
        return;
    }
    std::vector<HeldStrand> held;
    {
        std::lock_guard lock(m_mutex);
        Client* owner = find(job.client_uid);
        if (owner == nullptr || owner->epoch != job.epoch) {
            return;
        }
        // Gathers every part of each held read with the same key (channel, mux and run id).
        for (const auto& waiting : owner->held) {
            if (waiting.key == *job.read.pairing) {
                for (const auto& part : waiting.parts) {
                    held.push_back(HeldStrand{part, waiting.id});
                }
            }
        }
    }
    // Held reads are only changed with the pairing mutex held, so the copies stay valid
    // outside the pipeline lock.
    auto [duplex_reads, released] = pair_strands(parts, std::move(held), analyses);
    // Duplex sub tags continue after the parts. For example, a read with sub tag 0 split into 2
    // parts numbers its duplex reads 2, 3 and so on.
    for (std::size_t i = 0; i < duplex_reads.size(); ++i) {
        duplex_reads[i]->read_tag = job.read.read_tag;
        duplex_reads[i]->read_id = job.read.read_id;
        duplex_reads[i]->sub_tag = job.read.sub_tag + static_cast<std::uint32_t>(parts.size() + i);
    }

    std::lock_guard lock(m_mutex);
    Client* owner = find(job.client_uid);
    if (owner == nullptr || owner->epoch != job.epoch) {
        return;
    }
    // Held reads whose strand found a partner go out before the new read's results.
    for (auto it = owner->held.begin(); it != owner->held.end();) {
        if (std::find(released.begin(), released.end(), it->id) != released.end()) {
            push_finished(*owner, it->parts);
            it = owner->held.erase(it);
        } else {
            ++it;
        }
    }
    // A read that paired goes out with its duplex reads; a read that did not pair is held under
    // its key.
    if (!duplex_reads.empty()) {
        push_finished(*owner, parts, duplex_reads);
    } else {
        owner->held.push_back(Held{m_next_held++, *job.read.pairing, std::move(parts), std::chrono::steady_clock::now()});
        const auto& key = owner->held.back().key;
        const auto waiting =
            std::count_if(owner->held.begin(), owner->held.end(), [&key](const Held& h) { return h.key == key; });
        // Held reads are appended at the back and erased in place, so the first one with the key
        // is the oldest, and it is released unpaired.
        if (static_cast<std::size_t>(waiting) > MAX_HELD_PER_CHANNEL) {
            const auto oldest =
                std::find_if(owner->held.begin(), owner->held.end(), [&key](const Held& h) { return h.key == key; });
            push_finished(*owner, oldest->parts);
            owner->held.erase(oldest);
        }
    }
    --owner->in_pipeline;
    ++m_counters.reads_called;
    release_held_when_done(*owner);
}

// parts[0] is the read itself and goes out last; the remaining parts are its pieces.
void ReadPipeline::push_finished(Client& client, const CalledParts& parts, const CalledParts& duplex_reads) {
    // Pieces first, then duplex reads, then the read itself: the client parks pieces until the
    // read they belong to comes back.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        client.finished.push_back(parts[i]);
    }
    for (const auto& duplex : duplex_reads) {
        client.finished.push_back(duplex);
    }
    if (!parts.empty()) {
        client.finished.push_back(parts.front());
    }
}

// With all false, only reads held for at least m_duplex_wait are released.
void ReadPipeline::release_held(Client& client, bool all) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = client.held.begin(); it != client.held.end();) {
        if (all || now - it->since >= m_duplex_wait) {
            push_finished(client, it->parts);
            it = client.held.erase(it);
        } else {
            ++it;
        }
    }
}

// Held reads are flushed only after no_more_data, with nothing in the pipeline and nothing half
// arrived.
void ReadPipeline::release_held_when_done(Client& client) {
    if (client.no_more_data && client.in_pipeline == 0 && client.arriving.empty()) {
        release_held(client, true);
    }
}

ReadPipeline::Client* ReadPipeline::find(const std::string& client_uid) {
    const auto it = m_clients.find(client_uid);
    return it == m_clients.end() ? nullptr : &it->second;
}

// Counts queued jobs plus reads still arriving in blocks, so partial reads take up queue room.
std::size_t ReadPipeline::queue_occupancy(std::size_t priority_class) const {
    return m_queues[priority_class].size() + m_arriving[priority_class];
}

std::size_t ReadPipeline::priority_class_of(const Job& job) const {
    const auto it = m_clients.find(job.client_uid);
    return it == m_clients.end() ? PRIORITY_CLASSES - 1 : it->second.priority_class;
}

// Classes are scanned from 0, so a waiting higher-priority read is always taken first; within a
// class the order is FIFO.
bool ReadPipeline::next_job(Job& job, std::size_t& priority_class) {
    for (std::size_t p = 0; p < PRIORITY_CLASSES; ++p) {
        if (!m_queues[p].empty()) {
            pop_job(p, job);
            priority_class = p;
            return true;
        }
    }
    return false;
}

// The urgent worker steps in only when class 0 has work, no ordinary worker is idle, and one is
// busy with a lower class.
bool ReadPipeline::urgent_job(Job& job) {
    if (m_queues[0].empty() || m_busy < m_worker_count || m_busy_lower == 0) {
        return false;
    }
    pop_job(0, job);
    return true;
}

// The log keeps the last CALL_LOG_SIZE entries. Each entry records the job's arrival number and
// the arrival count at the moment it was taken.
void ReadPipeline::pop_job(std::size_t priority_class, Job& job) {
    auto& queue = m_queues[priority_class];
    job = std::move(queue.front());
    queue.pop_front();
    if (m_call_log.size() == CALL_LOG_SIZE) {
        m_call_log.pop_front();
    }
    m_call_log.push_back(CallRecord{job.client_uid, job.read.read_tag, priority_class, job.arrival, m_arrivals});
}

Message ReadPipeline::refuse_not_ready() {
    ++m_counters.not_ready;
    return Message(NOT_READY, "", 0, "");
}

// Re-adding a known uid drops its reads, counting them lost, and gives the client a fresh epoch.
void ReadPipeline::add_client(const std::string& client_uid, std::shared_ptr<const Analyses> analyses,
                              std::uint32_t priority) {
    std::lock_guard lock(m_mutex);
    if (Client* earlier = find(client_uid)) {
        drop_reads(client_uid, *earlier);
    }
    Client client;
    client.epoch = m_next_epoch++;
    client.analyses = std::move(analyses);
    client.priority_class = priority_class(priority);
    m_clients[client_uid] = std::move(client);
}

void ReadPipeline::remove_client(const std::string& client_uid) {
    std::lock_guard lock(m_mutex);
    if (Client* client = find(client_uid)) {
        drop_reads(client_uid, *client);
        m_clients.erase(client_uid);
    }
}

// Statistics are reset too; counters are kept.
void ReadPipeline::clear() {
    std::lock_guard lock(m_mutex);
    for (auto& [uid, client] : m_clients) {
        drop_reads(uid, client);
    }
    m_clients.clear();
    for (auto& queue : m_queues) {
        queue.clear();
    }
    m_arriving = {};
    m_statistics = {};
}

// Lost reads are counted as partial arrivals, reads in the pipeline, finished entries with sub tag
// 0, and held reads. Bumping the epoch discards jobs already taken by workers.
void ReadPipeline::drop_reads(const std::string& client_uid, Client& client) {
    const auto finished_reads =
        std::count_if(client.finished.begin(), client.finished.end(), [](const auto& r) { return r->sub_tag == 0; });
    m_counters.reads_lost +=
        client.arriving.size() + client.in_pipeline + static_cast<std::size_t>(finished_reads) + client.held.size();
    m_arriving[client.priority_class] -= client.arriving.size();
    client.arriving.clear();
    // Only queued jobs are removed here. Jobs being called are caught later by the epoch check.
    std::erase_if(m_queues[client.priority_class], [&client_uid](const Job& job) { return job.client_uid == client_uid; });
    client.in_pipeline = 0;
    client.finished.clear();
    client.held.clear();
    client.sending.reset();
    client.epoch = m_next_epoch++;
}

void ReadPipeline::take(const std::string& client_uid, Client& client, InputRead&& read) {
    ++client.reads_in;
    client.no_more_data = false;
    ++m_counters.reads_received;
    ++m_statistics.lifetime_reads_in;
    ++m_statistics.period_reads_in;
    // Samples beyond chunk_size are cut off when a chunk size is set.
    if (const auto chunk = client.analyses->chunk_size; chunk > 0 && read.samples.size() > chunk) {
        read.samples.resize(chunk);
        read.samples.shrink_to_fit();
    }
    // With the null caller and no delay, the read completes at once. It never enters the queue or
    // in_pipeline.
    if (m_null_caller && m_processing_delay.count() == 0) {
        const auto stride = m_caller.model.stride;
        std::vector<CalledPiece> pieces{null_call(read.samples.size(), stride)};
        push_finished(client, called_reads(read, std::move(pieces), client.analyses->model_version_id, stride));
        ++m_counters.reads_called;
        return;
    }
    // The pre-increment numbers the first arrival 1. Only class-0 reads wake the urgent worker.
    m_queues[client.priority_class].push_back(Job{client_uid, client.epoch, std::move(read), ++m_arrivals});
    ++client.in_pipeline;
    m_work.notify_one();
    if (client.priority_class == 0) {
        m_urgent_work.notify_one();
    }
}

void ReadPipeline::count_out(Client& client, std::size_t reads) {
    client.reads_out += static_cast<std::uint32_t>(reads);
    m_counters.reads_returned += reads;
    m_statistics.lifetime_reads_out += reads;
    m_statistics.period_reads_out += reads;
}

ReadPipeline::InputRead ReadPipeline::read_from_block(const skiff_ipc::ReadBlockData& block) {
    InputRead read;
    read.read_tag = block.read_tag();
    read.sub_tag = block.sub_tag();
    read.read_id = text_of(block.read_id());
    read.strand_id = text_of(block.strand_id());
    read.start_time = block.start_time();
    read.num_daqhost_events = block.num_daqhost_events();
    read.daq_offset = block.daq_offset();
    read.daq_scaling = block.daq_scaling();
    read.sampling_rate = block.sampling_rate();
    // num_blocks 0 is treated as a single-block read.
    read.blocks_expected = std::max<std::uint32_t>(block.num_blocks(), 1);
    read.blocks_received = 1;
    read.samples = samples_of(block);
    if (const auto* pairing = block.duplex_pairing()) {
        read.pairing = PairingKey{pairing->channel(), pairing->mux(), text_of(pairing->run_id())};
    }
    return read;
}

// Each piece gets sub tag read.sub_tag + i. Its start time is offset by its first sample: a piece
// at sample 4000 of a read starting at 10000 starts at 14000.
ReadPipeline::CalledParts ReadPipeline::called_reads(const InputRead& read, std::vector<CalledPiece>&& pieces,
                                                     const std::string& model_version_id, std::uint32_t stride) {
    CalledParts results;
    results.reserve(pieces.size());
    std::string strand_id = read.strand_id;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto called = std::make_shared<CalledRead>();
        called->read_tag = read.read_tag;
        called->sub_tag = read.sub_tag + static_cast<std::uint32_t>(i);
        called->split_point = static_cast<std::int32_t>(pieces[i].first_sample);
        called->read_id = read.read_id;
        if (i > 0) {
            // Each piece its own strand id, derived from the one before it.
            strand_id = interfaces::make_derived_strand_id(strand_id, interfaces::StrandIdNamespace::split_off);
        }
        called->strand_id = strand_id;
        called->start_time = read.start_time + pieces[i].first_sample;
        called->num_daqhost_events = read.num_daqhost_events;
        called->duration = static_cast<std::uint32_t>(pieces[i].samples);
        called->daq_offset = read.daq_offset;
        called->daq_scaling = read.daq_scaling;
        called->sampling_rate = read.sampling_rate;
        called->model_stride = stride;
        called->model_version_id = model_version_id;
        called->call = std::move(pieces[i]);
        results.push_back(std::move(called));
    }
    return results;
}

// The block is decoded before locking. The client, samples and block index are then checked in
// that order.
Message ReadPipeline::pass_block(const std::string& client_uid, const skiff_ipc::ReadBlockData& block) {
    const MessageType type = read_block_type(&block);
    if (type != PASS_FIRST_RAW_BLOCK && type != PASS_NEXT_RAW_BLOCK) {
        return bad_request("Not a raw block: " + message_type_as_string(type));
    }
    InputRead arrived = read_from_block(block);
    std::lock_guard lock(m_mutex);
    Client* client = find(client_uid);
    if (client == nullptr) {
        return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
    }
    if (arrived.samples.empty()) {
        return bad_request("No samples in " + block_name(block));
    }
    const std::uint32_t tag = arrived.read_tag;
    if (type == PASS_FIRST_RAW_BLOCK) {
        if (block.block_index() != 0) {
            return bad_request("First block with index " + std::to_string(block.block_index()) + ": " +
                               block_name(block));
        }
        // Restarting a read frees its partial slot before the occupancy check.
        if (const auto earlier = client->arriving.find(tag); earlier != client->arriving.end()) {
            // Sent again from the start: the partial read is replaced.
            client->arriving.erase(earlier);
            --m_arriving[client->priority_class];
        }
        // Only a first block can be refused NOT_READY. Later blocks of an arriving read already
        // hold their slot.
        if (queue_occupancy(client->priority_class) >= m_input_queue_size) {
            return refuse_not_ready();
        }
        if (arrived.blocks_received == arrived.blocks_expected) {
            take(client_uid, *client, std::move(arrived));
        } else {
            client->arriving.emplace(tag, std::move(arrived));
            ++m_arriving[client->priority_class];
        }
        return Message(RAW_BLOCK_ACCEPTED, "", 0, "");
    }
    const auto partial = client->arriving.find(tag);
    if (partial == client->arriving.end()) {
        return bad_request("No read arriving for " + block_name(block));
    }
    InputRead& read = partial->second;
    // Blocks must come in index order; the next expected index equals the number of blocks
    // received.
    if (block.block_index() != read.blocks_received) {
        return bad_request("Out of order: " + block_name(block) + ", expected block " +
                           std::to_string(read.blocks_received));
    }
    read.samples.insert(read.samples.end(), arrived.samples.begin(), arrived.samples.end());
    if (++read.blocks_received == read.blocks_expected) {
        InputRead complete = std::move(read);
        client->arriving.erase(partial);
        --m_arriving[client->priority_class];
        take(client_uid, *client, std::move(complete));
    }
    return Message(RAW_BLOCK_ACCEPTED, "", 0, "");
}

// The batch is validated before locking. One bad block rejects the whole batch, and nothing is
// taken.
Message ReadPipeline::pass_batch(const std::string& client_uid, const skiff_ipc::ReadBatchData& batch) {
    std::vector<InputRead> reads;
    if (const auto* blocks = batch.blocks()) {
        reads.reserve(blocks->size());
        for (const auto* block : *blocks) {
            if (block == nullptr) {
                continue;
            }
            if (block->block_index() != 0 || block->num_blocks() > 1) {
                return bad_request("A batch carries whole reads only: " + block_name(*block));
            }
            reads.push_back(read_from_block(*block));
            if (reads.back().samples.empty()) {
                return bad_request("No samples in " + block_name(*block));
            }
        }
    }
    std::lock_guard lock(m_mutex);
    Client* client = find(client_uid);
    if (client == nullptr) {
        return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
    }
    // Occupancy is checked once, so an accepted batch can take the queue past m_input_queue_size.
    if (queue_occupancy(client->priority_class) >= m_input_queue_size) {
        return refuse_not_ready();
    }
    for (auto& read : reads) {
        take(client_uid, *client, std::move(read));
    }
    return Message(BATCH_ACCEPTED, "", 0, "");
}

// This thread already holds m_mutex, and pair_and_finish takes the pairing mutex first. So the
// pairing mutex is only ever try-locked here, never waited on.
Message ReadPipeline::get_first_called_block(const std::string& client_uid, bool with_moves) {
    std::unique_lock pairing(m_pairing_mutex, std::defer_lock);
    std::unique_lock lock(m_mutex);
    Client* client = find(client_uid);
    if (client == nullptr) {
        return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
    }
    const bool pending = !client->arriving.empty() || client->in_pipeline > 0 || !client->finished.empty() ||
                         client->sending.has_value() || !client->held.empty();
    // Lose-reads mode drops everything pending and answers NONE_PENDING with 1 in place of 0. The
    // once mode then turns itself off.
    if (m_lose_reads != LoseReads::off && pending) {
        drop_reads(client_uid, *client);
        if (m_lose_reads == LoseReads::once) {
            m_lose_reads = LoseReads::off;
        }
        return Message(NONE_PENDING, "", 1, "");
    }
    // A client that asks for a new read has given up the rest of the one it was fetching.
    client->sending.reset();
    // Releases only held reads whose wait has expired.
    if (!client->held.empty() && pairing.try_lock()) {
        // Not while a pairing decision is under way: it may be about these reads.
        release_held(*client, false);
        pairing.unlock();
    }
    if (client->finished.empty()) {
        return Message(NONE_PENDING, "", 0, "");
    }
    const std::size_t block_bases = std::max<std::size_t>(m_called_block_bases, 1);
    const CalledReadPtr front = client->finished.front();
    // A read longer than one block goes out alone over several blocks; Sending records that block
    // 1 comes next.
    if (front->call.sequence.size() > block_bases) {
        client->finished.pop_front();
        const auto blocks = called_block_count(*front, block_bases);
        client->sending = Sending{front, with_moves, 1, blocks, block_bases};
        count_out(*client, 1);
        lock.unlock();
        return first_called_block(*front, block_bases, with_moves);
    }
    std::vector<CalledReadPtr> batch;
    std::size_t bases = 0;
    // Otherwise whole reads are packed, up to 64 reads and block_bases bases in total. For
    // example, with 1000 bases per block, reads of 400, 500 and 200 send the first two (900), and
    // the 200 waits.
    while (!client->finished.empty() && batch.size() < MAX_BATCH_READS) {
        const std::size_t length = client->finished.front()->call.sequence.size();
        if (length > block_bases || (!batch.empty() && bases + length > block_bases)) {
            break;
        }
        bases += length;
        batch.push_back(std::move(client->finished.front()));
        client->finished.pop_front();
    }
    count_out(*client, batch.size());
    lock.unlock();
    return batch.size() == 1 ? first_called_block(*batch.front(), block_bases, with_moves)
                             : completed_batch(batch, with_moves);
}

Message ReadPipeline::get_next_called_block(const std::string& client_uid, std::uint32_t read_tag,
                                            const std::string& strand_id) {
    std::unique_lock lock(m_mutex);
    Client* client = find(client_uid);
    if (client == nullptr) {
        return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
    }
    auto& sending = client->sending;
    // The read tag and strand id must match the read being sent.
    if (!sending || sending->read->read_tag != read_tag || sending->read->strand_id != strand_id) {
        return bad_request("No called block pending for read " + std::to_string(read_tag) + " with strand id '" +
                           strand_id + "'");
    }
    // The copy keeps the index of this block. Sending is cleared once the last block, num_blocks -
    // 1, has been handed out.
    const Sending current = *sending;
    if (++sending->next_block == sending->num_blocks) {
        sending.reset();
    }
    lock.unlock();
    return next_called_block(*current.read, current.next_block, current.block_bases, current.with_moves);
}

Message ReadPipeline::no_more_data(const std::string& client_uid) {
    // The pairing mutex is taken first, so a flush of held reads cannot overlap a pairing
    // decision.
    std::lock_guard pairing(m_pairing_mutex);
    std::lock_guard lock(m_mutex);
    Client* client = find(client_uid);
    if (client == nullptr) {
        return Message(CLIENT_NOT_RECOGNISED, "", 0, "");
    }
    ++m_counters.no_more_data;
    client->no_more_data = true;
    release_held_when_done(*client);
    return Message(SUCCESS, "", 0, "");
}

Statistics ReadPipeline::take_statistics(const std::vector<std::string>& client_uids) {
    std::lock_guard lock(m_mutex);
    Statistics statistics = m_statistics;
    for (const auto& uid : client_uids) {
        const Client* client = find(uid);
        // An unknown uid reports 0 reads in and 0 out. The period counts restart after every take.
        statistics.clients.emplace_back(client ? client->reads_in : 0, client ? client->reads_out : 0);
    }
    m_statistics.period_reads_in = 0;
    m_statistics.period_reads_out = 0;
    return statistics;
}

ReadCounters ReadPipeline::counters() const {
    std::lock_guard lock(m_mutex);
    return m_counters;
}

std::array<QueueLength, PRIORITY_CLASSES> ReadPipeline::queue_lengths() const {
    std::lock_guard lock(m_mutex);
    std::array<QueueLength, PRIORITY_CLASSES> lengths;
    for (std::size_t p = 0; p < PRIORITY_CLASSES; ++p) {
        lengths[p] = QueueLength{m_queues[p].size(), m_arriving[p]};
    }
    return lengths;
}

std::vector<CallRecord> ReadPipeline::call_log() const {
    std::lock_guard lock(m_mutex);
    return {m_call_log.begin(), m_call_log.end()};
}

void ReadPipeline::set_processing_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_processing_delay = delay;
}

void ReadPipeline::set_input_queue_size(std::size_t reads) {
    std::lock_guard lock(m_mutex);
    m_input_queue_size = reads;
}

void ReadPipeline::set_called_block_bases(std::size_t bases) {
    std::lock_guard lock(m_mutex);
    m_called_block_bases = bases;
}

void ReadPipeline::set_lose_reads(LoseReads mode) {
    std::lock_guard lock(m_mutex);
    m_lose_reads = mode;
}

void ReadPipeline::set_duplex_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(m_mutex);
    m_duplex_wait = wait;
}

void ReadPipeline::set_null_caller(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_null_caller = enabled;
}

}  // namespace ferry_server
