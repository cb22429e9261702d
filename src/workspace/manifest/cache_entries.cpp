/*
 * Converts the core's stat signatures into the Python forms the module hands out (int members, a
 * dict, a tuple) and collects the cache entries one resolution writes. FreshEntries keeps entries
 * in insertion order, and place_ maps each path text to its slot. A mapping in the written form
 * (an exact dict of size, mtime_ns, ctime_ns and inode as 128-bit ints, then a str "sha256") goes
 * through the core writer as members. Any other entry is serialized with json.dumps and added as a
 * raw value.
 */
#include "workspace/manifest/cache_entries.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/int128.hpp"
#include "common/ns.hpp"
#include "workspace/manifest/hash_cache.hpp"

namespace brivel::workspace {
namespace {

// json's ASCII escaping of a str, through the core's writer.
void put_string(std::string& out, PyObject* s) {
    // Reads code points straight from the str's own storage through its kind, with no UTF-8
    // conversion; put_chars does the escaping.
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    cachedoc::put_chars(out, static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)),
                        [&](std::size_t i) { return static_cast<char32_t>(PyUnicode_READ(kind, data, i)); });
}

// The members of an entry mapping in the written form (an exact dict of the four signature
// members as ints, then a str "sha256", nothing else); nullopt for any other.
std::optional<cachedoc::Members> written_form(py::handle entry) {
    // Exactly five members; dicts iterate in insertion order, so each position is checked against
    // its expected key.
    if (!PyDict_CheckExact(entry.ptr()) || PyDict_GET_SIZE(entry.ptr()) != 5) return std::nullopt;
    __int128 v[4];
    Py_ssize_t pos = 0;
    PyObject *k, *value;
    // A dict with the right keys in another order, such as mtime_ns before size, fails at its
    // first position and falls back to json.
    for (int i = 0; PyDict_Next(entry.ptr(), &pos, &k, &value); ++i) {
        py::handle expected = i < 4 ? signature_key(i) : sha256_key();
        if (!PyUnicode_CheckExact(k) || PyUnicode_Compare(k, expected.ptr()) != 0) return std::nullopt;
        // The fifth member ends the loop: members are returned only when the hash value is an
        // exact str.
        if (i == 4) return PyUnicode_CheckExact(value) ? std::optional(cachedoc::Members{v[0], v[1], v[2], v[3]}) : std::nullopt;
        // PyLong_CheckExact rejects bool and int subclasses, which json writes differently.
        if (!PyLong_CheckExact(value)) return std::nullopt;
        const std::optional<__int128> x = int128_of(value);
        if (!x) return std::nullopt;  // beyond 128 bits: left to json
        v[i] = *x;
    }
    return std::nullopt;
}

}  // namespace

// k runs from 0 to 3; mtime and ctime become nanosecond ints, and any k outside 0 to 2 gives the
// inode.
py::object signature_member(const cachedoc::Signature& stat_sig, int k) {
    switch (k) {
        case 0: return py::int_(stat_sig.size);
        case 1: return int_of(cachedoc::nanoseconds(stat_sig.mtime));
        case 2: return int_of(cachedoc::nanoseconds(stat_sig.ctime));
        default: return py::int_(stat_sig.inode);
    }
}

// Members are inserted in key order 0 to 3, so the dict already has the order written_form
// accepts.
py::object signature_dict(const cachedoc::Signature& stat_sig) {
    if (!stat_sig.present()) return py::none();
    py::dict d;
    for (int k = 0; k < 4; ++k)
        if (PyDict_SetItem(d.ptr(), signature_key(k).ptr(), signature_member(stat_sig, k).ptr()) < 0)
            throw py::error_already_set();
    return d;
}

py::object signature_tuple(const cachedoc::Signature& stat_sig) {
    if (!stat_sig.present()) return py::none();
    return py::make_tuple(signature_member(stat_sig, 0), signature_member(stat_sig, 1), signature_member(stat_sig, 2),
                          signature_member(stat_sig, 3));
}

// Accepts dict subclasses; a missing member becomes None in its slot, and a non-dict gives None.
py::object signature_tuple(py::handle stat_sig) {
    if (!PyDict_Check(stat_sig.ptr())) return py::none();
    return py::make_tuple(member_or_none(stat_sig, signature_key(0)), member_or_none(stat_sig, signature_key(1)),
                          member_or_none(stat_sig, signature_key(2)), member_or_none(stat_sig, signature_key(3)));
}

py::object entry_of(py::handle stat_sig, py::handle sha) {
    if (stat_sig.is_none()) return py::none();
    py::dict d;
    // Copies into a new dict, so the shared signature dict gains no "sha256"; a non-mapping
    // raises.
    if (PyDict_Update(d.ptr(), stat_sig.ptr()) < 0) throw py::error_already_set();
    d[sha256_key()] = sha;
    return d;
}

// A str hash keeps the native members for the core writer; any other hash is kept as a mapping for
// json.
void FreshEntries::add(py::handle key, const cachedoc::Signature& stat_sig, py::handle sha) {
    if (!stat_sig.present()) return;
    if (PyUnicode_CheckExact(sha.ptr()))
        put({py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(sha), cachedoc::members_of(stat_sig), {}});
    else
        put({py::reinterpret_borrow<py::object>(key), {}, std::nullopt, entry_of(signature_dict(stat_sig), sha)});
}

void FreshEntries::add(py::handle key, py::handle entry) {
    if (entry.is_none()) return;
    std::optional<cachedoc::Members> m = written_form(entry);
    py::object k = py::reinterpret_borrow<py::object>(key);
    if (m)
        put({k, member_or_none(entry, sha256_key()), m, {}});
    else
        put({k, {}, std::nullopt, py::reinterpret_borrow<py::object>(entry)});
}

void FreshEntries::put(Entry e) {
    // A repeated path text overwrites its entry in place; adding "a", "b", "a" leaves [a (second),
    // b].
    PyObject* at = PyDict_GetItemWithError(place_.ptr(), e.key.ptr());
    if (!at && PyErr_Occurred()) throw py::error_already_set();
    if (at) {
        entries_[PyLong_AsSize_t(at)] = std::move(e);
        return;
    }
    // The new index is the vector's size before the push, so it equals the element's position.
    place_[e.key] = py::int_(entries_.size());
    entries_.push_back(std::move(e));
}

void FreshEntries::write(py::handle cache_path) const {
    // Any error, json's included, is swallowed; one raised before write_text leaves the existing
    // file untouched.
    errors::best_effort([&] {
        cachedoc::Writer doc;
        py::object json;
        for (const Entry& e : entries_) {
            auto key = [&](std::string& out) { put_string(out, e.key.ptr()); };
            if (e.members) {
                doc.add(key, *e.members, [&](std::string& out) { put_string(out, e.sha.ptr()); });
                continue;
            }
            // Entries the core cannot write come only from replaced steps: a _stat_signature
            // giving a mapping of another form (other members, order or value types, or ints
            // beyond 128 bits), or a _hash_cache_hit or _sha256_file giving a hash that is no str.
            if (!json) json = ns::import("json");
            py::str text = json.attr("dumps")(e.mapping);
            Py_ssize_t n = 0;
            // json.dumps escapes non-ASCII by default, so its UTF-8 bytes are the ASCII text the
            // document needs.
            const char* ascii = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
            if (!ascii) throw py::error_already_set();
            doc.add_value(key, std::string_view(ascii, static_cast<std::size_t>(n)));
        }
        // The whole document replaces the file in one write_text call.
        cache_path.attr("write_text")(py::str(doc.finish()));
    });
}

}  // namespace brivel::workspace
