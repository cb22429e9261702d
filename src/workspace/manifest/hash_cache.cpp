/*
 * Provides the hash cache's Python functions: its directory, the cache file of a project root,
 * loading a file's entries, a stat result's signature, and the check whether a cached entry still
 * holds. define_hash_cache interns the five entry keys into module state; signature_key,
 * sha256_key and the entry writers read them from there, so it must run before any of them. It
 * also stores the namespace's _hash_cache_path and _load_hash_cache in state.
 */
#include "workspace/manifest/hash_cache.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/ns.hpp"
#include "common/signature.hpp"
#include "core/digest.hpp"
#include "workspace/cache_dir.hpp"
#include "workspace/state.hpp"

namespace brivel::workspace {
namespace {

// 0 when the attribute is missing or false, else int() of it.
py::object stat_field(py::handle st, const char* attr) {
    // A missing attribute comes back as None, and a falsy one becomes 0.
    py::object v = py::getattr(st, attr, py::none());
    if (!args::truthy(v)) return py::int_(0);
    return to_int(v);
}

py::object stat_signature(py::object st) {
    py::object mtime = stat_field(st, "st_mtime_ns");
    py::object ctime = stat_field(st, "st_ctime_ns");
    py::object inode = stat_field(st, "st_ino");
    py::object size = to_int(st.attr("st_size"));
    // A zero mtime or inode yields no signature, so such a file gets no cache entry; a zero ctime
    // is kept.
    if (mtime.equal(py::int_(0)) || inode.equal(py::int_(0))) return py::none();
    py::dict stat_sig;
    // Insertion order matches signature_key's order, which written_form requires for the core
    // writer.
    stat_sig["size"] = size;
    stat_sig["mtime_ns"] = mtime;
    stat_sig["ctime_ns"] = ctime;
    stat_sig["inode"] = inode;
    return stat_sig;
}

py::object hash_cache_hit(py::object cached, py::object stat_sig) {
    args::exact_dict(cached, "cached", true);
    args::exact_dict(stat_sig, "sig", true);
    // A None or empty entry or signature is a miss without comparing.
    if (cached.is_none() || !args::truthy(cached) || stat_sig.is_none() || !args::truthy(stat_sig)) return py::none();
    // Members are compared through Python equality; one missing from both sides is None on each
    // and matches.
    return matching_hash(cached, [&](int k) { return member_or_none(stat_sig, signature_key(k)); });
}

py::object hash_cache_dir() { return cache_subdir(kHashCacheFolder); }

py::object hash_cache_path(py::object root) {
    // A None root maps to "__noroot__"; otherwise the resolved path text, so different spellings
    // of one directory share a cache file.
    py::object key = root.is_none() ? py::str("__noroot__") : py::str(root.attr("resolve")());
    // surrogatepass lets a path holding lone surrogates still encode.
    py::bytes utf8 = key.attr("encode")("utf-8", "surrogatepass");
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(utf8.ptr(), &data, &n);
    digest::Sha256Raw raw = digest::sha256(data, static_cast<std::size_t>(n));
    // The file name is a short hex prefix of the SHA-256 of the root text, plus ".json".
    std::string name = digest::hex(raw.data(), 8) + ".json";
    // Called through the namespace, so a replaced _hash_cache_dir is honored.
    return divide(ns::call("_hash_cache_dir"), py::str(name));
}

py::object load_hash_cache(py::object path) {
    // With the cache disabled the file is not read at all.
    if (!ns::get_bool("HASH_CACHE_ENABLED")) return py::dict();
    py::object entries = py::none();
    // A missing file, a read error, bad JSON or a non-dict top level all leave entries as None.
    errors::best_effort([&] {
        py::object json = ns::import("json");
        entries = json.attr("loads")(path.attr("read_text")()).attr("get")("entries");
    });
    // A missing or non-dict "entries" member also gives an empty dict.
    if (PyDict_Check(entries.ptr())) return entries;
    return py::dict();
}

}  // namespace

// Indexes 0 to 3 are size, mtime_ns, ctime_ns and inode, filled by define_hash_cache.
const py::str& signature_key(int i) { return state().entry_keys[i]; }

const py::str& sha256_key() { return state().entry_keys[4]; }

// d must be a dict; an absent key gives None, while lookup errors such as an unhashable key
// propagate.
py::object member_or_none(py::handle d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::none();
}

py::object matching_hash(py::handle cached, const std::function<py::object(int)>& current) {
    py::object sha = member_or_none(cached, sha256_key());
    // A None or empty hash is a miss.
    if (!args::truthy(sha)) return py::none();
    py::str text = to_str(sha);
    // Only a 64-character text, the length of a hex SHA-256, counts as a hash.
    if (PyUnicode_GET_LENGTH(text.ptr()) != 64) return py::none();
    for (int k = 0; k < 4; ++k)
        if (!member_or_none(cached, signature_key(k)).equal(current(k))) return py::none();
    return text;
}

void define_hash_cache(py::module_& m) {
    const char* names[] = {"size", "mtime_ns", "ctime_ns", "inode", "sha256"};
    // The keys are interned once and shared, so every entry uses the same str objects.
    for (int i = 0; i < 5; ++i) state().entry_keys[i] = intern(names[i]);
    sig::def(m, "_hash_cache_dir", {},
             "Return the hash-cache directory, $BRIVEL_CACHE_DIR/hashcache (default\n"
             "~/.brivel_cache/hashcache), creating it when possible.",
             [](const sig::Bound&) { return hash_cache_dir(); });
    sig::def(m, "_hash_cache_path", {sig::arg("root")},
             "Return the cache file of the project `root` (None: files without a root).",
             [](const sig::Bound& a) { return hash_cache_path(a[0]); });
    sig::def(m, "_load_hash_cache", {sig::arg("path")},
             "Return the entries of the cache file `path`; {} when it is missing, unreadable or\n"
             "malformed, or when HASH_CACHE_ENABLED is false.",
             [](const sig::Bound& a) { return load_hash_cache(a[0]); });
    sig::def(m, "_stat_signature", {sig::arg("st")},
             "Return the cache signature {size, mtime_ns, ctime_ns, inode} of the stat result `st`,\n"
             "or None when it has no modification time or inode.",
             [](const sig::Bound& a) { return stat_signature(a[0]); });
    sig::def(m, "_hash_cache_hit", {sig::arg("cached"), sig::arg("sig")},
             "Return the stored hash of the cache entry `cached` when its signature equals `sig`, else None.",
             [](const sig::Bound& a) { return hash_cache_hit(a[0], a[1]); });
    // Looked up after the defs, so state holds whatever these names refer to in the namespace.
    state().hash_cache_path = ns::get("_hash_cache_path");
    state().load_hash_cache = ns::get("_load_hash_cache");
}

}  // namespace brivel::workspace
