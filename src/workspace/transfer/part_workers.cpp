// The per-batch and per-part work of an attempt: hashing (checksum mode, on the hash
// workers) and presigning a batch on the look-ahead thread; reading one part and sending it on the part pool.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/ns.hpp"
#include "core/dataparts.hpp"
#include "core/digest.hpp"
#include "core/multipart.hpp"
#include "workspace/state.hpp"
#include "workspace/transfer/file_stream.hpp"
#include "workspace/transfer/multipart_attempt.hpp"
#include "workspace/transfer/part_data.hpp"
#include "workspace/transfer/part_put.hpp"

namespace brivel::workspace {

using namespace pybind11::literals;

py::tuple Attempt::prepare_batch(py::handle batch) {
    args::exact_list(batch, "batch");
    py::dict cks;
    py::object urls;
    if (checksum_parts) {
        std::vector<py::object> values = batch_checksums(batch);
        py::dict by_name;
        std::size_t i = 0;
        for (py::handle pn : batch) {
            cks[pn] = values[i];
            by_name[to_str(pn)] = values[i];
            ++i;
        }
        urls = client.attr("multipart_presign_parts")(presign_ep, sha, upload_id, batch, "checksums"_a = by_name);
    } else {
        urls = client.attr("multipart_presign_parts")(presign_ep, sha, upload_id, batch);
    }
    return py::make_tuple(urls, cks);
}

// The module's own _sha256_region_b64 is run for all the parts at once, side by side on the
// hash workers without the GIL, so that hashing a batch ahead keeps up with the part pool
// sending the one before; a function put in its place is called part after part.
std::vector<py::object> Attempt::batch_checksums(py::handle batch) {
    std::vector<dataparts::Range> ranges;
    bool together = own("_sha256_region_b64", state().sha256_region_b64);
    for (py::handle pn : batch) {
        ranges.push_back(dataparts::part_range(py::cast<long long>(to_int(pn)), part_size, size));
        together = together && ranges.back().offset >= 0;  // else the function raises its own error
    }
    std::vector<py::object> out;
    if (!together) {
        for (const auto& r : ranges)
            out.push_back(ns::call("_sha256_region_b64", path, py::int_(r.offset), py::int_(r.length)));
        return out;
    }
    std::vector<multipart::Region> regions;
    for (const auto& r : ranges)
        regions.push_back({static_cast<std::uint64_t>(r.offset), static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.length))});
    const auto workers = static_cast<std::size_t>(hash_workers());
    std::vector<digest::Sha256Raw> raw;
    const int err = interrupt::run([&](const cancel::Token& stop) {
        return multipart::sha256_regions(file.c_str(), regions, raw, workers, &stop, std::size_t{1} << 20, &found);
    });
    if (err) raise_read_error(err, file);
    for (const auto& d : raw) out.push_back(py::str(digest::base64(d.data(), d.size())));
    return out;
}

long long Attempt::hash_workers() const {
    long long workers = 1;
    errors::best_effort([&] { workers = std::max(1LL, ns::get_int("UPLOAD_HASH_WORKERS")); });
    return workers;
}

py::tuple Attempt::do_part(py::handle pn_in, py::handle url_in, py::handle ck_in) {
    py::object pn = args::to_int(pn_in, "pn");
    args::exact_str(url_in, "presigned_url", true);
    args::exact_str(ck_in, "ck", true);
    const long long n = py::cast<long long>(pn);
    auto r = dataparts::part_range(n, part_size, size);
    const auto offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.offset));
    const auto length = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r.length));
    // The whole part is held in memory until its PUT has ended, retries included.
    std::string md5;
    py::bytes data = read_part(file, offset, length, &md5,
                               length == static_cast<std::uint64_t>(part_size) ? take_spare() : py::object(), &found);
    const auto got = static_cast<std::uint64_t>(PyBytes_GET_SIZE(data.ptr()));
    if (got != length)
        raise_changed_file(path, "part " + std::to_string(n) + " has " + std::to_string(got) + " of " +
                                     std::to_string(length) + " bytes");
    py::object ck = py::reinterpret_borrow<py::object>(ck_in);
    py::cpp_function fresh_url([self = shared_from_this(), n, ck]() { return self->remint(n, ck); },
                               py::name("_remint"));
    py::object url = py::reinterpret_borrow<py::object>(url_in);
    if (!args::truthy(url)) url = fresh_url();
    // The class's own _put_part_bytes gets the MD5 hashed as the part was read; an override
    // is called as the method, with the arguments it documents.
    py::object put = client.attr("_put_part_bytes");
    py::object etag = own_method(put, client, state().put_part_bytes)
                          ? put_part(client, url, data, ck, fresh_url, md5)
                          : put(url, data, "checksum_b64"_a = ck, "remint"_a = fresh_url);
    keep_spare(std::move(data));
    return py::make_tuple(pn, etag, ck);
}

py::object Attempt::take_spare() {
    if (spare_parts.empty()) return py::object();
    py::object out = std::move(spare_parts.back());
    spare_parts.pop_back();
    return out;
}

// Kept only while nobody else holds it (an overridden _put_part_bytes may keep its data),
// and never more of them than parts may be in flight.
void Attempt::keep_spare(py::object data) {
    if (spares_closed || Py_REFCNT(data.ptr()) != 1 || static_cast<long long>(spare_parts.size()) >= pool_workers)
        return;
    if (PyBytes_GET_SIZE(data.ptr()) != part_size) return;
    spare_parts.push_back(std::move(data));
}

void Attempt::close_spares() {
    spares_closed = true;
    std::vector<py::object> gone;
    gone.swap(spare_parts);
}

// A fresh URL for one part, signed for the same checksum the part carries.
py::object Attempt::remint(long long pn, py::handle ck) {
    py::list one;
    one.append(py::int_(pn));
    py::str key(std::to_string(pn));
    py::object res;
    if (checksum_parts) {
        py::dict cks;
        cks[key] = ck;
        res = client.attr("multipart_presign_parts")(presign_ep, sha, upload_id, one, "checksums"_a = cks);
    } else {
        res = client.attr("multipart_presign_parts")(presign_ep, sha, upload_id, one);
    }
    PyObject* url = PyObject_GetItem(res.ptr(), key.ptr());
    if (!url) throw py::error_already_set();
    return args::expect(py::reinterpret_steal<py::object>(url), &PyUnicode_Type);
}

}  // namespace brivel::workspace
