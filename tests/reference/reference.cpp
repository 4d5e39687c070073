// The unoptimised definition of the per-line tally, kept for tests: see
// reference.h.
#include "reference/reference.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

namespace vestrel::reference {

LineFields parse_log_line(char *line) {
    LineFields f;
    // An empty string gives all fields nullptr, which tally_line counts as an invalid line.
    if (line[0] == '\0') return f;
    f.remote_host = std::strtok(line, " ");
    std::strtok(nullptr, " ");
    std::strtok(nullptr, "[");
    f.date = std::strtok(nullptr, "]");
    std::strtok(nullptr, "\"");
    f.request = std::strtok(nullptr, "\"");
    f.status = std::strtok(nullptr, " ");
    f.size = std::strtok(nullptr, " \"");
    return f;
}

DateFields parse_log_date(char *date) {
    DateFields d;
    // Split in place the same way: "10/Oct/2000:13:55:36 -0700" gives day "10", month "Oct", year
    // "2000", hour "13", minute "55", second "36". Only the hour is used by tally_line.
    d.day = std::strtok(date, "/");
    d.month = std::strtok(nullptr, "/");
    d.year = std::strtok(nullptr, ":");
    d.hour = std::strtok(nullptr, ":");
    d.minute = std::strtok(nullptr, ":");
    d.second = std::strtok(nullptr, " ");
    return d;
}

RequestFields parse_request(char *request) {
    RequestFields r;
    // The last space is found before strtok runs, because strtok writes a NUL over the first
    // space; in "GET HTTP/1.1" that is the same space. "GET /a HTTP/1.1" gives method "GET" and
    // protocol "HTTP/1.1"; text with no space gives neither, and a trailing space gives an empty
    // protocol.
    char *sp = std::strrchr(request, ' ');
    if (sp == nullptr) return r;
    r.protocol = sp + 1;
    r.method = std::strtok(request, " ");
    return r;
}

int address_family(const char *host, unsigned char bytes[16]) {
    if (inet_pton(AF_INET, host, bytes) == 1) return AF_INET;
    if (inet_pton(AF_INET6, host, bytes) == 1) return AF_INET6;
    return 0;
}

bool parse_number(const char *text, long long minval, long long maxval, long long &value) {
    char *end = nullptr;
    // errno is cleared first because strtoll sets it only on error, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // Rejected: no digits at all, any byte after the digits (so "200\r" fails), overflow of long
    // long, or a value outside the range. strtoll skips leading white space and takes a sign, so "
    // +7" and "007" both read as 7.
    if (end == text || *end != '\0' || errno == ERANGE || v < minval || v > maxval) return false;
    value = v;
    return true;
}

namespace {

// Whole-string, case-sensitive match of `value`: the index of the first equal name, or -1.
template <std::size_t N>
int first_name(const std::array<std::string_view, N> &names, const char *value) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == std::string_view(value)) return static_cast<int>(i);
    return -1;
}

} // namespace

Location locate(MMDB_s &mmdb, const char *host) {
    Location location;
    int gai_error = 0;
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(&mmdb, host, &gai_error, &mmdb_error);
    // Any resolver or database error, or no matching network, returns the default location.
    if (gai_error != 0 || mmdb_error != MMDB_SUCCESS || !result.found_entry) return location;
    // A failed query may leave a half-filled value behind (corrupt data), so
    // only a successful one is read.
    MMDB_entry_data_s data{};
    if (MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS)
        location.country = static_cast<std::int16_t>(match_code(data, country_codes));
    // Zeroed again so the continent query never starts from what the country query left.
    data = MMDB_entry_data_s{};
    if (MMDB_get_value(&result.entry, &data, "continent", "code", nullptr) == MMDB_SUCCESS)
        location.continent = static_cast<std::int16_t>(match_code(data, continent_codes));
    return location;
}

// Only these four statuses mean corruption; callers treat any other failure, such as a path
// missing from an entry, as no answer.
bool is_corrupt(int status) {
    return status == MMDB_CORRUPT_SEARCH_TREE_ERROR || status == MMDB_INVALID_DATA_ERROR ||
           status == MMDB_UNKNOWN_DATABASE_FORMAT_ERROR || status == MMDB_OUT_OF_MEMORY_ERROR;
}

namespace {

// A query for one code: MMDB_SUCCESS with `code` set (-1 when the value is
// not a table code), or the library's status of a corrupt database. Only a
// successful query is matched: on corrupt data libmaxminddb 1.7.1 can fail
// with the value half filled in (has_data set, a string type, a pointer
// that points nowhere).
template <std::size_t N>
int query_code(MMDB_entry_s &entry, const char *key, const char *member,
               const std::array<std::string_view, N> &codes, int &code) {
    MMDB_entry_data_s data{};
    const int status = MMDB_get_value(&entry, &data, key, member, nullptr);
    // A failed query, corrupt or not, yields -1, so a half-filled value is never matched.
    code = status == MMDB_SUCCESS ? match_code(data, codes) : -1;
    // Non-corrupt failures fold into MMDB_SUCCESS: a missing value gives no code but does not stop
    // the reading.
    return is_corrupt(status) ? status : MMDB_SUCCESS;
}

} // namespace

int read_answer(MMDB_entry_s &entry, GeoAnswer &answer) {
    // Reset first so every failing return leaves GEO_NOTHING.
    answer = GEO_NOTHING;
    int country;
    int continent;
    // The continent is queried only when the country query found no corruption; both codes are set
    // before encode_answer reads them, and either may be -1.
    int status = query_code(entry, "country", "iso_code", country_codes, country);
    if (status == MMDB_SUCCESS)
        status = query_code(entry, "continent", "code", continent_codes, continent);
    if (status == MMDB_SUCCESS) answer = encode_answer(country, continent);
    return status;
}

int resolve_location(MMDB_s &mmdb, const Address &address, Location &location) {
    location = Location{};
    // Zero-filled, so the port and the other sockaddr fields stay zero and only family and address
    // are set.
    sockaddr_storage storage{};
    if (address.family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        std::memcpy(&sin->sin_addr, address.bytes, 4);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        std::memcpy(&sin6->sin6_addr, address.bytes, 16);
    }
    int mmdb_error = MMDB_SUCCESS;
    MMDB_lookup_result_s result =
        MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr *>(&storage), &mmdb_error);
    // An IPv6 address in an IPv4 database fails without corruption: no
    // network.
    if (mmdb_error != MMDB_SUCCESS) return is_corrupt(mmdb_error) ? mmdb_error : MMDB_SUCCESS;
    // No network holds the address: success with the empty location.
    if (!result.found_entry) return MMDB_SUCCESS;
    GeoAnswer answer;
    const int read = read_answer(result.entry, answer);
    // The location is decoded from the encoded answer, so it holds only what that encoding
    // carries.
    location = decode_answer(answer);
    return read;
}

void tally_line(ReferenceState &state, char *line) {
    Results &r = state.results;
    const LineFields f = parse_log_line(line);
    if (f.remote_host == nullptr) {
        r.invalid_lines += 1;
        return;
    }
    unsigned char bytes[16];
    // Lines whose host inet_pton refuses, such as "example.org" or a bare "\n", add to
    // invalid_lines and to nothing else.
    const int family = address_family(f.remote_host, bytes);
    HllStorage *sketch = nullptr;
    if (family == AF_INET) {
        r.hits_ipv4 += 1;
        sketch = &state.ipv4;
    } else if (family == AF_INET6) {
        r.hits_ipv6 += 1;
        sketch = &state.ipv6;
    } else {
        r.invalid_lines += 1;
        return;
    }
    // The sketch gets the host's text, not its binary form, so two spellings of one address, such
    // as "::1" and "0::1", are separate items.
    vestrel::insert(*sketch, f.remote_host, static_cast<std::int32_t>(std::strlen(f.remote_host)));

    if (state.geo != nullptr) {
        const Location location = locate(state.geo->mmdb, f.remote_host);
        if (location.country >= 0) r.countries[location.country] += 1;
        if (location.continent >= 0) r.continents[location.continent] += 1;
    }

    long long value = 0;
    if (f.date != nullptr) {
        const DateFields d = parse_log_date(f.date);
        // Hours outside 0 to 23, such as "24", are not counted; the value indexes hours directly.
        if (d.hour != nullptr && parse_number(d.hour, 0, 23, value)) r.hours[value] += 1;
    }
    if (f.request != nullptr) {
        const RequestFields q = parse_request(f.request);
        if (q.method != nullptr) {
            const int i = first_name(method_names, q.method);
            if (i >= 0) r.methods[i] += 1;
        }
        if (q.protocol != nullptr) {
            const int i = first_name(protocol_names, q.protocol);
            if (i >= 0) r.protocols[i] += 1;
        }
    }
    // A status must read as 0 to 599 and indexes the status array directly.
    if (f.status != nullptr && parse_number(f.status, 0, 599, value)) r.status[value] += 1;
    if (f.size != nullptr && parse_number(f.size, 0, INT64_MAX, value)) {
        const auto size = static_cast<std::uint64_t>(value);
        // Bandwidth saturates instead of wrapping: at INT64_MAX - 10 a size of 20 exceeds the 10
        // left, so it becomes INT64_MAX. Keeping it at most INT64_MAX also keeps this subtraction
        // from wrapping.
        if (size > static_cast<std::uint64_t>(INT64_MAX) - r.bandwidth)
            r.bandwidth = INT64_MAX;
        else
            r.bandwidth += size;
    }
}

int reference_tally_file(FILE *file, ReferenceState &state) {
    char *line = nullptr;
    std::size_t capacity = 0;
    // getline keeps and grows one buffer; each line keeps its newline, a last line without one is
    // passed too, and tally_line sees only the bytes before any NUL in a line.
    while (getline(&line, &capacity, file) != -1)
        tally_line(state, line);
    std::free(line);
    // getline returns -1 both at end of file and on error, so ferror tells them apart after the
    // loop.
    if (std::ferror(file)) return -1;

    Results &r = state.results;
    // Totals are set only after the last line: hits add the IPv4 and IPv6 hits, processed lines
    // add the invalid ones, and visits come from the two sketch estimates.
    r.hits_total = r.hits_ipv4 + r.hits_ipv6;
    r.processed_lines = r.hits_total + r.invalid_lines;
    r.visits_ipv4 = static_cast<std::uint64_t>(vestrel::estimate(state.ipv4));
    r.visits_ipv6 = static_cast<std::uint64_t>(vestrel::estimate(state.ipv6));
    r.visits_total = r.visits_ipv4 + r.visits_ipv6;
    return 0;
}

} // namespace vestrel::reference
