// The unoptimised definition of the per-line tally, kept for tests.
//
// This is what the fast paths in src/ must equal byte for byte in their
// results: lines read with getline, fields split with strtok, addresses checked
// with inet_pton, numbers read with strtoll, geolocation looked up by text with
// MMDB_lookup_string (and, for the geolocation tables and entry reader, by
// binary address with the library's lookup and queries, corruption told
// apart). It is written for plainness, not speed; only the
// visitor sketches are shared with the product (they are not what is checked
// here).
//
// The splitters write NUL bytes into the buffer they are given, as strtok
// does; every field points into that buffer and an absent field is nullptr.
#pragma once

#include "tally.h"

#include <array>
#include <cstdio>
#include <maxminddb.h>
#include <string_view>

namespace vestrel::reference {

struct LineFields {
    char *remote_host = nullptr;
    char *date = nullptr;
    char *request = nullptr;
    char *status = nullptr;
    char *size = nullptr;
};

struct DateFields {
    char *day = nullptr;
    char *month = nullptr;
    char *year = nullptr;
    char *hour = nullptr;
    char *minute = nullptr;
    char *second = nullptr;
};

struct RequestFields {
    char *method = nullptr;
    char *protocol = nullptr;
};

// `line` is the NUL-terminated text of one line as getline returned it.
LineFields parse_log_line(char *line);
DateFields parse_log_date(char *date);
RequestFields parse_request(char *request);

// AF_INET or AF_INET6 as inet_pton accepts `host` (IPv4 tried first), with
// the binary form in `bytes` (4 or 16 bytes); 0 when neither accepts it.
int address_family(const char *host, unsigned char bytes[16]);

// strtonum(text, minval, maxval) written with strtoll: true and the value in
// `value` when accepted.
bool parse_number(const char *text, long long minval, long long maxval, long long &value);

// Country and continent of `host` (an address inet_pton accepted) through
// MMDB_lookup_string: indexes into country_codes and continent_codes, -1
// where nothing counts.
Location locate(MMDB_s &mmdb, const char *host);

// The index in `codes` of the first code equal to a value's first two
// bytes; -1 when the value is absent, not a UTF-8 string, shorter than two
// bytes or in no row.
template <std::size_t N>
int match_code(const MMDB_entry_data_s &data, const std::array<std::string_view, N> &codes) {
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING || data.data_size < 2) return -1;
    for (std::size_t i = 0; i < N; ++i)
        if (codes[i][0] == data.utf8_string[0] && codes[i][1] == data.utf8_string[1])
            return static_cast<int>(i);
    return -1;
}

// Whether a libmaxminddb status says the database is corrupt, as opposed to
// "no such network" or "no such value", which only mean no answer.
bool is_corrupt(int status);

// What an entry says by the library's queries ("country"/"iso_code", then
// "continent"/"code"), with a corrupt database told apart from a missing
// value: MMDB_SUCCESS with its answer, or the status of the failed query
// with GEO_NOTHING. The program's entry reader (read_entry_answer) is held
// to it.
int read_answer(MMDB_entry_s &entry, GeoAnswer &answer);

// What the database says of one binary address by the library's lookup
// (MMDB_lookup_sockaddr), then read_answer: MMDB_SUCCESS, or the status of
// a corrupt database with an empty location. The flattened tables
// (find_location) are held to it.
int resolve_location(MMDB_s &mmdb, const Address &address, Location &location);

// The reference tally writes to the same record as the product; with
// `geo` set only geo->mmdb is used (no cache).
using ReferenceState = vestrel::Tally;

// Counts one line (NUL-terminated, newline included when there is one).
void tally_line(ReferenceState &state, char *line);

// Tallies every line of `file` read with getline, then sets the totals and
// visitor estimates. The sketches must have been created by the caller.
// Returns 0, or -1 when reading failed.
int reference_tally_file(FILE *file, ReferenceState &state);

} // namespace vestrel::reference
