/*
 * Converts a SHA-256 digest between 64 hex digits and the 44-character Base64 checksum header
 * value, returning None or "" for any text that does not fit; define_checksum_b64 exposes the
 * hex-to-Base64 direction to Python.
 */
#include "workspace/transfer/checksum.hpp"

#include "common/args.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "core/hex_digit.hpp"

namespace brivel::workspace {
namespace {

// Standard Base64 of the 32 digest bytes, or None for text that is not 64 hex digits.
py::object sha256_to_checksum_b64(py::object sha256_hex) {
    args::exact_str(sha256_hex, "sha256_hex");
    PyObject* s = sha256_hex.ptr();
    // 64 hex digits make the 32 digest bytes; checking the length first keeps every index read
    // below in range.
    if (PyUnicode_GET_LENGTH(s) != 64) return py::none();
    digest::Sha256Raw raw{};
    for (Py_ssize_t i = 0; i < 32; ++i) {
        int hi = hex::digit(PyUnicode_READ_CHAR(s, 2 * i));
        int lo = hex::digit(PyUnicode_READ_CHAR(s, 2 * i + 1));
        if (hi < 0 || lo < 0) return py::none();
        // Each pair fills one byte: "a7" gives hi 10 and lo 7, so 10 << 4 | 7 = 167.
        raw[static_cast<std::size_t>(i)] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return py::str(digest::base64(raw.data(), raw.size()));
}

}  // namespace

std::string checksum_hex(py::handle checksum_b64) {
    // Base64 of 32 bytes is 11 padded groups of 4, so 44 characters; a non-str value gives "".
    if (!PyUnicode_Check(checksum_b64.ptr()) || PyUnicode_GET_LENGTH(checksum_b64.ptr()) != 44) return {};
    const char* text = PyUnicode_AsUTF8(checksum_b64.ptr());
    if (!text) {
        PyErr_Clear();  // lone surrogates: no Base64 text
        return {};
    }
    digest::Sha256Raw raw{};
    if (!digest::from_base64(text, raw)) return {};
    return digest::hex(raw.data(), raw.size());
}

void define_checksum_b64(py::module_& m) {
    sig::def(m, "_sha256_to_checksum_b64", {sig::arg("sha256_hex")},
             "Return the Base64 form of the 64-hex-digit `sha256_hex` (the x-amz-checksum-sha256\n"
             "header), or None for other text.",
             [](const sig::Bound& a) { return sha256_to_checksum_b64(a[0]); });
}

}  // namespace brivel::workspace
