// The entries of a database: what one says of country and continent, as one
// answer code, and the caches that read each entry once.
//
// A value counts only when it is a UTF-8 string of at least two bytes whose
// first two bytes equal a table code (case-sensitive); a shorter value, a
// number or a map counts as no value, each of country and continent decided
// by itself. An entry on which the library's queries would fail counts
// nothing, and the failure is handed on.
//
// Cost: a country database has a few hundred distinct entries behind
// millions of networks, so most reads end in the caches (two tables of 4096
// slots, 64 KiB each). A city database has one per city and network, and
// most reads decode one: a pass over the map's members up to its country
// and continent, where the library's two queries would make one each.
#pragma once

#include "results.h"

#include <array>
#include <cstdint>
#include <maxminddb.h>
#include <string_view>

namespace vestrel {

// An answer: the country's index in country_codes plus one in bits 0-7,
// the continent's index in continent_codes plus one in bits 8-10; 0 says
// nothing. encode_answer and decode_answer are the only conversions.
using GeoAnswer = std::uint16_t;
inline constexpr unsigned GEO_ANSWER_BITS = 11;
inline constexpr GeoAnswer GEO_NOTHING = 0;
static_assert(COUNTRY_COUNT < 255 && CONTINENT_COUNT < 8, "an answer's fields hold index + 1");

// The answer for a country and a continent index, -1 for none.
constexpr GeoAnswer encode_answer(int country, int continent) {
    return static_cast<GeoAnswer>((country + 1) | (continent + 1) << 8);
}
static_assert(encode_answer(-1, -1) == GEO_NOTHING,
              "nothing is zero: zeroed tables, the batch's uncounted lookups and "
              "GeoDb's image in .bss rely on it");
static_assert(encode_answer(COUNTRY_COUNT - 1, CONTINENT_COUNT - 1) < 1u << GEO_ANSWER_BITS);

// The answer as indexes: -1 where it names none.
struct Location {
    std::int16_t country = -1;
    std::int16_t continent = -1;
};

constexpr Location decode_answer(GeoAnswer answer) {
    return {static_cast<std::int16_t>((answer & 0xff) - 1),
            static_cast<std::int16_t>((answer >> 8 & 7) - 1)};
}

// What the entry at `offset` in the data section says, read there directly,
// as the library's queries ("country"/"iso_code", then "continent"/"code")
// would: MMDB_SUCCESS with the answer, or MMDB_INVALID_DATA_ERROR with
// GEO_NOTHING where one of those queries would fail, and where it would skip
// a value nested more than 512 deep (the library's own bound on the
// structures it decodes whole; its skip recurses without one, and ends the
// process where the stack runs out). Reads no byte outside the data section.
int read_entry_answer(const MMDB_s &mmdb, std::uint32_t offset, GeoAnswer &answer);

// The answer of one database entry, by its offset in the data section.
struct GeoEntrySlot {
    std::uint64_t key = 0; // offset + 1; 0: the slot is empty
    GeoAnswer answer = GEO_NOTHING;
};

// 4096 entries hold the distinct records of a country database (1024 left
// the flattening of GeoLite2-Country's IPv4 space at 26 ms, 4096 at 21 ms).
inline constexpr unsigned GEO_ENTRY_BITS = 12;

// Entries read so far; emptying it changes no answer.
struct GeoEntryCaches {
    std::array<GeoEntrySlot, std::size_t{1} << GEO_ENTRY_BITS> records{}; // by data offset
    std::array<GeoEntrySlot, std::size_t{1} << GEO_ENTRY_BITS> entries{}; // by map offset
    std::uint64_t decoded = 0; // maps read, not found in `entries`
};

// read_entry_answer of `entry` through the caches: MMDB_SUCCESS with the
// answer, or MMDB_INVALID_DATA_ERROR with GEO_NOTHING (nothing cached then).
int entry_answer(GeoEntryCaches &caches, MMDB_entry_s &entry, GeoAnswer &answer);

} // namespace vestrel
