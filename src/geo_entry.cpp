#include "geo_entry.h"

#include "geo_file.h"

#include <cstring>

namespace vestrel {

namespace {

// Country codes are two capital letters, so a 26 x 26 table answers what the
// scan of the 250 codes would; anything else is in no table row.
const std::array<std::int16_t, 26 * 26> country_by_letters = [] {
    std::array<std::int16_t, 26 * 26> index;
    index.fill(-1);
    for (std::size_t i = COUNTRY_COUNT; i-- > 0;)
        index[(country_codes[i][0] - 'A') * 26 + (country_codes[i][1] - 'A')] =
            static_cast<std::int16_t>(i);
    return index;
}();

int two_letter_index(std::string_view code, const std::array<std::string_view, COUNTRY_COUNT> &) {
    const unsigned first = static_cast<unsigned char>(code[0] - 'A');
    const unsigned second = static_cast<unsigned char>(code[1] - 'A');
    return first < 26 && second < 26 ? country_by_letters[first * 26 + second] : -1;
}

int two_letter_index(std::string_view code,
                     const std::array<std::string_view, CONTINENT_COUNT> &codes) {
    return table_index(codes, code);
}

// The index in `codes` of a string value's first two bytes; -1 when it has
// fewer (the length check keeps a short string from being read past).
template <std::size_t N>
int string_code(std::string_view value, const std::array<std::string_view, N> &codes) {
    return value.size() < 2 ? -1 : two_letter_index(value.substr(0, 2), codes);
}

// The names the library's queries for an answer take: "country"/"iso_code",
// then "continent"/"code".
constexpr const char *COUNTRY_PATH[] = {"country", "iso_code"};
constexpr const char *CONTINENT_PATH[] = {"continent", "code"};

// ------------------------------------------------- the data section, direct

// One item of the data section, as the library's decode_one decodes it.
struct Item {
    std::uint32_t offset; // of its control byte
    std::uint32_t type;   // MMDB_DATA_TYPE_*, or 7 + an extended type byte past them
    std::uint32_t size;   // pairs, items or bytes; a pointer's target
    std::uint32_t body;   // where a string's bytes start
    std::uint32_t next;   // after the item's bytes (a map's or array's first member)
};

// Decodes the item at `offset`: true where decode_one succeeds, with the
// same item. Types it has no rule for (data cache containers, end markers,
// extended types past float) are sized as it sizes them.
bool decode(const MMDB_s &mmdb, std::uint32_t offset, Item &item) {
    const std::uint8_t *data = mmdb.data_section;
    const std::uint32_t end = mmdb.data_section_size;
    if (offset >= end) return false;
    item.offset = offset;
    const std::uint8_t control = data[offset++];
    std::uint32_t type = control >> 5;
    if (type == MMDB_DATA_TYPE_EXTENDED) {
        if (offset >= end) return false;
        type = 7u + data[offset++];
    }
    item.type = type;
    const std::uint8_t *p = data + offset;
    if (type == MMDB_DATA_TYPE_POINTER) {
        const std::uint32_t bytes = (control >> 3 & 3u) + 1;
        if (end - offset < bytes) return false;
        const std::uint32_t high = control & 7u;
        item.size = bytes == 1   ? (high << 8 | p[0])
                    : bytes == 2 ? 2048 + (high << 16 | std::uint32_t{p[0]} << 8 | p[1])
                    : bytes == 3 ? 526336 + (high << 24 | std::uint32_t{p[0]} << 16 |
                                             std::uint32_t{p[1]} << 8 | p[2])
                                 : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                       std::uint32_t{p[2]} << 8 | p[3];
        item.next = offset + bytes;
        return true;
    }
    const unsigned low = control & 31u;
    const std::uint32_t extra = low < 29 ? 0 : low - 28;
    if (end - offset < extra) return false;
    const std::uint32_t size = item_size(low, p);
    offset += extra;
    item.size = size;
    item.body = offset;
    if (type == MMDB_DATA_TYPE_MAP || type == MMDB_DATA_TYPE_ARRAY ||
        type == MMDB_DATA_TYPE_BOOLEAN) {
        item.next = offset;
        return true;
    }
    if (end - offset < size) return false;
    if ((type == MMDB_DATA_TYPE_UINT16 && size > 2) ||
        ((type == MMDB_DATA_TYPE_UINT32 || type == MMDB_DATA_TYPE_INT32) && size > 4) ||
        (type == MMDB_DATA_TYPE_UINT64 && size > 8) ||
        (type == MMDB_DATA_TYPE_UINT128 && size > 16) ||
        (type == MMDB_DATA_TYPE_FLOAT && size != 4) || (type == MMDB_DATA_TYPE_DOUBLE && size != 8))
        return false;
    item.next = offset + size;
    return true;
}

// decode, then through a pointer as decode_one_follow: a pointer to a
// pointer fails, and after a pointer to a value that is not a map or array
// the next item is the one after the pointer.
bool follow(const MMDB_s &mmdb, std::uint32_t offset, Item &item) {
    if (!decode(mmdb, offset, item)) return false;
    if (item.type != MMDB_DATA_TYPE_POINTER) return true;
    const std::uint32_t after = item.next;
    if (!decode(mmdb, item.size, item) || item.type == MMDB_DATA_TYPE_POINTER) return false;
    if (item.type != MMDB_DATA_TYPE_MAP && item.type != MMDB_DATA_TYPE_ARRAY) item.next = after;
    return true;
}

// Nesting a skip follows, the library's own bound on the structures it
// decodes whole; its skip has none and recurses, so that a database of a
// few MB nested deeper than its stack holds would end the process.
constexpr unsigned SKIP_DEPTH = 512;

// The offset after `item` and all it holds, as skip_map_or_array finds it
// (a map's keys are decoded but not entered, pointers are not followed):
// true, or false where it fails or the nesting is deeper than SKIP_DEPTH.
// Every step reads at least one byte, so a skip ends within the data
// section's size.
bool skip(const MMDB_s &mmdb, const Item &item, std::uint32_t &next) {
    struct Level {
        std::uint32_t left; // members: keys and values each count
        bool map;
    };
    Level levels[SKIP_DEPTH];
    unsigned depth = 0;
    next = item.next;
    const auto enter = [&](const Item &it) {
        if (it.type != MMDB_DATA_TYPE_MAP && it.type != MMDB_DATA_TYPE_ARRAY) return true;
        if (depth == SKIP_DEPTH) return false;
        const bool map = it.type == MMDB_DATA_TYPE_MAP;
        levels[depth++] = {map ? 2 * it.size : it.size, map};
        return true;
    };
    if (!enter(item)) return false;
    while (depth > 0) {
        Level &level = levels[depth - 1];
        if (level.left == 0) {
            --depth;
            continue;
        }
        const bool key = level.map && level.left % 2 == 0;
        --level.left;
        Item member;
        if (!decode(mmdb, next, member)) return false;
        next = member.next;
        if (!key && !enter(member)) return false;
    }
    return true;
}

bool key_is(const MMDB_s &mmdb, const Item &key, std::string_view name) {
    return key.size == name.size() &&
           std::memcmp(mmdb.data_section + key.body, name.data(), name.size()) == 0;
}

// The code of `member` in the map `value`, as a query goes on from there:
// true with `code` (-1 where there is no such member, `value` is no map or
// the member no table code), false where the query fails. An array's
// members are named by number, so no name is found in one.
template <std::size_t N>
bool member_code(const MMDB_s &mmdb, const Item &value, const char *member,
                 const std::array<std::string_view, N> &codes, int &code) {
    code = -1;
    if (value.type != MMDB_DATA_TYPE_MAP) return true;
    std::uint32_t at = value.next;
    for (std::uint32_t left = value.size; left > 0; --left) {
        Item key;
        if (!follow(mmdb, at, key) || key.type != MMDB_DATA_TYPE_UTF8_STRING) return false;
        if (key_is(mmdb, key, member)) {
            Item found;
            if (!follow(mmdb, key.next, found)) return false;
            if (found.type == MMDB_DATA_TYPE_UTF8_STRING)
                code = string_code(
                    std::string_view(reinterpret_cast<const char *>(mmdb.data_section) + found.body,
                                     found.size),
                    codes);
            return true;
        }
        Item skipped;
        if (!decode(mmdb, key.next, skipped) || !skip(mmdb, skipped, at)) return false;
    }
    return true;
}

// read_entry_answer of the item an entry's offset leads to, `top`.
int answer_of(const MMDB_s &mmdb, const Item &top, GeoAnswer &answer) {
    answer = GEO_NOTHING;
    int country = -1;
    int continent = -1;
    // One pass over the map makes both of the library's queries: each key
    // up to the later of the two that are searched for is checked, and
    // each value before it skipped, as one query or the other would; the
    // value of the earlier one is also skipped, as the other query does. A
    // key that is missing has the whole map searched, as its query would.
    bool country_found = false;
    bool continent_found = false;
    std::uint32_t at = top.next;
    for (std::uint32_t left = top.type == MMDB_DATA_TYPE_MAP ? top.size : 0; left > 0; --left) {
        Item key;
        if (!follow(mmdb, at, key) || key.type != MMDB_DATA_TYPE_UTF8_STRING)
            return MMDB_INVALID_DATA_ERROR;
        Item value;
        if (!country_found && key_is(mmdb, key, COUNTRY_PATH[0])) {
            country_found = true;
            if (!follow(mmdb, key.next, value) ||
                !member_code(mmdb, value, COUNTRY_PATH[1], country_codes, country))
                return MMDB_INVALID_DATA_ERROR;
        } else if (!continent_found && key_is(mmdb, key, CONTINENT_PATH[0])) {
            continent_found = true;
            if (!follow(mmdb, key.next, value) ||
                !member_code(mmdb, value, CONTINENT_PATH[1], continent_codes, continent))
                return MMDB_INVALID_DATA_ERROR;
        }
        if (country_found && continent_found) break;
        if (!decode(mmdb, key.next, value) || !skip(mmdb, value, at))
            return MMDB_INVALID_DATA_ERROR;
    }
    answer = encode_answer(country, continent);
    return MMDB_SUCCESS;
}

} // namespace

int read_entry_answer(const MMDB_s &mmdb, std::uint32_t offset, GeoAnswer &answer) {
    answer = GEO_NOTHING;
    Item top;
    if (!follow(mmdb, offset, top)) return MMDB_INVALID_DATA_ERROR;
    return answer_of(mmdb, top, answer);
}

int entry_answer(GeoEntryCaches &caches, MMDB_entry_s &entry, GeoAnswer &answer) {
    // A country database has a few hundred distinct entries behind millions
    // of networks: most tree walks end at an entry already read. The first
    // cache is keyed by the record's data offset and spares even the decode
    // of its first byte; the second by the offset of the map the entry
    // stands for, after any pointer: a search in a map is linear in its
    // size, and thousands of records can point at one large map, which is
    // then searched once, not once each.
    const std::uint64_t record_key = std::uint64_t{entry.offset} + 1;
    GeoEntrySlot &record = caches.records[(entry.offset * 0x9E3779B1u) >> (32 - GEO_ENTRY_BITS)];
    if (record.key == record_key) {
        answer = record.answer;
        return MMDB_SUCCESS;
    }
    answer = GEO_NOTHING;
    Item top;
    if (!follow(*entry.mmdb, entry.offset, top)) return MMDB_INVALID_DATA_ERROR;
    const std::uint64_t key = std::uint64_t{top.offset} + 1;
    GeoEntrySlot &slot = caches.entries[(top.offset * 0x9E3779B1u) >> (32 - GEO_ENTRY_BITS)];
    if (slot.key != key) {
        ++caches.decoded;
        const int read = answer_of(*entry.mmdb, top, answer);
        if (read != MMDB_SUCCESS) return read;
        slot.key = key;
        slot.answer = answer;
    }
    answer = slot.answer;
    record.key = record_key;
    record.answer = answer;
    return MMDB_SUCCESS;
}

} // namespace vestrel
