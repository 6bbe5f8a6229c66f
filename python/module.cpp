// The Python module `kelvanto`: a meter session for lab scripts, on the same
// core session and the same texts as kelvanto-cli.
//
// Every wait on the meter runs with the GIL released, in slices; between
// slices the GIL is taken back just long enough to let Python run its
// signal handlers, so Ctrl+C ends any wait within a slice and the session
// goes on underneath. Nothing on the reader thread ever touches Python.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include "meter/meter_requests.h"
#include "meter/platform.h"
#include "meter/reading_row.h"
#include "meter/set_plan.h"
#include "meter/status_page.h"
#include "meter/utf8_text.h"
#include "format/c_locale_text.h"
#include "link/messages.h"
#include "link/setting_values.h"
#include "link/port_list.h"
#include "python/meter_client.h"
#include "python/typed_object.h"

#ifndef KELVANTO_VERSION
#define KELVANTO_VERSION "0"
#endif

namespace py = pybind11;
using kelvanto::MeterState;
using kelvanto::cli::ReadingRow;
using kelvanto::python::Interrupt;
using kelvanto::python::MeterClient;
using kelvanto::python::Outcome;
using kelvanto::python::Result;
using kelvanto::python::Typed;
namespace names = kelvanto::python;
using IntArg = Typed<names::IntName>;
using OptionalIntArg = Typed<names::OptionalIntName>;
using FloatArg = Typed<names::FloatName>;
using OptionalFloatArg = Typed<names::OptionalFloatName>;
using StrArg = Typed<names::StrName>;
using PathArg = Typed<names::PathName>;
using SettingArg = Typed<names::SettingName>;
using ProgressArg = Typed<names::ProgressName>;
using SamplingArg = Typed<names::SamplingName>;
using OptionalStr = Typed<names::OptionalStrName>;
using JsonDict = Typed<names::JsonDictName>;
using PortList = Typed<names::PortListName>;

namespace {

// The most readings one call asks for: ten years at ten a second.
constexpr long long kMostCount = 1LL << 32;

// One row of read_array(), laid out as the packed numpy dtype
// [time M8[ns], value f8, unit U3, counter u8].
#pragma pack(push, 1)
struct ArrayRow {
    int64_t timeNs;  // since 1970-01-01T00:00:00Z
    double value;
    char32_t unit[3];
    uint64_t counter;
};
#pragma pack(pop)
static_assert(sizeof(ArrayRow) == 36, "read_array's rows are packed");

ArrayRow arrayRow(const ReadingRow& r) {
    ArrayRow a{};
    a.timeNs = r.utcMs * 1000000;
    a.value = std::isfinite(r.value) ? r.value : std::nan("");
    // The units are ASCII ("W", "J", "dBm").
    for (std::size_t i = 0; i < 3 && i < r.unit.size(); ++i) a.unit[i] = static_cast<unsigned char>(r.unit[i]);
    a.counter = r.counter;
    return a;
}

py::array readingArray(const std::vector<ArrayRow>& rows) {
    static py::object* dtype = nullptr;  // never released: outlives the interpreter otherwise
    if (!dtype) {
        py::list fields;
        fields.append(py::make_tuple("time", "M8[ns]"));
        fields.append(py::make_tuple("value", "f8"));
        fields.append(py::make_tuple("unit", "<U3"));
        fields.append(py::make_tuple("counter", "<u8"));
        dtype = new py::object(py::module_::import("numpy").attr("dtype")(fields));
    }
    py::array out(py::reinterpret_borrow<py::dtype>(*dtype), std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows.size())});
    if (out.itemsize() != static_cast<py::ssize_t>(sizeof(ArrayRow))) throw std::logic_error("read_array's dtype");
    if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * sizeof(ArrayRow));
    return out;
}

// The module's exception types, made once at import.
PyObject* g_error = nullptr;
PyObject* g_portInUse = nullptr;
PyObject* g_portLost = nullptr;
PyObject* g_meterSilent = nullptr;

// Open clients with the process that opened them, closed at interpreter
// exit so no reader thread outlives the interpreter. Never destroyed: a
// forked child ends with its parent's clients still listed, and destroying
// them would join reader threads that do not exist there.
// Only taken with the GIL held, so no other thread holds it across a fork.
std::mutex g_openMutex;
std::map<std::shared_ptr<MeterClient>, long>& g_open = *new std::map<std::shared_ptr<MeterClient>, long>;

void remember(const std::shared_ptr<MeterClient>& c) {
    std::lock_guard<std::mutex> lock(g_openMutex);
    g_open[c] = kelvanto::cli::platform::processId();
}

void forget(const std::shared_ptr<MeterClient>& c) {
    std::lock_guard<std::mutex> lock(g_openMutex);
    g_open.erase(c);
}

// A client inherited through fork() is the parent's: its threads stayed
// there, its port and lock are still the parent's, and its mutexes may have
// been held by those threads at the fork. The child lets go of it without
// touching it, so that neither its close nor its destructor runs here.
void abandon(std::shared_ptr<MeterClient> c) { new std::shared_ptr<MeterClient>(std::move(c)); }

// Set once the interpreter exits (closeAll runs): a daemon thread still
// waiting on a meter must not take the GIL again then, or the interpreter
// ends that thread by unwinding it through C++ that cannot be unwound.
std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exitingThread{};

// A thread other than the exiting one stays here until the process ends.
void parkIfExiting() {
    if (!g_exiting.load() || g_exitingThread.load() == std::this_thread::get_id()) return;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The GIL released for a wait on the meter, and taken back after it unless
// the interpreter is exiting meanwhile.
class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() {
        parkIfExiting();
        PyEval_RestoreThread(state_);
    }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

void closeAll() {
    std::map<std::shared_ptr<MeterClient>, long> open;
    {
        std::lock_guard<std::mutex> lock(g_openMutex);
        open.swap(g_open);
    }
    g_exitingThread = std::this_thread::get_id();
    g_exiting = true;
    const long self = kelvanto::cli::platform::processId();
    py::gil_scoped_release release;
    for (const auto& entry : open) {
        if (entry.second == self)
            entry.first->close();
        else
            abandon(entry.first);
    }
}

// Called between wait slices with the GIL released: runs Python's signal
// handlers. True when one raised (KeyboardInterrupt from Ctrl+C); the
// exception stays set for raise_() to throw.
// Threads whose wait an asyncio task gave up on (AsyncMeter): their next
// look at the interrupt ends the wait. Guarded by the GIL.
std::set<unsigned long>& g_cancelled = *new std::set<unsigned long>;
PyObject* g_waitCancelled = nullptr;

bool pythonInterrupted() {
    parkIfExiting();
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) return true;
    if (!g_cancelled.empty() && g_cancelled.erase(PyThread_get_thread_ident()) > 0) {
        PyErr_SetString(g_waitCancelled, "the wait was cancelled");
        return true;
    }
    return false;
}

const Interrupt& interruptCheck() {
    static const Interrupt check = &pythonInterrupted;
    return check;
}

[[noreturn]] void raise_(const Result& r) {
    if (r.outcome == Outcome::Interrupted && PyErr_Occurred()) throw py::error_already_set();
    PyObject* type = g_error;
    int err = r.errorCode;
    switch (r.outcome) {
        case Outcome::InUse:
            type = g_portInUse;
            if (err == 0) err = EBUSY;
            break;
        case Outcome::Lost: type = g_portLost; break;
        case Outcome::Silent:
            type = g_meterSilent;
            err = ETIMEDOUT;
            break;
        case Outcome::Interrupted:
            // Cancelled without a Python exception pending (a progress
            // callback answered True): a plain interrupt.
            type = PyExc_KeyboardInterrupt;
            err = 0;
            break;
        default: break;
    }
    py::object exc = py::reinterpret_steal<py::object>(PyObject_CallFunction(type, "s", r.message.c_str()));
    if (!exc) throw py::error_already_set();
    if (err != 0 && PyObject_IsInstance(exc.ptr(), PyExc_OSError) == 1) exc.attr("errno") = err;
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

void check(const Result& r) {
    if (!r.ok()) raise_(r);
}

py::object jsonToPython(const std::string& json) { return py::module_::import("json").attr("loads")(json); }

py::object utcDatetime(int64_t utcMs) {
    // Made once and never destroyed: a static py::object would be released
    // after the interpreter is gone.
    static py::object* epoch = nullptr;
    static py::object* timedelta = nullptr;
    if (!epoch) {
        py::module_ dt = py::module_::import("datetime");
        timedelta = new py::object(dt.attr("timedelta"));
        epoch = new py::object(dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = dt.attr("timezone").attr("utc")));
    }
    return *epoch + (*timedelta)(py::arg("milliseconds") = utcMs);
}

py::object optionalText(const std::string& utf8) {
    if (utf8.empty()) return py::none();
    return py::str(utf8);
}

py::object readingValue(const ReadingRow& r) {
    if (!std::isfinite(r.value)) return py::none();
    return py::float_(r.value);
}

// What json.dumps takes as it is: the time as RFC 3339 text, as in the
// tool's JSON rows.
py::dict readingDict(const ReadingRow& r) {
    py::dict d;
    d["time"] = py::str(kelvanto::cli::rfc3339Utc(r.utcMs));
    d["seconds"] = r.seconds;
    d["value"] = readingValue(r);
    d["unit"] = py::str(kelvanto::cli::toUtf8(r.unit));
    d["range"] = optionalText(kelvanto::cli::toUtf8(r.range));
    d["counter"] = r.counter;
    d["port"] = py::str(kelvanto::cli::toUtf8(r.port));
    d["serial"] = py::str(kelvanto::cli::toUtf8(r.serial));
    return d;
}

// Every field, the texts as the core's bytes, so a copy is the same reading.
py::tuple readingState(const ReadingRow& r) {
    return py::make_tuple(1, r.utcMs, r.seconds, r.value, py::bytes(r.unit), py::bytes(r.range), r.counter,
                          py::bytes(r.port), py::bytes(r.serial), py::bytes(r.head));
}

ReadingRow readingFromState(const py::tuple& t) {
    if (t.size() != 10 || t[0].cast<int>() != 1) throw std::runtime_error("not a kelvanto.Reading's state");
    ReadingRow r;
    r.utcMs = t[1].cast<int64_t>();
    r.seconds = t[2].cast<double>();
    r.value = t[3].cast<double>();
    r.unit = t[4].cast<std::string>();
    r.range = t[5].cast<std::string>();
    r.counter = t[6].cast<uint64_t>();
    r.port = t[7].cast<std::string>();
    r.serial = t[8].cast<std::string>();
    r.head = t[9].cast<std::string>();
    return r;
}

// Two readings are equal when every field is; a missing figure equals a
// missing figure.
bool sameReading(const ReadingRow& a, const ReadingRow& b) {
    const bool sameValue = a.value == b.value || (std::isnan(a.value) && std::isnan(b.value));
    return sameValue && a.utcMs == b.utcMs && a.seconds == b.seconds && a.unit == b.unit && a.range == b.range &&
           a.counter == b.counter && a.port == b.port && a.serial == b.serial && a.head == b.head;
}

std::string readingRepr(const ReadingRow& r) {
    std::string value = std::isfinite(r.value) ? kelvanto::formatCLocale("%.7g", r.value) : std::string("None");
    return "Reading(time='" + kelvanto::cli::rfc3339Utc(r.utcMs) + "', seconds=" +
           kelvanto::formatCLocale("%.3f", r.seconds) + ", value=" + value + ", unit='" +
           kelvanto::cli::toUtf8(r.unit) + "', range='" + kelvanto::cli::toUtf8(r.range) +
           "', counter=" + std::to_string(r.counter) + ")";
}

std::string typeName(const py::handle& v) { return py::str(py::type::handle_of(v).attr("__name__")); }

// Arguments are checked as Python checks its own: a wrong type is a
// TypeError and a wrong value a ValueError, each naming the argument,
// before anything is sent.

// A whole number: an int or anything with __index__ (numpy integers), not
// a float, a text or a bool.
long long countArgument(const py::handle& v, const char* name) {
    if (py::isinstance<py::bool_>(v) || !PyIndex_Check(v.ptr()))
        throw py::type_error(std::string(name) + " must be an int, not " + typeName(v));
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow > 0 || n > kMostCount)
        throw py::value_error(std::string(name) + " must be at most " + std::to_string(kMostCount));
    if (overflow < 0 || n < 1) throw py::value_error(std::string(name) + " must be 1 or more");
    return n;
}

// A number of seconds: an int or a float (or anything float() takes that
// is a number, not a text), finite and not negative.
double secondsArgument(const py::handle& v, const char* name) {
    if (py::isinstance<py::bool_>(v) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) ||
        !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyObject_HasAttrString(v.ptr(), "__float__")))
        throw py::type_error(std::string(name) + " must be a number of seconds, not " + typeName(v));
    const double s = PyFloat_AsDouble(v.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(s)) throw py::value_error(std::string(name) + " must be a finite number of seconds, not " +
                                                 kelvanto::formatCLocale("%g", s));
    if (s < 0) throw py::value_error(std::string(name) + " must be 0 or more seconds");
    return s;
}

// A timeout: seconds as above, or None for no limit.
int timeoutMs(const py::handle& timeout) {
    if (timeout.is_none()) return -1;
    const double s = secondsArgument(timeout, "timeout");
    return static_cast<int>(std::min(s * 1000.0, 2.0e9));
}

// A text argument: str only.
std::string textArgument(const py::handle& v, const char* name) {
    if (!PyUnicode_Check(v.ptr())) throw py::type_error(std::string(name) + " must be a str, not " + typeName(v));
    return v.cast<std::string>();
}

// A path: str, or any os.PathLike giving one (pathlib.Path).
std::string pathArgument(const py::handle& v, const char* name) {
    if (!PyUnicode_Check(v.ptr()) && !PyObject_HasAttrString(v.ptr(), "__fspath__"))
        throw py::type_error(std::string(name) + " must be a str or an os.PathLike, not " + typeName(v));
    const py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(v.ptr()));
    if (!path) throw py::error_already_set();
    if (!PyUnicode_Check(path.ptr()))
        throw py::type_error(std::string(name) + " must give a str path, not " + typeName(path));
    return path.cast<std::string>();
}

// A value for set(): True/False as on/off, anything else as str() gives it
// (a float as its shortest text, so 0.1 stays 0.1).
std::string settingText(const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "on" : "off";
    if (!PyUnicode_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr()) &&
        !PyIndex_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__float__"))
        throw py::type_error("value must be a str, an int, a float or a bool, not " + typeName(value));
    return py::str(value).cast<std::string>();
}

// The Python object `Meter`: the client, and whether this object opened it.
class Meter {
public:
    explicit Meter(const std::string& port)
        : client_(std::make_shared<MeterClient>(port)), ownerPid_(kelvanto::cli::platform::processId()) {
        Result r;
        {
            ReleasedGil release;
            r = client_->open(interruptCheck());
        }
        check(r);
        remember(client_);
    }
    ~Meter() {
        if (forked()) {
            abandon(std::move(client_));
            return;
        }
        forget(client_);
        ReleasedGil release;
        client_->close();
    }

    // True in a process forked from the one that opened this Meter.
    bool forked() const { return kelvanto::cli::platform::processId() != ownerPid_; }

    // The client, for this process only: any use in a forked child raises.
    MeterClient& own() {
        if (forked()) {
            Result r;
            r.outcome = Outcome::Failed;
            r.message = "this Meter belongs to the parent process (pid " + std::to_string(ownerPid_) +
                        "); open a new Meter in this process";
            raise_(r);
        }
        return *client_;
    }

    void close() {
        own();
        forget(client_);
        ReleasedGil release;
        client_->close();
    }

    std::string state() {
        if (own().isLost()) return "lost";
        return own().isOpen() ? "open" : "closed";
    }

    std::string repr() {
        // Shown in tracebacks too, so it must not raise in a forked child.
        if (forked()) return "<kelvanto.Meter port='" + client_->devicePath() + "' state='of the parent process'>";
        const MeterState s = own().snapshot();
        return "<kelvanto.Meter port='" + own().devicePath() + "' head='" +
               kelvanto::cli::toUtf8(s.detectorName) + "' state='" + state() + "'>";
    }

    void requireOpen() {
        if (own().isLost()) {
            Result r;
            {
                ReleasedGil release;
                r = client_->lostResult();
            }
            raise_(r);
        }
        if (!own().isOpen()) {
            Result r;
            r.outcome = Outcome::Failed;
            r.message = "the session with " + own().devicePath() + " is closed";
            raise_(r);
        }
    }

    // The meter's settings as it has them now: its status asked again, so
    // that a change made at its front panel or by another program shows.
    MeterState liveState() {
        requireOpen();
        kelvanto::cli::PlannedRequest ask;
        ask.messageId = kelvanto::MSG_GET_STATUS;
        ask.frameLength = 2;
        Result r;
        {
            ReleasedGil release;
            r = client_->send({ask}, 0.0, "the status request", interruptCheck());
        }
        check(r);
        return client_->snapshot();
    }

    py::object status() { return jsonToPython(kelvanto::cli::statusJson(liveState())); }

    py::object wavelengthWindow() {
        const kelvanto::WavelengthWindow w = kelvanto::customWavelengthWindow(liveState());
        if (!w.known) return py::none();
        return py::make_tuple(w.lower, w.upper);
    }

    // The preset wavelengths the head's menu offers: none in the modes that
    // take only a typed wavelength.
    std::vector<int> wavelengths() {
        const MeterState s = liveState();
        std::vector<int> out;
        if (s.wavelengthMode == 3003 || s.wavelengthMode == 4001) return out;
        for (int i = 0; i < kelvanto::kWavelengthTableSize; ++i) out.push_back(s.wavelengthAt(i));
        return out;
    }

    void setSampling(const py::object& settings) {
        if (!PyDict_Check(settings.ptr()))
            throw py::type_error("sampling must be set from a dict, not " + typeName(settings));
        std::vector<std::string> words;
        for (const auto& item : py::reinterpret_borrow<py::dict>(settings)) {
            std::string key = textArgument(item.first, "a sampling key");
            for (char& c : key)
                if (c == '_') c = '-';
            if (key != "rate" && key != "period" && key != "duration" && key != "time-stamp")
                throw py::value_error("sampling takes rate, period, duration and time_stamp, not " + key);
            words.push_back(key);
            const py::handle value = item.second;
            if (key == "time-stamp" && py::isinstance<py::bool_>(value)) {
                words.push_back(value.cast<bool>() ? "yes" : "no");
                continue;
            }
            if (py::isinstance<py::bool_>(value) ||
                !(PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())))
                throw py::type_error(key + " must be a str or an int, not " + typeName(value));
            const std::string text = py::str(value);
            // "5 pts/Second" is two words to the tool.
            std::size_t at = 0;
            while (at < text.size()) {
                const std::size_t space = text.find(' ', at);
                const std::size_t end = space == std::string::npos ? text.size() : space;
                if (end > at) words.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        }
        requireOpen();
        bool argumentError = false;
        Result r;
        {
            ReleasedGil release;
            r = client_->setSampling(words, &argumentError, interruptCheck());
        }
        if (argumentError) throw py::value_error(r.message);
        check(r);
    }

    py::object diodeZero() {
        requireOpen();
        std::string shown;
        Result r;
        {
            ReleasedGil release;
            r = client_->diodeZero(&shown, interruptCheck());
        }
        check(r);
        return optionalText(shown);
    }

    py::dict version() {
        requireOpen();
        std::string shown;
        int major = 0, minor = 0;
        Result r;
        {
            ReleasedGil release;
            r = client_->version(&shown, &major, &minor, interruptCheck());
        }
        check(r);
        py::dict d;
        d["device"] = shown;
        d["firmware"] = kelvanto::formatCLocale("%d.%d", major, minor);
        d["firmwareMajor"] = major;
        d["firmwareMinor"] = minor;
        return d;
    }

    py::object sampling() {
        requireOpen();
        std::string json;
        Result r;
        {
            ReleasedGil release;
            r = client_->sampling(&json, interruptCheck());
        }
        check(r);
        return jsonToPython(json);
    }

    // The readings from *seq on; the one place where readings are waited
    // for, shared by read, read_array and stream.
    bool next(uint64_t* seq, ReadingRow* row, int timeout, bool endWhenClosed = false) {
        Result r;
        {
            ReleasedGil release;
            r = client_->takeReading(seq, row, timeout, interruptCheck());
        }
        if (r.outcome == Outcome::Failed && endWhenClosed) return false;
        check(r);
        // A reading that came at once skips the wait's own look at the
        // signals: look here, so a long read still ends within one slice.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        return true;
    }

    std::vector<ReadingRow> read(const py::object& nArg, const py::object& timeout) {
        const long long n = countArgument(nArg, "n");
        const int ms = timeoutMs(timeout);
        requireOpen();
        uint64_t seq = own().nextSequence();
        std::vector<ReadingRow> rows;
        rows.reserve(static_cast<std::size_t>(std::min(n, 100000LL)));
        ReadingRow row;
        while (static_cast<long long>(rows.size()) < n) {
            next(&seq, &row, ms);
            rows.push_back(row);
        }
        return rows;
    }

    py::array readArray(const py::object& n, const py::object& seconds, const py::object& timeout) {
        if (n.is_none() && seconds.is_none()) throw py::value_error("read_array needs n, seconds or both");
        const long long count = n.is_none() ? -1 : countArgument(n, "n");
        const double span = seconds.is_none() ? -1.0 : secondsArgument(seconds, "seconds");
        if (!seconds.is_none() && !(span > 0)) throw py::value_error("seconds must be more than 0");
        const int ms = timeoutMs(timeout);
        requireOpen();
        uint64_t seq = own().nextSequence();
        std::vector<ArrayRow> rows;
        ReadingRow row;
        double first = -1.0;
        for (;;) {
            if (count > 0 && static_cast<long long>(rows.size()) >= count) break;
            next(&seq, &row, ms);
            if (first < 0) first = row.seconds;
            // A timed array holds the readings taken within `seconds` of the first.
            if (span > 0 && row.seconds - first > span) break;
            rows.push_back(arrayRow(row));
        }
        return readingArray(rows);
    }

    void set(const py::object& nameArg, const py::object& value) {
        const std::string name = textArgument(nameArg, "name");
        const std::string text = settingText(value);
        // What can be judged without the meter, even without a session.
        const std::string wrong = kelvanto::cli::checkSetArguments(name, text);
        if (!wrong.empty()) throw py::value_error(kelvanto::cli::toUtf8(wrong));
        requireOpen();
        std::string note;
        bool argumentError = false;
        Result r;
        {
            ReleasedGil release;
            r = client_->set(name, text, &note, &argumentError, interruptCheck());
        }
        if (argumentError) throw py::value_error(r.message);
        if (!note.empty() && PyErr_WarnEx(PyExc_UserWarning, note.c_str(), 1) != 0) throw py::error_already_set();
        check(r);
        // The meter tells the range in use with its next reading: wait for
        // it, so that m.range right after reads what was set.
        std::string n = name;
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == "range" || n == "scale") {
            uint64_t seq = own().nextSequence();
            ReadingRow row;
            next(&seq, &row, MeterClient::kAnswerLimitMs);
        }
    }

    std::string range() {
        const MeterState s = liveState();
        if (s.scaleState.autoscale != 0) return "auto";
        return kelvanto::cli::toUtf8(kelvanto::cli::rangeText(s));
    }
    int wavelength() { return liveState().wavelength.wavelengthNm; }
    bool energyMode() { return liveState().energyMode == 1; }

    py::object statistics(const py::object& secondsArg, bool keep) {
        const double seconds = secondsArgument(secondsArg, "seconds");
        requireOpen();
        std::string json;
        Result r;
        {
            ReleasedGil release;
            r = client_->statistics(seconds, keep, &json, interruptCheck());
        }
        check(r);
        return jsonToPython(json);
    }

    void zero() { run([this] { return client_->zero(interruptCheck()); }); }
    void save(const py::object& whatArg) {
        const std::string what = textArgument(whatArg, "what");
        if (kelvanto::cli::saveMode(what) < 0)
            throw py::value_error("save takes \"start\", \"readings\", \"statistics\" or \"stop\"");
        run([this, what] { return client_->save(what, interruptCheck()); });
    }
    void clockSync() { run([this] { return client_->clockSync(interruptCheck()); }); }

    void transfer(const py::object& pathArg, const py::object& progress, const py::object& modeArg) {
        const std::string path = pathArgument(pathArg, "path");
        const std::string mode = textArgument(modeArg, "mode");
        if (mode != "append" && mode != "overwrite")
            throw py::value_error("mode must be \"append\" or \"overwrite\", not \"" + mode + "\"");
        if (!progress.is_none() && !PyCallable_Check(progress.ptr()))
            throw py::type_error("progress must be callable or None, not " + typeName(progress));
        requireOpen();
        // The callback runs on this thread between waits, with the GIL; an
        // exception from it cancels the transfer and is raised here.
        const std::function<bool(float)> onProgress = [&progress](float percent) {
            if (progress.is_none() || percent < 0) return false;
            py::gil_scoped_acquire gil;
            try {
                progress(percent);
            } catch (py::error_already_set& e) {
                e.restore();
                return true;
            }
            return false;
        };
        Result r;
        {
            ReleasedGil release;
            r = client_->transfer(path, mode == "overwrite", onProgress, interruptCheck());
        }
        check(r);
    }

    const std::shared_ptr<MeterClient>& client() {
        own();
        return client_;
    }

private:
    template <class F>
    void run(F f) {
        requireOpen();
        Result r;
        {
            ReleasedGil release;
            r = f();
        }
        check(r);
    }

    std::shared_ptr<MeterClient> client_;
    const long ownerPid_;
};

// The iterator stream() returns: the readings from its making on.
class ReadingStream {
public:
    ReadingStream(std::shared_ptr<Meter> meter, int timeoutMs)
        : meter_(std::move(meter)), seq_(meter_->client()->nextSequence()), timeoutMs_(timeoutMs) {}
    // Each call claims the next sequence number while it holds the GIL, so
    // threads iterating one stream get one reading each, never the same.
    ReadingRow next() {
        ReadingRow row;
        if (!meter_->client()->isOpen() && !meter_->client()->isLost()) throw py::stop_iteration();
        uint64_t mine = seq_++;
        if (!meter_->next(&mine, &row, timeoutMs_, true)) throw py::stop_iteration();
        // A reading dropped for being an hour old gave a later one instead:
        // claims go on after it.
        if (mine > seq_) seq_ = mine;
        return row;
    }

private:
    std::shared_ptr<Meter> meter_;
    uint64_t seq_;
    int timeoutMs_;
};

py::list ports(bool check) {
    std::vector<kelvanto::SerialPortInfo> found;
    {
        py::gil_scoped_release release;
        found = kelvanto::listSerialPorts(kelvanto::PortFolders::fromEnvironment(), check);
    }
    py::list out;
    for (const kelvanto::SerialPortInfo& p : found) {
        py::dict d;
        d["name"] = kelvanto::cli::toUtf8(p.name);
        d["device"] = kelvanto::cli::toUtf8(p.devicePath);
        d["by_id"] = optionalText(kelvanto::cli::toUtf8(p.byIdPath));
        d["vendor_id"] = optionalText(p.vendorId);
        d["product_id"] = optionalText(p.productId);
        d["manufacturer"] = optionalText(kelvanto::cli::toUtf8(p.manufacturer));
        d["description"] = optionalText(kelvanto::cli::toUtf8(p.description));
        d["driver"] = optionalText(kelvanto::cli::toUtf8(p.driver));
        const char* use = "unknown";
        switch (p.use) {
            case kelvanto::PortUse::Free: use = "free"; break;
            case kelvanto::PortUse::InUse: use = "in use"; break;
            case kelvanto::PortUse::NoAccess: use = "no access"; break;
            case kelvanto::PortUse::Unknown: use = check ? "unknown" : "not checked"; break;
        }
        d["use"] = use;
        out.append(d);
    }
    return out;
}

PyObject* newException(py::module_& m, const char* name, PyObject* base, const char* doc) {
    const std::string qualified = std::string("kelvanto.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
    if (!type) throw py::error_already_set();
    m.add_object(name, py::handle(type));
    return type;
}

}  // namespace

#include "python/docstrings.h"
#include "python/python_part.h"

PYBIND11_MODULE(_kelvanto, m) {
    // Said first and plainly: an error from the body would be reported as
    // "initialization failed", with the cause hidden further up.
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) {
        // Read and cleared by hand: nothing of pybind11 runs before the
        // module is made.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        std::string why = "numpy cannot be imported";
        if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
            if (const char* utf8 = PyUnicode_AsUTF8(text)) why = utf8;
            Py_DECREF(text);
        }
        PyErr_Clear();
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        throw std::runtime_error("kelvanto needs numpy (Debian: python3-numpy; in a venv: pip install numpy): " + why);
    }
    Py_DECREF(numpy);
    // The compiled part of the package kelvanto, whose names are kelvanto's:
    // classes and functions are made under that name, so that signatures
    // read kelvanto.Reading and a pickled Reading stays loadable from
    // kelvanto whatever file the compiled part is in.
    const py::object fileName = m.attr("__name__");
    m.attr("__name__") = "kelvanto";
    m.doc() = kelvanto::python::doc::kModule;
    m.attr("__version__") = KELVANTO_VERSION;

    g_error = newException(m, "Error", PyExc_OSError, kelvanto::python::doc::kError);
    g_portInUse = newException(m, "PortInUse", g_error, kelvanto::python::doc::kPortInUse);
    g_portLost = newException(m, "PortLost", g_error, kelvanto::python::doc::kPortLost);
    g_meterSilent = newException(m, "MeterSilent", g_error, kelvanto::python::doc::kMeterSilent);

    py::class_<ReadingRow>(m, "Reading", kelvanto::python::doc::kReading)
        .def_property_readonly("time", [](const ReadingRow& r) { return utcDatetime(r.utcMs); },
                               "UTC time the reading was handled, a timezone-aware datetime (ms resolution).")
        .def_readonly("seconds", &ReadingRow::seconds, "Seconds since the Meter opened (a monotonic clock).")
        .def_property_readonly("value", &readingValue,
                               "The reading in W or J (dBm when the meter shows dBm); None when there is no figure.")
        .def_property_readonly("unit", [](const ReadingRow& r) { return kelvanto::cli::toUtf8(r.unit); },
                               "\"W\", \"J\" or \"dBm\", as the meter's readout shows it.")
        .def_property_readonly("range", [](const ReadingRow& r) { return optionalText(kelvanto::cli::toUtf8(r.range)); },
                               "The meter's range in use, such as \"30mW\" or \"3\u00b5J\"; None when unknown.")
        .def_readonly("counter", &ReadingRow::counter,
                      "Reading replies since the Meter opened, counted from 1; a step of more than one is a "
                      "reading this script does not have.")
        .def_property_readonly("port", [](const ReadingRow& r) { return kelvanto::cli::toUtf8(r.port); },
                               "The port's device path.")
        .def_property_readonly("serial", [](const ReadingRow& r) { return kelvanto::cli::toUtf8(r.serial); },
                               "The head's serial number (may be empty).")
        .def("to_dict", [](const ReadingRow& r) { return JsonDict(readingDict(r)); },
             "The reading as a dict with the keys and values of a kelvanto-cli --format json row: json.dumps takes "
             "it as it is (time as RFC 3339 text in UTC, value None without a figure).")
        .def("__repr__", &readingRepr)
        .def("__eq__", [](const ReadingRow& a, const py::object& b) -> py::object {
            if (!py::isinstance<ReadingRow>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(sameReading(a, b.cast<const ReadingRow&>()));
        }, py::arg("other"))
        .def("__hash__", [](const ReadingRow& r) {
            return py::hash(py::make_tuple(r.utcMs, r.counter, py::bytes(r.port)));
        })
        .def("__copy__", [](const ReadingRow& r) { return r; })
        .def("__deepcopy__", [](const ReadingRow& r, const py::object&) { return r; }, py::arg("memo"))
        .def(py::pickle(&readingState, &readingFromState));

    py::class_<ReadingStream>(m, "ReadingStream", kelvanto::python::doc::kReadingStream)
        .def("__iter__", [](ReadingStream& s) -> ReadingStream& { return s; })
        .def("__next__", &ReadingStream::next);

    py::class_<Meter, std::shared_ptr<Meter>>(m, "Meter", kelvanto::python::doc::kMeter)
        .def(py::init([](const PathArg& port) { return std::make_shared<Meter>(pathArgument(port.object, "port")); }),
             py::arg("port"), kelvanto::python::doc::kMeterInit)
        .def("close", &Meter::close, kelvanto::python::doc::kClose)
        .def("__enter__", [](std::shared_ptr<Meter> self) { return self; })
        .def("__exit__", [](Meter& self, const py::args&) { self.close(); return false; })
        .def("__repr__", &Meter::repr)
        .def_property_readonly("port", [](Meter& self) { return self.client()->devicePath(); },
                               "The port's device path.")
        .def_property_readonly("head", [](Meter& self) {
            return kelvanto::cli::toUtf8(self.client()->snapshot().detectorName); }, "The head's name.")
        .def_property_readonly("state", &Meter::state, "\"open\", \"closed\" or \"lost\" (the port went away).")
        .def_property_readonly("closed", [](Meter& self) { return !self.client()->isOpen(); },
                               "True once close() ran.")
        .def_property_readonly("status", &Meter::status, kelvanto::python::doc::kStatus)
        .def_property_readonly("version", &Meter::version, kelvanto::python::doc::kVersion)
        .def_property("sampling", [](Meter& self) { return JsonDict(self.sampling()); },
                      [](Meter& self, const SamplingArg& v) { self.setSampling(v.object); },
                      kelvanto::python::doc::kSampling)
        .def_property_readonly("wavelength_window", &Meter::wavelengthWindow, kelvanto::python::doc::kWavelengthWindow)
        .def_property_readonly("wavelengths", &Meter::wavelengths, kelvanto::python::doc::kWavelengths)
        .def("diode_zero", [](Meter& self) { return OptionalStr(self.diodeZero()); }, kelvanto::python::doc::kDiodeZero)
        .def("read", [](Meter& self, const IntArg& n, const OptionalFloatArg& timeout) {
                return self.read(n.object, timeout.object);
            }, py::arg("n") = py::int_(1), py::arg("timeout") = py::float_(2.0),
             kelvanto::python::doc::kRead)
        .def("read_array", [](Meter& self, const OptionalIntArg& n, const OptionalFloatArg& seconds,
                              const OptionalFloatArg& timeout) {
                return self.readArray(n.object, seconds.object, timeout.object);
            }, py::arg("n") = py::none(), py::arg("seconds") = py::none(),
             py::arg("timeout") = py::float_(2.0), kelvanto::python::doc::kReadArray)
        .def("stream", [](std::shared_ptr<Meter> self, const OptionalFloatArg& timeout) {
                self->requireOpen();
                return ReadingStream(self, timeoutMs(timeout.object));
            }, py::arg("timeout") = py::float_(2.0), kelvanto::python::doc::kStream)
        .def("set", [](Meter& self, const StrArg& name, const SettingArg& value) { self.set(name.object, value.object); },
             py::arg("name"), py::arg("value"), kelvanto::python::doc::kSet)
        .def_property("range", &Meter::range, [](Meter& self, const SettingArg& v) { self.set(py::str("range"), v.object); },
                      kelvanto::python::doc::kRange)
        .def_property("wavelength", &Meter::wavelength,
                      [](Meter& self, const SettingArg& v) { self.set(py::str("wavelength"), v.object); },
                      kelvanto::python::doc::kWavelength)
        .def_property("energy_mode", &Meter::energyMode,
                      [](Meter& self, const SettingArg& v) { self.set(py::str("energy-mode"), v.object); },
                      kelvanto::python::doc::kEnergyMode)
        .def("statistics", [](Meter& self, const FloatArg& seconds, bool keep) {
                return JsonDict(self.statistics(seconds.object, keep));
            }, py::arg("seconds") = py::float_(0.0), py::arg("keep") = false,
             kelvanto::python::doc::kStatistics)
        .def("zero", &Meter::zero, kelvanto::python::doc::kZero)
        .def("save", [](Meter& self, const StrArg& what) { self.save(what.object); },
             py::arg("what") = py::str("start"), kelvanto::python::doc::kSave)
        .def("clock_sync", &Meter::clockSync, kelvanto::python::doc::kClockSync)
        .def("transfer", [](Meter& self, const PathArg& path, const ProgressArg& progress, const StrArg& mode) {
                self.transfer(path.object, progress.object, mode.object);
            }, py::arg("path"), py::arg("progress") = py::none(),
             py::arg("mode") = py::str("append"),
             kelvanto::python::doc::kTransfer);

    m.def("ports", [](bool check) { return PortList(ports(check)); }, py::arg("check") = true,
          kelvanto::python::doc::kPorts);

    // For AsyncMeter: a wait on another thread ended from the event loop.
    g_waitCancelled = newException(m, "_WaitCancelled", PyExc_Exception, "A wait ended by cancel_wait().");
    m.def("_cancel_wait", [](unsigned long thread) { g_cancelled.insert(thread); },
          "Ends the wait of that thread (threading.get_ident()) at its next look, within 50 ms.");
    m.def("_clear_cancel", [] { g_cancelled.erase(PyThread_get_thread_ident()); },
          "Forgets a cancel meant for this thread's previous call.");
    py::exec(kelvanto::python::kPythonPart, m.attr("__dict__"));

    // Sessions left open end before the interpreter does.
    m.def("_close_all", &closeAll, "Closes every Meter still open (run at interpreter exit).");
    py::module_::import("atexit").attr("register")(m.attr("_close_all"));
    m.attr("__name__") = fileName;
}
