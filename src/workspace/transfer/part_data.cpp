/*
 * Reads one part of a local file into a Python bytes object with the GIL released, taking its MD5
 * during the same read when asked, and maps a failed read to the replaced-file error or an errno
 * OSError. It also exposes _sha256_region_b64, which hashes a byte range of a file and returns it
 * as Base64. read_part and raise_read_error are used by the part workers, and the registered
 * function is kept in the shared state so callers can tell whether it has been replaced.
 */
#include "workspace/transfer/part_data.hpp"

#include <limits>
#include <memory>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "core/multipart.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/file_stream.hpp"

namespace brivel::workspace {
namespace {

// A byte count from a Python int: nothing below 0, saturated above the 64-bit range.
std::uint64_t byte_count(const py::object& n) {
    // Zero or less gives 0. A value above 64 bits makes PyLong_AsUnsignedLongLong return all ones
    // with an OverflowError set; that error is cleared and the count saturates, so 2**70 gives
    // UINT64_MAX.
    if (n <= py::int_(0)) return 0;
    unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::numeric_limits<std::uint64_t>::max();
    }
    return v;
}

// Unlike a length, a negative offset is not clamped to 0; it raises ValueError naming the value.
std::uint64_t seek_offset(const py::object& n) {
    if (n < py::int_(0)) {
        PyErr_Format(PyExc_ValueError, "negative seek position %S", n.ptr());
        throw py::error_already_set();
    }
    return byte_count(n);
}

py::str sha256_region_b64(const sig::Bound& v) {
    // The offset is converted before the length, so a bad offset is reported first. A negative
    // length hashes nothing.
    std::uint64_t offset = seek_offset(args::to_int(v[1], "offset"));
    std::uint64_t length = byte_count(args::to_int(v[2], "length"));
    fspath::Encoded file = fspath::encode(v[0]);
    digest::Sha256Raw raw{};
    // Runs the hash under a cancel token. A nonzero errno becomes an OSError naming the file.
    const int err = interrupt::run(
        [&](const cancel::Token& stop) { return multipart::sha256_region(file.c_str(), offset, length, raw, &stop); });
    if (err) errors::raise_errno(err, file.name);
    return py::str(digest::base64(raw.data(), raw.size()));
}

}  // namespace

void raise_read_error(int err, const fspath::Encoded& file) {
    // Both codes mean the path no longer names the regular file that was found, so the error is
    // the replaced-file one rather than a plain OSError.
    if (err == files::kReplaced || err == files::kNotRegular) raise_replaced_file(file, file.name);
    errors::raise_errno(err, file.name);
}

py::bytes read_part(const fspath::Encoded& file, std::uint64_t offset, std::uint64_t length, std::string* md5_hex,
                    py::object spare, const files::Found* found) {
    // A bytes object cannot be longer than PY_SSIZE_T_MAX, so a larger length fails before
    // anything is allocated.
    if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    PyObject* raw;
    // A spare is reused only when it is an exact bytes object, this call holds its only reference,
    // and its size equals length. release() hands that one reference over to raw.
    if (spare && PyBytes_CheckExact(spare.ptr()) && Py_REFCNT(spare.ptr()) == 1 &&
        static_cast<std::uint64_t>(PyBytes_GET_SIZE(spare.ptr())) == length) {
        raw = spare.release().ptr();
        // Its hash, if one was taken, is no longer its own. The field is the interpreter's
        // cache of it, deprecated for extensions to read, and there is no call that resets it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        reinterpret_cast<PyBytesObject*>(raw)->ob_shash = -1;
#pragma GCC diagnostic pop
    } else {
        raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
        if (!raw) throw py::error_already_set();
    }
    // From here on data owns raw, so a throw during the read frees the buffer.
    py::bytes data = py::reinterpret_steal<py::bytes>(raw);
    std::size_t got = 0;
    // Nobody else sees the new object yet, so it is filled without the GIL.
    const int err = interrupt::run([&](const cancel::Token& stop) {
        // The MD5 state is allocated only when a digest is wanted. It is finished only on success,
        // so md5_hex is left untouched after a failed read.
        std::unique_ptr<digest::Md5> md5(md5_hex ? new digest::Md5() : nullptr);
        int e = multipart::read_region(file.c_str(), offset, PyBytes_AS_STRING(raw), static_cast<std::size_t>(length),
                                       got, md5.get(), &stop, found);
        if (md5 && !e) *md5_hex = md5->finish_hex();
        return e;
    });
    if (err) raise_read_error(err, file);
    // A short count happens only when the file ends early. For example, an 8 MiB part of a file
    // that ends 3 MiB in is resized in place to 3 MiB; data holds the only reference, which the
    // resize needs.
    if (got == length) return data;
    PyObject* shrunk = data.release().ptr();
    if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(got)) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(shrunk);
}

void define_region_digest(py::module_& m) {
    sig::def(m, "_sha256_region_b64", {sig::arg("path"), sig::arg("offset"), sig::arg("length")},
             "Base64 of the SHA-256 of `length` bytes of the file at `path` from byte `offset`,\n"
             "read in pieces of 8 MiB; a range past the end hashes the bytes that exist.",
             &sha256_region_b64);
    // Attempt::batch_checksums compares the module's current attribute with this stored object,
    // and hashes a batch side by side only while the two are the same.
    state().sha256_region_b64 = m.attr("_sha256_region_b64");
}

}  // namespace brivel::workspace
