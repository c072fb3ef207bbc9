// The ferrypy extension module: the client of readferry for Python, with reads as dicts
// and bulk data as NumPy arrays. One Python object may drive several clients (engines) and
// spreads reads over them in turn.

#include "conversions.h"

#include <apps/read.h>
#include <apps/readferry.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace py = pybind11;
using keel::data_wrappers::v2::Metadata;


namespace apps {

// The object behind the Python class Readferry.
class ReadferryPy {
public:
    // Creates num_threads independent clients for the same address and configuration; none
    // connects here. The count is checked first, so an out-of-range count builds no client at all.
    ReadferryPy(const std::string& address, const std::string& config, long long num_threads) {
        if (num_threads < 1 || num_threads > 100) {
            throw std::runtime_error("Invalid number of worker threads specified.");
        }
        for (long long i = 0; i < num_threads; ++i) {
            clients.push_back(std::make_unique<Readferry>(address, config, "", true));
        }
    }

    // A connected client says DISCONNECT to its server and waits for the answer (up to the
    // query timeout); other Python threads run meanwhile, as they do during disconnect().
    // Only C++ objects are released here, so the lock is not needed for any of it.
    ~ReadferryPy() {
        py::gil_scoped_release unlocked;
        clients.clear();
        // Clearing held also drops the completed groups that a get_completed_reads call could not
        // convert.
        held.clear();
    }
    ReadferryPy(const ReadferryPy&) = delete;
    ReadferryPy& operator=(const ReadferryPy&) = delete;

    // Only the first client's status gates the call, and it is taken as the status of all of them.
    Result set_params(const py::dict& params) {
        if (clients.front()->get_status() != ConnectionStatus::disconnected) {
            return Result::already_connected;
        }
        // Everything from reading the pairs to applying them sits in one try, so any exception
        // becomes the result failed instead of reaching Python.
        try {
            // The pairs as a tuple that holds its own references: nothing below runs Python
            // code, but the dict must not be read while anything could change it.
            const auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(params.attr("items")().ptr()));
            if (!items) {
                throw py::error_already_set();
            }
            std::optional<Read::Priority> priority;
            for (const auto& item : items) {
                const auto pair = py::reinterpret_borrow<py::tuple>(item);
                // priority is picked out here by exact name, because items_to_params skips it; a
                // value that is not a read_priority makes the cast throw, and the call returns
                // failed.
                if (PyUnicode_Check(pair[0].ptr()) &&
                    PyUnicode_CompareWithASCIIString(pair[0].ptr(), "priority") == 0) {
                    priority = pair[1].cast<Read::Priority>();
                }
            }
            // Unknown names, names that are not str, and values of the wrong type throw here,
            // before any client is touched, so a rejected dict changes no setting.
            const Metadata metadata = ferrypy::items_to_params(items);
            // Every client takes the same values, so the first refusal is every client's: it
            // comes before any client has changed a setting.
            if (!metadata.empty()) {
                for (auto& client : clients) {
                    if (const Result result = client->set_params(metadata); result != Result::success) {
                        return result;
                    }
                }
            }
            // The priority is applied only after every client has accepted the other parameters; a
            // refusal above returns before it.
            if (priority) {
                for (auto& client : clients) {
                    client->set_priority(*priority);
                }
            }
        } catch (const std::exception&) {
            // pybind11's cast errors derive from std::exception too.
            return Result::failed;
        }
        return Result::success;
    }

    // Reports only the first client; repr shows every client's status.
    ConnectionStatus get_status() const { return clients.front()->get_status(); }

    // Empty messages are skipped: with two clients and only the second one in error, the text is
    // that one message with no leading newline.
    py::str get_error_message() const {
        std::string text;
        for (const auto& client : clients) {
            const std::string message = client->get_error_message();
            if (message.empty()) {
                continue;
            }
            if (!text.empty()) {
                text += '\n';
            }
            text += message;
        }
        return ferrypy::server_text(text);
    }

    // Unlike get_error_message, every client's text is included, empty or not, with one newline
    // between neighbours.
    py::str get_internal_state() const {
        std::string text;
        for (const auto& client : clients) {
            if (!text.empty()) {
                text += '\n';
            }
            text += client->get_internal_state();
        }
        return ferrypy::server_text(text);
    }

    // Clients connect one after another with the lock released. At the first failure the clients
    // already connected are disconnected again and that failure is returned; the failing client
    // and those after it are left as they are.
    Result connect() {
        py::gil_scoped_release unlocked;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const Result result = clients[i]->connect();
            if (result != Result::success) {
                for (std::size_t j = 0; j < i; ++j) {
                    clients[j]->disconnect();
                }
                return result;
            }
        }
        return Result::success;
    }

    PassReadResult pass_read(const py::dict& dict, long long wait_duration_ms) {
        Read read;
        // The dict is converted with the lock held and before a client is chosen, so a bad read
        // neither reaches a server nor moves the rotation.
        if (!ferrypy::dict_to_read(dict, read)) {
            return PassReadResult::bad_read;
        }
        // next throws for a negative wait before clamp_wait runs, so clamp_wait only ever sees
        // values of zero or more.
        Readferry& client = next(wait_duration_ms);
        const unsigned wait = clamp_wait(wait_duration_ms);
        // From here on only C++ data is used, namely the converted read and the chosen client.
        py::gil_scoped_release unlocked;
        return client.pass_read(read, wait);
    }

    PassReadResult pass_reads(const py::list& list, long long wait_duration_ms) {
        // A snapshot that holds a reference to every element: converting an element may run
        // Python code (a mapping's keys()) that changes or empties the list itself.
        const auto elements = py::reinterpret_steal<py::tuple>(PySequence_Tuple(list.ptr()));
        if (!elements) {
            throw py::error_already_set();
        }
        std::vector<Read> reads;
        reads.reserve(elements.size());
        for (const auto& element : elements) {
            const py::dict dict = py::isinstance<py::dict>(element) ? py::reinterpret_borrow<py::dict>(element)
                                                                     : py::dict(py::reinterpret_borrow<py::object>(element));
            Read read;
            // One bad element rejects the whole list with bad_read, and none of its reads is
            // passed.
            if (!ferrypy::dict_to_read(dict, read)) {
                return PassReadResult::bad_read;
            }
            reads.push_back(std::move(read));
        }
        // The whole batch goes to one client, and the rotation advances by one, not by the number
        // of reads.
        Readferry& client = next(wait_duration_ms);
        const unsigned wait = clamp_wait(wait_duration_ms);
        py::gil_scoped_release unlocked;
        return client.pass_reads(reads, wait);
    }

    // Group by group (a read and its pieces). A read part that cannot be converted comes
    // back named under "conversion_error" (group_to_list). Only a failure of the interpreter
    // itself while the lists are built (such as running out of memory) keeps a group here,
    // to be tried again by every later call; it never keeps the other groups from being
    // returned, and only a call with no group to return raises, naming the groups it kept.
    py::list get_completed_reads() {
        // Groups from every client are gathered into one vector with the lock released, client by
        // client in order.
        std::vector<std::vector<Read>> groups;
        {
            py::gil_scoped_release unlocked;
            for (auto& client : clients) {
                client->get_completed_reads(groups);
            }
        }
        // The held groups are taken out while they are converted: the conversion may run
        // Python code (a garbage collection) that lets another thread call in.
        std::deque<std::vector<Read>> work;
        // Held groups go first, so a group kept by an earlier call comes back ahead of newer ones.
        work.swap(held);
        for (auto& group : groups) {
            work.push_back(std::move(group));
        }
        std::deque<std::vector<Read>> failed;
        std::string errors;
        // Whatever happens, no group is lost: those not converted go back, in their order,
        // ahead of any that another thread held meanwhile.
        struct PutBack {
            std::deque<std::vector<Read>>& held;
            std::deque<std::vector<Read>>& failed;
            std::deque<std::vector<Read>>& work;
            // Runs both on a normal return and when the RuntimeError below propagates; the order
            // is failed groups, then unprocessed work, then whatever another thread left in held.
            ~PutBack() {
                for (auto& group : work) {
                    failed.push_back(std::move(group));
                }
                for (auto& group : held) {
                    failed.push_back(std::move(group));
                }
                // On a normal return work is empty, so held ends as the failed groups followed by
                // anything added meanwhile.
                held.swap(failed);
            }
        } put_back{held, failed, work};
        py::list result;
        // Each group converts on its own; a failed group is described, moved to failed, and the
        // loop goes on with the next.
        while (!work.empty()) {
            std::vector<Read>& group = work.front();
            std::optional<std::string> problem;
            try {
                // group_to_list already absorbs failures of single read parts, so what reaches
                // these handlers is a failure in building the lists themselves.
                result.append(group_to_list(group));
            } catch (const py::error_already_set& error) {
                problem = error.what();
            } catch (const std::exception& error) {
                problem = error.what();
            }
            if (problem) {
                if (!errors.empty()) {
                    errors += "; ";
                }
                errors += describe(group) + ": " + *problem;
                failed.push_back(std::move(group));
            }
            // The front is popped only after its group was either appended or moved to failed, so
            // an exception escaping before that leaves it in work for PutBack.
            work.pop_front();
        }
        // With three groups where the second fails, a list of two is returned and the second stays
        // held with no error shown; the error is raised only when nothing could be returned.
        if (result.empty() && !failed.empty()) {
            // Raised with the text decoded as the rest is: a read_id need not be UTF-8.
            const py::str text = ferrypy::server_text("get_completed_reads could not convert " + errors +
                                                      " (held: every later call tries again)");
            // PyErr_SetObject sets the pending error that error_already_set then captures, so
            // Python sees a RuntimeError with this text.
            PyErr_SetObject(PyExc_RuntimeError, text.ptr());
            throw py::error_already_set();
        }
        return result;
    }

    Result finish(long long timeout) {
        // A negative timeout is refused before the cast to unsigned long, which would otherwise
        // turn it into a huge value.
        if (timeout < 0) {
            throw std::runtime_error("Negative timeout specified for finish() method.");
        }
        py::gil_scoped_release unlocked;
        // Clients are finished one after another with the lock released, and combine merges their
        // results.
        return combine([&](Readferry& client) { return client.finish(static_cast<unsigned long>(timeout)); });
    }

    Result disconnect() {
        py::gil_scoped_release unlocked;
        // Every client is disconnected even after one fails; combine reports the last result that
        // is not success.
        return combine([](Readferry& client) { return client.disconnect(); });
    }

    // Asks only the first client; on failure the dict is empty and the result says why.
    py::tuple get_basecalling_config() const {
        Metadata config;
        Result result;
        {
            py::gil_scoped_release unlocked;
            result = clients.front()->get_basecalling_config(config);
        }
        // The configuration is converted without a problems string, so a value whose extract fails
        // raises instead of being noted.
        return py::make_tuple(result == Result::success ? ferrypy::config_details_to_dict(config) : py::dict(), result);
    }

    py::tuple get_alignment_sam_header() const {
        std::string header;
        Result result;
        {
            py::gil_scoped_release unlocked;
            result = clients.front()->get_alignment_sam_header(header);
        }
        // The header is returned with the result whether or not the call succeeded.
        return py::make_tuple(ferrypy::server_text(header), result);
    }

    // One line per client, such as \"Readferry(status=connected)\"; a client in the error state
    // adds its error message after a comma.
    py::str repr() const {
        std::string text;
        for (const auto& client : clients) {
            if (!text.empty()) {
                text += '\n';
            }
            const ConnectionStatus status = client->get_status();
            text += "Readferry(status=" + to_string(status);
            if (status == ConnectionStatus::error) {
                text += ", " + client->get_error_message();
            }
            text += ")";
        }
        return ferrypy::server_text(text);
    }

    // The owned clients in rotation order; the constructor makes at least one, so front() always
    // has a client.
    std::vector<std::unique_ptr<Readferry>> clients;
    // Index of the client that next() hands out next; it always stays below clients.size().
    std::uint64_t next_client = 0;
    // Completed groups a call could not convert, oldest first; touched with the lock held.
    std::deque<std::vector<Read>> held;

private:
    // Chooses the engine for the next pass, after the checks every pass makes. Runs with the
    // interpreter lock held, which is what keeps the rotation consistent between threads.
    Readferry& next(long long wait_duration_ms) {
        // Checked here, so both pass methods refuse a negative wait before any client is chosen.
        if (wait_duration_ms < 0) {
            throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
        }
        Readferry& client = *clients[next_client];
        // With three clients, successive calls hand out clients 0, 1, 2 and then 0 again.
        next_client = (next_client + 1) % clients.size();
        return client;
    }

    // The library takes an unsigned int; longer waits are as good as the longest it takes.
    static unsigned clamp_wait(long long wait_duration_ms) {
        // With a 32-bit unsigned, 5000000000 ms is above 4294967295 and becomes that maximum,
        // while 2000 passes unchanged.
        const auto longest = static_cast<long long>(std::numeric_limits<unsigned>::max());
        return static_cast<unsigned>(wait_duration_ms > longest ? longest : wait_duration_ms);
    }

    // One group as a list of read dicts; a read with alignments or modified bases gets its
    // SAM records under "alignment_sam_record". A part of a read that cannot be converted is
    // left out and named under "conversion_error": the read still comes back, once, with
    // everything else (a failure that depends only on the read would recur on every try).
    static py::list group_to_list(const std::vector<Read>& group) {
        // Each read gets its own problems string, so its conversion_error lists only that read's
        // failures.
        py::list reads;
        for (const auto& read : group) {
            std::string problems;
            py::dict dict = ferrypy::read_to_dict(read, &problems);
            // SAM lines are rendered only for reads with alignment data or a base_mod_probs
            // dataset; other reads get no alignment_sam_record key.
            if (read.has_alignment_data() || has_base_mod_probs(read)) {
                try {
                    std::string sam;
                    // The lines' SAM text is joined with newlines, with no trailing newline.
                    for (const auto& line : read.extract_sam_and_bed_lines(5.0f)) {
                        if (!sam.empty()) {
                            sam += '\n';
                        }
                        sam += line.sam_line;
                    }
                    // dict[\"metadata\"] is the same dict object that read_to_dict stored, so
                    // adding to it changes the read dict itself.
                    py::dict metadata = dict["metadata"];
                    metadata["alignment_sam_record"] = ferrypy::server_text(sam);
                } catch (const py::error_already_set& error) {
                    ferrypy::note_problem(problems, "alignment_sam_record", error.what());
                } catch (const std::exception& error) {
                    ferrypy::note_problem(problems, "alignment_sam_record", error.what());
                }
            }
            // conversion_error is added only when something failed, so its absence means the read
            // converted in full.
            if (!problems.empty()) {
                dict[ferrypy::CONVERSION_ERROR_KEY] = ferrypy::server_text(problems);
            }
            reads.append(std::move(dict));
        }
        return reads;
    }

    // "read_tag T (read_id 'X')" for the group's read; the read_id as the server's bytes.
    static std::string describe(const std::vector<Read>& group) {
        // A group of one read with tag 5 and read_id abc gives \"read_tag 5 (read_id 'abc', 1
        // read)\"; the read_id bytes go in raw and are decoded later by server_text.
        if (group.empty()) {
            return "an empty group";
        }
        const Read& read = group.front();
        return "read_tag " + std::to_string(read.get_read_tag()) + " (read_id '" + read.get_by_name("read_id") +
               "', " + std::to_string(group.size()) + (group.size() == 1 ? " read)" : " reads)");
    }

    // Dataset key 4 is the one datasets_to_dict names base_mod_probs.
    static bool has_base_mod_probs(const Read& read) {
        for (const auto& view : read.get_dataset_views()) {
            if (view.key == 4) {
                return true;
            }
        }
        return false;
    }

    // The first engine's result, replaced by that of any later engine that did not succeed.
    template <typename Call>
    Result combine(Call call) {
        // success, timed_out, success give timed_out; failed, success give failed, kept from the
        // first client; success, failed, timed_out give timed_out, the last result that is not
        // success.
        Result combined = Result::success;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const Result result = call(*clients[i]);
            if (i == 0 || result != Result::success) {
                combined = result;
            }
        }
        return combined;
    }
};

}  // namespace apps

namespace {

// The tag's major, minor and patch fields as a Python tuple.
py::tuple version_tuple(const apps::VersionTag& tag) { return py::make_tuple(tag.major, tag.minor, tag.patch); }

// Fixed sample data for the conversion helpers.
apps::Read sample_read() {
    // A read with tag 17, low priority, four metadata entries, five raw samples including the
    // int16 extremes 32767 and -32768, and datasets under keys 1 to 5.
    apps::Read read;
    read.set_read_tag(17);
    read.set_priority(apps::Read::LOW_PRIORITY);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", std::string("sample-read"));
    metadata.insert("channel", std::int32_t{4});
    metadata.insert("start_time", std::uint64_t{123456});
    metadata.insert("daq_scaling", 2.5f);
    read.set_raw_data({-5, 0, 7, 32767, -32768});
    const auto bytes = [](const auto& text) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    };
    const std::string sequence = "ACGTACGT";
    const std::string qstring = "!+5?!+5?";
    // Keys 1 and 2 are sequence and qstring, stored with type 11, the String code, so they come
    // back as str.
    read.set_dataset(1, 11, bytes(sequence));
    read.set_dataset(2, 11, bytes(qstring));
    const std::vector<unsigned char> moves{1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0};
    // Key 3, movement, holds 12 values of type 4 (UInt8) with no rows or cols, so it converts to a
    // 1-D array of length 12.
    read.set_dataset(3, 4, moves);
    std::vector<unsigned char> probs;
    // Sixteen values 0, 16, and so on up to 240.
    for (unsigned i = 0; i < 16; ++i) {
        probs.push_back(static_cast<unsigned char>(i * 16));
    }
    read.set_dataset(4, 4, probs, 8, 2);  // 8 bases x 2 channels
    std::vector<apps::AlignResults> rows(2);
    // Zeroing first leaves every byte not set below at 0, including the unused genome and
    // direction bytes and the padding.
    rows[0] = {};
    rows[1] = {};
    std::snprintf(rows[0].genome, sizeof rows[0].genome, "%s", "chr1");
    std::snprintf(rows[1].genome, sizeof rows[1].genome, "%s", "chr2");
    rows[0].direction[0] = '+';
    rows[1].direction[0] = '-';
    rows[0].genome_start = 100;
    rows[0].genome_end = 108;
    rows[1].genome_start = 5000;
    rows[1].genome_end = 5008;
    rows[0].num_correct = 8;
    rows[0].coverage = 1.0f;
    rows[0].identity = 0.75f;
    rows[0].accuracy = 0.5f;
    rows[0].score = 42;
    rows[0].bed_hits = 1;
    rows[0].mapping_quality = 60;
    rows[1].secondary_alignment = 1;
    rows[1].supplementary_alignment = 1;
    // Key 5, align_results, with type 12 (Table), holds the raw bytes of both records, 640 in all.
    read.set_dataset(5, 12,
                     std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(rows.data()),
                                                    rows.size() * sizeof(apps::AlignResults)));
    return read;
}

// A read whose text is the given bytes, valid UTF-8 or not: a metadata key and value, the
// read_id, the sequence and the quality string.
apps::Read read_with_text(const std::string& text) {
    // The same bytes serve as read_id, as a metadata key and its value, and as the sequence and
    // quality datasets, so every text path of the conversion sees them.
    apps::Read read;
    read.set_read_tag(5);
    read.get_metadata().insert("read_id", text);
    read.get_metadata().insert(text, text);
    const auto bytes = std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    read.set_dataset(1, 11, bytes);
    read.set_dataset(2, 11, bytes);
    return read;
}

// A completed read for the get_completed_reads tests, named `read_id`.
apps::Read completed_read_of_kind(const std::string& kind, const std::string& read_id) {
    const auto bytes = [](const auto& values) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(values.data()), values.size());
    };
    apps::Read read;
    // Each kind builds a single read; an unknown kind throws rather than yielding some default
    // read.
    if (kind == "convertible") {
        read = read_with_text("ACGT");
    } else if (kind == "alignments_without_sam_record") {
        // An alignment table and no SAM record for it: its SAM record cannot be rendered.
        read = sample_read();
    } else if (kind == "unmapped" || kind == "modified_bases_not_matching_sequence") {
        read = read_with_text("ACGT");
        read.get_metadata().insert("strand_id", read_id);
        read.get_metadata().insert("base_mod_alphabet", std::string("C m"));
        // Every probability is 200. 8 values make 4 rows of 2, one per base of ACGT, while 10
        // values make 5 rows, one more than the sequence has.
        const std::vector<unsigned char> probs(kind == "unmapped" ? 8 : 10, 200);
        read.set_dataset(4, 4, bytes(probs), probs.size() / 2, 2);
    } else {
        throw std::invalid_argument("unknown kind of read: " + kind);
    }
    // The given read_id is inserted last, after whatever read_with_text or sample_read stored.
    read.get_metadata().insert("read_id", read_id);
    return read;
}

}  // namespace

// Registers the alignment record dtype first, then the Readferry class with its nested enums,
// methods and static server queries, then the helper functions.
PYBIND11_MODULE(ferrypy, m) {
    m.doc() = "Client of a nanopore basecalling service: reads in as dicts with NumPy signals, "
              "called reads out as dicts.";
    // The record type of alignment rows; registering it imports NumPy.
    PYBIND11_NUMPY_DTYPE(apps::AlignResults, genome, direction, genome_start, genome_end, strand_start, strand_end,
                         num_events, num_insertions, num_deletions, num_aligned, num_correct, coverage, identity,
                         accuracy, score, bed_hits, mapping_quality, secondary_alignment, supplementary_alignment);
    // Exposes the record dtype, so Python code can build or inspect align_results arrays with it.
    m.attr("AlignResults") = py::dtype::of<apps::AlignResults>();

    // The enums below are nested in this class, so Python sees them as Readferry.status,
    // Readferry.result and so on.
    py::class_<apps::ReadferryPy> cls(m, "Readferry");

    // The library's error status is exposed under the name error_state.
    py::enum_<apps::ConnectionStatus>(cls, "status")
        .value("disconnected", apps::ConnectionStatus::disconnected)
        .value("preparing_connection", apps::ConnectionStatus::preparing_connection)
        .value("loading_config", apps::ConnectionStatus::loading_config)
        .value("loading_alignment_index", apps::ConnectionStatus::loading_alignment_index)
        .value("loading_bed_file", apps::ConnectionStatus::loading_bed_file)
        .value("connecting", apps::ConnectionStatus::connecting)
        .value("connected", apps::ConnectionStatus::connected)
        .value("error_state", apps::ConnectionStatus::error);

    py::enum_<apps::Result>(cls, "result")
        .value("success", apps::Result::success)
        .value("no_connection", apps::Result::no_connection)
        .value("already_connected", apps::Result::already_connected)
        .value("not_ready", apps::Result::not_ready)
        .value("timed_out", apps::Result::timed_out)
        .value("invalid_response", apps::Result::invalid_response)
        .value("basecall_config_unavailable", apps::Result::basecall_config_unavailable)
        .value("barcode_kit_unavailable", apps::Result::barcode_kit_unavailable)
        .value("align_index_unavailable", apps::Result::align_index_unavailable)
        .value("bed_file_unavailable", apps::Result::bed_file_unavailable)
        .value("file_load_timeout", apps::Result::file_load_timeout)
        .value("failed", apps::Result::failed)
        .value("bad_request", apps::Result::bad_request)
        .value("bad_reply", apps::Result::bad_reply)
        .value("invalid_aligner_options", apps::Result::invalid_aligner_options);

    // PassReadResult::success is exposed under the name read_accepted.
    py::enum_<apps::PassReadResult>(cls, "pass_read_result")
        .value("read_accepted", apps::PassReadResult::success)
        .value("not_accepting_reads", apps::PassReadResult::not_accepting_reads)
        .value("queue_full", apps::PassReadResult::queue_full)
        .value("bad_read", apps::PassReadResult::bad_read);

    py::enum_<apps::Read::Priority>(cls, "read_priority")
        .value("high_priority", apps::Read::HIGH_PRIORITY)
        .value("medium_priority", apps::Read::MEDIUM_PRIORITY)
        .value("low_priority", apps::Read::LOW_PRIORITY);

    // num_threads defaults to 1; the constructor refuses counts outside 1 to 100.
    cls.def(py::init<const std::string&, const std::string&, long long>(), py::arg("address"), py::arg("config"),
            py::arg("num_threads") = 1,
            R"(Constructor connects to a basecall service at the specified port.

:param address: The address of the server: a port, "host:port", "tcp://host:port" (as ferry-server prints it),
    or an "ipc://" or "inproc://" endpoint.
:param config: The name of the basecalling configuration: either a configuration file name, or a model set
    written as a canonical basecall model, a "|", a comma-separated list of zero or more modified-base models,
    a "|" and an optional duplex model.
:param num_threads: The number of internal worker threads (clients) to use, 1 to 100.)")
        .def("set_params", &apps::ReadferryPy::set_params, py::arg("params"),
             R"(Parameter setter for connection to the server.

:param params: A dict of parameters. Allowed parameters, with their types and defaults:
    client_name (str, ""): a name for the client, shown in the server's log.
    query_timeout (int, 2000): milliseconds to wait for a reply from the server.
    server_file_load_timeout (int, 180): seconds the server may take to load a file.
    pass_read_timeout (int, 0): milliseconds pass_read waits for queue space when given 0.
    connection_timeout (int, 15000): milliseconds a first connection may take to get an answer
        from the server (0: the reconnect timeout alone); the server also drops a client
        silent for this long.
    reconnect_timeout (int, 300): seconds to keep trying to reconnect after losing the server.
    max_message_size (int, 256000): samples per message; longer reads go in several blocks.
    max_reply_size (int, 268435456): bytes one reply frame may take (0: no limit, otherwise at
        least 1048576); a reply that would make the client allocate far more than its size
        is refused.
    max_reads_queued (int, 20): reads held in the input queue.
    gather_wait_us (int, 0), pull_interval_us (int, 50), longest_pull_interval_us (int, 1000):
        the pacing of the traffic while reads trickle in (microseconds, each at most 1000000):
        how long a read passed alone waits for others to travel with, how long after a pull
        that brought reads the next comes, and how far the interval grows while none come.
        Longer waits cost less CPU and add latency.
    max_server_read_failures (int, 10): reconnections a read may survive before it is given up.
    priority (read_priority, medium_priority): the priority of the client's reads.
    move_enabled (bool, False): return move tables.
    barcode_kits (str or list of str, ""): the barcode kits to search for.
    require_barcodes_both_ends (bool, False): barcodes must be found at both ends.
    enable_trim_barcodes (bool, False): trim barcodes.
    trim_adapters (bool, False): trim adapters.
    trim_primers (bool, False): trim primers.
    align_ref (str, ""): the alignment index file.
    bed_file (str, ""): the bed file.
    barcode_list (str or list of str, ""): the barcodes to filter against (default no restriction).
    pair_by_channel (bool, False): pair reads by channel.
    chunk_size (int, server's default): the chunk size for basecalling.
    estimate_poly_a (bool, False): estimate poly-A/T tail lengths.
    poly_a_config (str, ""): a custom poly-A/T configuration file.
:return: success, already_connected (the client is not disconnected) or failed (an unknown parameter,
    a name that is not a str such as b"client_name", or a value of the wrong type).)")
        .def("get_status", &apps::ReadferryPy::get_status,
             R"(Get the status of the client.

:return: connected, disconnected or error_state (or one of the connecting states).)")
        .def("get_error_message", &apps::ReadferryPy::get_error_message, "Get the error message, if any.")
        .def("get_internal_state", &apps::ReadferryPy::get_internal_state, "For diagnostics/debugging use only.")
        .def("connect", &apps::ReadferryPy::connect,
             R"(Connect to basecall server.

:return: success, failed, already_connected, timed_out, invalid_response, basecall_config_unavailable,
    barcode_kit_unavailable, align_index_unavailable or bed_file_unavailable. Every result other than
    success puts the object into the error state.)");

    // Shared by pass_read and pass_reads, since both take the same read dicts.
    static const char* const pass_read_doc =
        R"(Pass a read to the caller.

:param wait_duration_ms: Block until queue space is available or this many milliseconds have passed;
    zero does not block.
A read is a dict. Required keys: read_tag (int), raw_data (1-D NumPy int16 array), read_id (str),
daq_offset (float), daq_scaling (float), start_time (int), sampling_rate (float). Optional keys: channel
(int), mux (int), run_id (str), sequencing_kit (str), end_reason (str). Duplex calling needs channel, mux
and run_id; adapter or primer trimming needs sequencing_kit. Other keys are ignored.
:return: success (read_accepted), not_accepting_reads, queue_full or bad_read.)";
    cls.def("pass_read", &apps::ReadferryPy::pass_read, py::arg("read"), py::arg("wait_duration_ms") = 0,
            pass_read_doc)
        .def("pass_reads", &apps::ReadferryPy::pass_reads, py::arg("reads"), py::arg("wait_duration_ms") = 0,
             pass_read_doc)
        .def("get_completed_reads", &apps::ReadferryPy::get_completed_reads,
             R"(Get completed reads.

Text from the server (metadata keys and values, sequence, qstring, alignment_sam_record) is
decoded as UTF-8 with the "surrogateescape" error handler: a byte that is not valid UTF-8 becomes
a lone surrogate (U+DC80 to U+DCFF), so no text makes a read unreadable, and
text.encode("utf-8", "surrogateescape") gives back the server's bytes.
Every read comes back once. A part of a read that cannot be converted (a metadata value, a
dataset, or the SAM record rendered for a read with alignments or modified bases, for example
for a read name that SAM cannot carry) is left out of its dict, and the read dict gets the key
'conversion_error': a str naming each part left out and why ("alignment_sam_record: ...",
"metadata 'key': ...", "dataset 'name': ...", separated by "; "). The key is absent when
everything converted; the error is not raised. Should the interpreter itself fail while the
lists are built (MemoryError), the groups not yet returned are kept and tried again by the next
call, and a call with no group to return raises RuntimeError naming their read_tag and read_id.

:return: A list of lists of read dicts: one inner list per read passed in, of length 1 unless the read
    was split. Reads shorter than 100 samples come back unsent, with empty 'sequence' and 'qstring' datasets.)")
        .def("finish", &apps::ReadferryPy::finish, py::arg("timeout"),
             R"(Blocks until all reads are finished processing.

:param timeout: Seconds to wait; zero means no timeout.
:return: success, not_ready, failed or no_connection.)")
        .def("disconnect", &apps::ReadferryPy::disconnect,
             R"(Puts the client into the 'disconnected' state, disconnecting from the server if required
and clearing any error message. This is a reset: reads the client still holds are dropped.

:return: success or no_connection.)")
        .def("get_basecalling_config", &apps::ReadferryPy::get_basecalling_config,
             R"(Get the basecalling config used by this client.

:return: A tuple of the configuration dict and a result: success or no_connection.)")
        .def("get_alignment_sam_header", &apps::ReadferryPy::get_alignment_sam_header,
             R"(Get the SAM header for the alignment index file in use by this client.

:return: A tuple of the header and a result: success or no_connection. The header is decoded as
    get_completed_reads decodes text: bytes that are not UTF-8 become lone surrogates
    (surrogateescape).)")
        .def("__repr__", &apps::ReadferryPy::repr);

    // Each static query takes a server address and a timeout, releases the lock for the call to
    // the server, and takes it back to build the Python result.
    cls.def_static(
           "get_barcode_kits",
           [](const std::string& address, unsigned timeout) {
               std::vector<apps::server_query::BarcodeKitDefinition> kits;
               apps::Result result;
               {
                   py::gil_scoped_release unlocked;
                   result = apps::server_query::get_barcode_kits(kits, address, timeout);
               }
               // On failure the first element is None rather than an empty list.
               if (result != apps::Result::success) {
                   return py::make_tuple(py::none(), result);
               }
               py::list list;
               for (const auto& kit : kits) {
                   py::dict entry;
                   // Kit names come from the server, so they are decoded with surrogateescape.
                   entry["kit_name"] = ferrypy::server_text(kit.kit_name());
                   entry["first_index"] = kit.first_index();
                   entry["last_index"] = kit.last_index();
                   entry["is_both_ends"] = kit.is_both_ends();
                   list.append(std::move(entry));
               }
               return py::make_tuple(list, result);
           },
           py::arg("address"), py::arg("timeout"),
           R"(Query method for retrieving barcode kits supported by the server.

:param address: The server address.
:param timeout: The reply timeout in milliseconds.
:return: A tuple of a list of kit dicts (kit_name, first_index, last_index, is_both_ends) and a result:
    success, failed, bad_reply, bad_request, invalid_response or timed_out.)")
        .def_static(
            "get_server_stats",
            [](const std::string& address, unsigned timeout) {
                apps::server_query::ServerStatistics stats;
                apps::Result result;
                {
                    py::gil_scoped_release unlocked;
                    result = apps::server_query::get_server_statistics(stats, address, timeout);
                }
                if (result != apps::Result::success) {
                    return py::make_tuple(py::none(), result);
                }
                py::dict dict;
                dict["lifetime_reads_in"] = stats.lifetime_reads_in;
                dict["lifetime_reads_out"] = stats.lifetime_reads_out;
                dict["period_reads_in"] = stats.period_reads_in;
                dict["period_reads_out"] = stats.period_reads_out;
                // One dict per client the server reports, each with its input and output read
                // counts.
                py::list clients;
                for (const auto& client : stats.client_statistics) {
                    py::dict entry;
                    entry["input_read_count"] = client.input_read_count;
                    entry["output_read_count"] = client.output_read_count;
                    clients.append(std::move(entry));
                }
                dict["client_statistics"] = clients;
                return py::make_tuple(dict, result);
            },
            py::arg("address"), py::arg("timeout"),
            R"(Query method for retrieving the server statistics.

:param address: The server address.
:param timeout: The reply timeout in milliseconds.
:return: A tuple of a statistics dict (lifetime_reads_in, lifetime_reads_out, period_reads_in,
    period_reads_out, client_statistics) and a result: success, failed, bad_reply, bad_request,
    invalid_response or timed_out.)")
        .def_static(
            "get_server_information",
            [](const std::string& address, unsigned timeout) {
                std::string info;
                apps::Result result;
                {
                    py::gil_scoped_release unlocked;
                    result = apps::server_query::get_server_information(info, address, timeout);
                }
                // Unlike the other queries, text comes back even on failure, and an empty reply
                // becomes the fixed message.
                return py::make_tuple(ferrypy::server_text(info.empty() ? std::string("No information available") : info),
                                      result);
            },
            py::arg("address"), py::arg("timeout"),
            R"(Confirm that a server at the specified address exists, and get basic information
about it.

:param address: The server address.
:param timeout: The reply timeout in milliseconds.
:return: A tuple of the server information (JSON text) and a result: success, failed, bad_reply,
    bad_request, invalid_response or timed_out. For example:
    {"software_version":"7.9.8","protocol_version":"22.0.0","processing_mode":"gpu",
     "alignment_references":["ref.fasta"],"bed_files":["targets.bed"],
     "gpu_devices_in_use":["Board A"],"gpu_devices_not_in_use":[],"driver_version":"1.0"})")
        .def_static(
            "get_server_internal_state",
            [](const std::string& address, unsigned timeout) {
                std::string state;
                apps::Result result;
                {
                    py::gil_scoped_release unlocked;
                    result = apps::server_query::get_server_internal_state(state, address, timeout);
                }
                // A failed query gives None in place of the state.
                if (result != apps::Result::success) {
                    return py::make_tuple(py::none(), result);
                }
                return py::make_tuple(ferrypy::server_text(state), result);
            },
            py::arg("address"), py::arg("timeout"),
            R"(For diagnostics/debugging use only.

:return: A tuple of the server's internal state (JSON text) and a result.)")
        .def_static(
            "get_software_version", []() { return version_tuple(apps::Readferry::get_software_version()); },
            "Get the software version that the library was compiled from.\n\n:return: (major, minor, patch)")
        .def_static(
            "get_protocol_version", []() { return version_tuple(apps::Readferry::get_protocol_version()); },
            "Get the protocol version that the server client is using.\n\n:return: (major, minor, patch)");

    m.def(
        "test_metadata_to_dict",
        []() {
            Metadata metadata;
            metadata.insert("read_id", std::string("Test read-id"));
            metadata.insert("channel", std::int32_t{4});
            metadata.insert("daq_scaling", 2.7f);
            // The value is above 4294967295, so it fits only a 64-bit field.
            metadata.insert("duration", std::uint64_t{12000450138});
            return ferrypy::metadata_to_dict(metadata);
        },
        "Helper function for use in testing conversion of Metadata objects to a Python dicts");
    m.def(
        "test_datasets_to_dict", []() { return ferrypy::datasets_to_dict(sample_read()); },
        "Helper function for use in testing conversion of DatasetMap objects to Python dicts.");
    m.def(
        "test_dict_to_readholder",
        []() {
            // A dict with all seven required keys, plus channel, mux and run_id, and filename,
            // which dict_to_read ignores. Floats are given as Python floats and integers as ints,
            // since the converters accept nothing else.
            py::dict dict;
            dict["read_tag"] = 42;
            std::vector<std::int16_t> samples{1, -2, 3, -4, 5, -6};
            dict["raw_data"] = py::array_t<std::int16_t>(static_cast<py::ssize_t>(samples.size()), samples.data());
            dict["read_id"] = "dict-read";
            dict["daq_offset"] = 4.0;
            dict["daq_scaling"] = 0.5;
            dict["sampling_rate"] = 4000.0;
            dict["start_time"] = 1000;
            dict["channel"] = 7;
            dict["mux"] = 2;
            dict["run_id"] = "run-1";
            dict["filename"] = "ignored.fast5";
            apps::Read read;
            // A rejection means the converters no longer accept this sample; it is raised so the
            // caller sees it.
            if (!ferrypy::dict_to_read(dict, read)) {
                throw std::runtime_error("the sample read dict was rejected");
            }
            return ferrypy::read_to_dict(read);
        },
        "Helper function for use in testing conversion of python dict to ReadHolder object.");
    m.def(
        "test_readholder_to_dict", []() { return ferrypy::read_to_dict(sample_read()); },
        "Helper function for use in testing conversion of a ReadHolder object to a python dict.");
    m.def(
        "test_str_list_concat",
        [](const py::list& list) {
            // Returns both the flag and the text, so callers can check the join and where it
            // stopped.
            auto [ok, text] = ferrypy::str_list_to_std_string(list);
            return py::make_tuple(ok, text);
        },
        "Helper function for use in testing the str_list_to_std_string() function.");
    m.def(
        "test_config_details_to_dict",
        []() {
            Metadata config;
            config.insert("config_name", std::string("test_config_filename.cfg"));
            config.insert("model_type", std::string("test_model_type"));
            config.insert("model_version_id", std::string("test_model_version_id"));
            config.insert("model_stride", std::int32_t{1});
            // A bool entry, so the bool branch of metadata_to_dict is covered.
            config.insert("duplex", false);
            return ferrypy::config_details_to_dict(config);
        },
        "Helper function for use in testing the config_details_to_dict() function.");
    m.def(
        "test_text_to_dict",
        [](const py::bytes& text) { return ferrypy::read_to_dict(read_with_text(std::string(text))); },
        "Helper function for use in testing the conversion of text that need not be UTF-8.");
    m.def(
        "test_hold_completed_reads",
        [](apps::ReadferryPy& client, const std::vector<std::tuple<unsigned long, py::bytes, std::string>>& reads) {
            // Each entry becomes its own one-read group appended to held, so the next
            // get_completed_reads converts them first, in this order, before any newly completed
            // reads.
            for (const auto& [tag, read_id, kind] : reads) {
                apps::Read read = completed_read_of_kind(kind, std::string(read_id));
                // The tag is set after the read is built, replacing the fixed tag that
                // read_with_text or sample_read gave it.
                read.set_read_tag(tag);
                std::vector<apps::Read> group;
                group.push_back(std::move(read));
                client.held.push_back(std::move(group));
            }
        },
        "Helper function for use in testing get_completed_reads(): the client holds one completed read per "
        "(read_tag, read_id, kind) entry as if an earlier call had not converted it. Kinds: 'convertible', "
        "'alignments_without_sam_record', 'modified_bases_not_matching_sequence' and 'unmapped' (a read with "
        "modified bases and no alignments, named by its read_id).");
}
