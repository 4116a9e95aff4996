// Library output through Python's sys.stdout and sys.stderr.
//
// The library writes its banners, tables and warnings to std::cout and
// std::cerr. In a notebook, under contextlib.redirect_stdout or pytest's capture
// those never reach the place the user reads, so while the package is loaded
// both streams write into a line buffer that hands every complete line (and
// whatever is pending at a flush) to the sys.stdout / sys.stderr object of the
// moment, taking the interpreter lock only for that write.
//
// Rules that keep this safe:
// - Buffers are per thread and per stream, so no lock of our own is ever held
//   while waiting for the interpreter lock.
// - Only the thread that entered the library writes to Python. A worker of an
//   OpenMP team (which the library never lets print, but a stray line must not
//   deadlock a team whose master holds the interpreter lock) writes to the
//   original stream instead.
// - Waiting for the interpreter lock passes the interpreter gate (bindings.hpp):
//   once the interpreter is shutting down nothing waits for it any more, the
//   original stream buffers come back and late output falls through to them.

#include <Python.h>
#include <omp.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "bindings.hpp"

namespace nivra::python {

namespace {

std::atomic<bool> g_routing{false};

bool interpreter_usable() {
    if (!g_routing.load(std::memory_order_acquire) || !Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsFinalizing();
#else
    return !_Py_IsFinalizing();
#endif
}

// True on the thread that called into the library, also inside (nested)
// parallel regions where it is thread 0 of every enclosing team.
bool on_calling_thread() {
    for (int level = omp_get_level(); level > 0; --level)
        if (omp_get_ancestor_thread_num(level) != 0) return false;
    return true;
}

class PythonStreamBuf : public std::streambuf {
public:
    PythonStreamBuf(char const* sys_name, int index, std::streambuf* original)
        : sys_name_(sys_name), index_(index), original_(original) {}

    std::streambuf* original() const { return original_; }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char const c = traits_type::to_char_type(ch);
        std::string& buf = pending();
        buf.push_back(c);
        if (c == '\n') emit_lines();
        return ch;
    }

    std::streamsize xsputn(char const* s, std::streamsize n) override {
        if (n <= 0) return 0;
        std::string& buf = pending();
        buf.append(s, static_cast<std::size_t>(n));
        if (std::memchr(s, '\n', static_cast<std::size_t>(n))) emit_lines();
        return n;
    }

    int sync() override {
        std::string& buf = pending();
        std::string text;
        text.swap(buf);
        write(text, true);
        return 0;
    }

private:
    std::string& pending() {
        thread_local std::string buffers[2];
        return buffers[index_];
    }

    void emit_lines() {
        std::string& buf = pending();
        std::size_t const end = buf.rfind('\n');
        if (end == std::string::npos) return;
        std::string text = buf.substr(0, end + 1);
        buf.erase(0, end + 1);
        write(text, false);
    }

    void write_original(std::string const& text, bool flush) {
        if (!text.empty()) original_->sputn(text.data(), static_cast<std::streamsize>(text.size()));
        if (flush) original_->pubsync();
    }

    void write(std::string const& text, bool flush) {
        if (text.empty() && !flush) return;
        if (!interpreter_usable() || !on_calling_thread()) {
            write_original(text, flush);
            return;
        }
        if (!enter_interpreter_gate()) {
            write_original(text, flush);
            return;
        }
        PyGILState_STATE const gil = PyGILState_Ensure();
        leave_interpreter_gate();
        // A Python error already set on this thread (a binding on its way out
        // with an exception) must survive the write.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        bool written = false;
        PyObject* stream = PySys_GetObject(sys_name_);  // borrowed; looked up at every write
        if (stream && stream != Py_None) {
            Py_INCREF(stream);
            written = true;
            if (!text.empty()) {
                PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                     "replace");
                PyObject* r = str ? PyObject_CallMethod(stream, "write", "O", str) : nullptr;
                written = r != nullptr;
                Py_XDECREF(r);
                Py_XDECREF(str);
            }
            if (written && flush) {
                PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
                Py_XDECREF(r);
            }
            PyErr_Clear();
            Py_DECREF(stream);
        }
        PyErr_Restore(type, value, trace);
        PyGILState_Release(gil);
        if (!written) write_original(text, flush);
    }

    char const* sys_name_;
    int index_;
    std::streambuf* original_;
};

PythonStreamBuf* g_out = nullptr;
PythonStreamBuf* g_err = nullptr;

}  // namespace

void restore_standard_streams() {
    g_routing.store(false, std::memory_order_release);
    if (g_out && std::cout.rdbuf() == g_out) {
        std::cout.flush();
        std::cout.rdbuf(g_out->original());
    }
    if (g_err && std::cerr.rdbuf() == g_err) {
        std::cerr.flush();
        std::cerr.rdbuf(g_err->original());
    }
}

void route_output_through_python() {
    if (g_out) return;
    // Leaked on purpose: a line written from a static destructor after the
    // interpreter is gone still finds a live buffer (which writes through).
    g_out = new PythonStreamBuf("stdout", 0, std::cout.rdbuf());
    g_err = new PythonStreamBuf("stderr", 1, std::cerr.rdbuf());
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(g_out);
    std::cerr.rdbuf(g_err);
    g_routing.store(true, std::memory_order_release);
}

}  // namespace nivra::python
