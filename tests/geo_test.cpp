// Geolocation (src/geo.cpp) against the library's own lookup: the fixture
// databases in tests/geo and databases written here, per address, through
// whole runs, the flattened tables at every network edge, and the queued
// lookups (tests/support/differential.h).
#include "geo.h"
#include "hll.h"
#include "reference/reference.h"
#include "support/differential.h"
#include "support/mmdb_writer.h"
#include "support/process.h"
#include "tally.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>
#include <ctime>
#include <unistd.h>

namespace vestrel {
namespace {

namespace ref = vestrel::reference;

// The reference looks addresses up with MMDB_lookup_string, whose
// getaddrinfo the static build (cmake/static.cmake) replaces with one that
// resolves nothing; there the comparisons cannot be made.
class DifferentialGeo : public testing::Test {
  protected:
    void SetUp() override {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo *found = nullptr;
        if (getaddrinfo("192.0.2.1", nullptr, &hints, &found) != 0)
            GTEST_SKIP() << "getaddrinfo resolves no address in this build (the static one), "
                            "and the reference's lookups need it";
        freeaddrinfo(found);
    }
};
using namespace test;

// ---------------------------------------------------------------- geolocation

std::string geo_path(const char *name) {
    return std::string(VESTREL_TEST_DIR) + "/geo/" + name;
}

// Every address tests/geo/README.md lists, and text that is no address.
const char *const FIXTURE_HOSTS[] = {
    "77.1.0.1", "0:4d01::1", "77.1.255.254", "::ffff:77.1.2.3", "0:4d01:ffff::5", "2a10::1",
    "2a10:ffff::1", "81.2.69.1", "81.2.69.254", "2a02:cf40::1", "2a02:cf40:ffff::1", "216.160.83.1",
    "2600:1700::1", "1.0.16.1", "2400:2000::1", "200.160.2.1", "2804:14c::1", "1.128.0.1",
    "2403:5800::1", "41.0.0.1", "2c0f:f000::1", "185.121.177.1", "2a0e:b100::1", "89.160.20.1",
    "2a07:1c40:20::1", "89.160.21.1", "2a07:1c40:21::1", "89.160.22.1", "2a07:1c40:22::1",
    "89.160.23.1", "2a07:1c40:23::1", "89.160.24.1", "2a07:1c40:24::1", "89.160.25.1",
    "2a07:1c40:25::1", "89.160.26.1", "2a07:1c40:26::1", "89.160.27.1", "2a07:1c40:27::1",
    "89.160.28.1", "2a07:1c40:28::1", "89.160.29.1", "2a07:1c40:29::1", "89.160.30.1",
    "2a07:1c40:30::1", "89.160.31.1", "2a07:1c40:31::1", "89.160.32.1", "2a07:1c40:32::1",
    "89.160.33.1", "2a07:1c40:33::1", "89.160.34.1", "2a07:1c40:34::1", "::ffff:81.2.69.1",
    "::81.2.69.1", "2002:5102:4501::1", "2001:0:5102:4501::1", "::ffff:89.160.25.1", "192.0.2.1",
    "10.0.0.1", "::ffff:10.0.0.1", "127.0.0.1", "0.0.0.0", "255.255.255.255", "8.8.8.8",
    "81.2.70.1", "89.160.19.1", "89.160.35.1", "2001:db8::1", "::1", "::", "fe80::1",
    "2a07:1c40:19::1", "2a07:1c40:35::1", "2a02:cf41::1",
    // the same addresses written differently, and no addresses at all
    "2A02:CF40::1", "2a02:cf40:0:0:0:0:0:1", "::FFFF:81.2.69.1", "::ffff:5102:4501", "081.2.69.1",
    "81.2.69", "81.2.69.1.5", "example.org", "-", "::ffff:81.2.69.01"};

// Hosts in and around the fixture's networks, many of them, so that the
// tables see repeats and /16s built from any of their addresses.
std::string random_geo_host(Rng &rng) {
    static const char *const v4_nets[] = {"81.2.69.", "216.160.83.", "1.0.16.",      "200.160.2.",
                                          "1.128.0.", "41.0.0.",     "185.121.177.", "81.2.70."};
    static const char *const v6_nets[] = {"2a02:cf40:", "2600:1700:", "2400:2000:", "2804:14c:",
                                          "2403:5800:", "2c0f:f000:", "2a0e:b100:", "2a02:cf41:"};
    char text[64];
    switch (pick(rng, 6)) {
    case 0:
        return std::string(one_of(rng, v4_nets)) + std::to_string(pick(rng, 256));
    case 1:
        return "89.160." + std::to_string(18 + pick(rng, 19)) + "." +
               std::to_string(pick(rng, 256));
    case 2:
        std::snprintf(text, sizeof text, "%s%x::%x", one_of(rng, v6_nets),
                      static_cast<unsigned>(pick(rng, 0x10000)),
                      static_cast<unsigned>(pick(rng, 16)));
        return text;
    case 3:
        return "2a07:1c40:" + std::to_string(18 + pick(rng, 19)) +
               "::" + std::to_string(pick(rng, 9));
    case 4:
        return "::ffff:" + std::string(one_of(rng, v4_nets)) + std::to_string(pick(rng, 256));
    default:
        return chance(rng, 50) ? random_ipv4(rng) : random_ipv6(rng);
    }
}

std::string geo_log(Rng &rng, std::size_t lines) {
    std::vector<std::string> pool(std::begin(FIXTURE_HOSTS), std::end(FIXTURE_HOSTS));
    // Many distinct hosts, most of them seen a few times.
    while (pool.size() < 4096)
        pool.push_back(random_geo_host(rng));
    std::string log;
    for (std::size_t i = 0; i < lines; ++i) {
        std::string line = random_good_line(rng);
        line.replace(0, line.find(' '), pool[pick(rng, pool.size())]);
        log += line;
    }
    return log;
}

// Per address first, so that a difference names the address.
void expect_same_locations(const std::string &db_path, const std::vector<std::string> &hosts) {
    GeoHandle db = open_geo(db_path);
    for (const std::string &host : hosts) {
        const Address address = parse_address(host);
        if (address.family == 0) continue;
        Location fast;
        ASSERT_EQ(find_location(*db, address, fast), MMDB_SUCCESS) << "host " << host;
        const Location slow = ref::locate(db->mmdb, host.c_str());
        EXPECT_EQ(fast.country, slow.country) << "host " << host;
        EXPECT_EQ(fast.continent, slow.continent) << "host " << host;
    }
}

std::uint64_t total(const auto &counts) {
    std::uint64_t sum = 0;
    for (std::uint64_t c : counts)
        sum += c;
    return sum;
}

TEST_F(DifferentialGeo, FixtureAddressesMixedWithManyOthers) {
    const std::string db = geo_path("fixture.mmdb");
    Rng rng(0x5eed0008);
    std::vector<std::string> hosts(std::begin(FIXTURE_HOSTS), std::end(FIXTURE_HOSTS));
    for (int i = 0; i < 500; ++i)
        hosts.push_back(random_geo_host(rng));
    expect_same_locations(db, hosts);

    const std::string log = geo_log(rng, 15000);
    Results results;
    expect_same_run(log, db.c_str(), Through::File_And_Pipe, &results);

    // The run must have found something, or the comparison says little.
    EXPECT_GT(total(results.countries), 2000u);
    EXPECT_GT(total(results.continents), 2000u);
}

TEST_F(DifferentialGeo, IPv4OnlyDatabaseCountsNoIPv6Address) {
    const std::string db = geo_path("ipv4-only.mmdb");
    Rng rng(0x5eed0009);
    std::vector<std::string> hosts(std::begin(FIXTURE_HOSTS), std::end(FIXTURE_HOSTS));
    expect_same_locations(db, hosts);

    std::string v6_log;
    for (const char *host : FIXTURE_HOSTS) {
        if (parse_address(host).family != AF_INET6) continue;
        for (int i = 0; i < 3; ++i) {
            std::string line = random_good_line(rng);
            v6_log += line.replace(0, line.find(' '), host);
        }
    }
    Results v6;
    expect_same_run(v6_log, db.c_str(), Through::File, &v6);
    EXPECT_GT(v6.hits_ipv6, 0u);
    EXPECT_EQ(total(v6.countries), 0u);
    EXPECT_EQ(total(v6.continents), 0u);

    // Mixed with IPv4, whose held addresses do count.
    const std::string mixed = geo_log(rng, 5000);
    Results results;
    expect_same_run(mixed, db.c_str(), Through::File, &results);
    EXPECT_GT(total(results.countries), 0u);
}

// ---------------------------------------------------------------- flat tables

// The first and last address of every network the tree holds (and of every
// empty stretch), found by walking it with the library's node reader.
struct NetworkEdges {
    std::vector<std::array<unsigned char, 16>> v6;
    std::vector<std::array<unsigned char, 4>> v4;
};

void set_bit(unsigned char *bytes, unsigned bit, unsigned value) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit & 7));
    bytes[bit >> 3] =
        static_cast<unsigned char>(value ? bytes[bit >> 3] | mask : bytes[bit >> 3] & ~mask);
}

// Depth-first below `record` at `depth` of `bits`; the IPv4 aliases make the
// fixture's tree a graph, so every path is followed (the fixtures are small).
void collect_edges(const MMDB_s &mmdb, std::uint64_t record, unsigned depth, unsigned bits,
                   std::array<unsigned char, 16> prefix,
                   std::vector<std::array<unsigned char, 16>> &edges) {
    if (record < mmdb.metadata.node_count && depth < bits) {
        MMDB_search_node_s node;
        ASSERT_EQ(MMDB_read_node(&mmdb, static_cast<std::uint32_t>(record), &node), MMDB_SUCCESS);
        set_bit(prefix.data(), depth, 0);
        collect_edges(mmdb, node.left_record, depth + 1, bits, prefix, edges);
        set_bit(prefix.data(), depth, 1);
        collect_edges(mmdb, node.right_record, depth + 1, bits, prefix, edges);
        return;
    }
    std::array<unsigned char, 16> last = prefix;
    for (unsigned bit = depth; bit < bits; ++bit)
        set_bit(last.data(), bit, 1);
    edges.push_back(prefix);
    edges.push_back(last);
}

NetworkEdges network_edges(const MMDB_s &mmdb) {
    NetworkEdges edges;
    std::vector<std::array<unsigned char, 16>> v4;
    std::uint64_t ipv4_root = 0;
    if (mmdb.metadata.ip_version == 6) {
        collect_edges(mmdb, 0, 0, 128, {}, edges.v6);
        for (unsigned i = 0; i < 96 && ipv4_root < mmdb.metadata.node_count; ++i) {
            MMDB_search_node_s node;
            MMDB_read_node(&mmdb, static_cast<std::uint32_t>(ipv4_root), &node);
            ipv4_root = node.left_record;
        }
    }
    collect_edges(mmdb, ipv4_root, 0, 32, {}, v4);
    for (const auto &bytes : v4)
        edges.v4.push_back({bytes[0], bytes[1], bytes[2], bytes[3]});
    return edges;
}

// The edges and their neighbours on both sides, as text.
std::vector<std::string> edge_hosts(const NetworkEdges &edges) {
    std::vector<std::string> hosts;
    char text[INET6_ADDRSTRLEN];
    for (auto bytes : edges.v4) {
        std::uint32_t a = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                          std::uint32_t{bytes[2]} << 8 | bytes[3];
        for (std::uint32_t b : {a - 1, a, a + 1}) {
            const unsigned char out[4] = {
                static_cast<unsigned char>(b >> 24), static_cast<unsigned char>(b >> 16),
                static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)};
            hosts.push_back(inet_ntop(AF_INET, out, text, sizeof text));
        }
    }
    for (auto bytes : edges.v6) {
        hosts.push_back(inet_ntop(AF_INET6, bytes.data(), text, sizeof text));
        // One below and one above: the last byte with carries.
        for (int step : {-1, 1}) {
            std::array<unsigned char, 16> next = bytes;
            for (int i = 15; i >= 0; --i) {
                next[i] = static_cast<unsigned char>(next[i] + step);
                if (next[i] != (step > 0 ? 0x00 : 0xff)) break;
            }
            hosts.push_back(inet_ntop(AF_INET6, next.data(), text, sizeof text));
        }
    }
    return hosts;
}

// The database at `path` (24- or 32-bit records) with its tree written in
// records of `bits` (24, 28 or 32) and `pad` zero bytes before its data,
// where its records of data then lead. Only for data without pointers when
// `pad` is not 0: they would still lead to the old offsets.
std::string with_record_size(const std::string &path, unsigned bits, std::uint32_t pad = 0) {
    const std::string file = test::read_file(path);
    std::uint32_t node_count;
    unsigned from;
    {
        GeoHandle db = open_geo(path);
        node_count = db->mmdb.metadata.node_count;
        from = db->mmdb.metadata.record_size;
    }
    EXPECT_TRUE(from == 24 || from == 32);
    const std::size_t record_bytes = from / 8;
    std::string tree;
    for (std::size_t record = 0; record < std::size_t{node_count} * 2; ++record) {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < record_bytes; ++k)
            value = value << 8 | static_cast<std::uint8_t>(file[record * record_bytes + k]);
        if (value > node_count) value += pad;
        // A 28-bit node: the left record's low 24 bits, a byte of both
        // records' top four, the right record's low 24 bits.
        if (bits == 28 && record % 2 == 1) {
            const std::uint32_t left = static_cast<std::uint8_t>(tree[tree.size() - 1]);
            tree.back() = static_cast<char>(left << 4 | value >> 24);
        }
        for (unsigned shift = (bits == 32 ? 24 : 16);; shift -= 8) {
            tree += static_cast<char>(value >> shift & 0xff);
            if (shift == 0) break;
        }
        if (bits == 28 && record % 2 == 0) tree += static_cast<char>(value >> 24);
    }
    const std::size_t data_start = std::size_t{node_count} * record_bytes * 2 + 16;
    const std::size_t metadata_start = file.rfind("\xab\xcd\xefMaxMind.com");
    EXPECT_NE(metadata_start, std::string::npos);
    std::string metadata = file.substr(metadata_start);
    // record_size, a uint16 of one byte
    const std::string field = "record_size\xa1" + std::string(1, static_cast<char>(from));
    const std::size_t at = metadata.find(field);
    EXPECT_NE(at, std::string::npos);
    metadata[at + field.size() - 1] = static_cast<char>(bits);
    return tree + std::string(16 + std::size_t{pad}, '\0') +
           file.substr(data_start, metadata_start - data_start) + metadata;
}

// The tables built per /16 answer as the library's lookup by text does at
// the first and last address of every network, on both sides of it, and at
// random addresses; in address order and then shuffled, each time into
// fresh tables, so that a /16 is built from its first and from any address.
// The fixture also in 28- and 32-bit records, as city databases and large
// ones have them.
TEST_F(DifferentialGeo, FlatTablesAgreeAtEveryNetworkEdge) {
    Rng rng(0x5eed000b);
    test::TempDir dir;
    for (unsigned bits : {28u, 32u})
        test::write_file(dir.file("fixture-r" + std::to_string(bits) + ".mmdb"),
                         with_record_size(geo_path("fixture.mmdb"), bits));
    struct Case {
        std::string path;
        std::size_t least_found; // addresses with a continent, or the test says little
    };
    const Case cases[] = {
        {geo_path("fixture.mmdb"), 100},         {dir.file("fixture-r28.mmdb"), 100},
        {dir.file("fixture-r32.mmdb"), 100},     {geo_path("ipv4-only.mmdb"), 8},
        {geo_path("country-as-number.mmdb"), 0}, {geo_path("ipv4-tree-as-ipv6.mmdb"), 8}};
    for (const auto &[path, least_found] : cases) {
        SCOPED_TRACE(path);
        std::vector<std::string> hosts;
        {
            GeoHandle db = open_geo(path);
            hosts = edge_hosts(network_edges(db->mmdb));
        }
        for (int i = 0; i < 2000; ++i)
            hosts.push_back(chance(rng, 80) ? random_ipv4(rng) : random_ipv6(rng));
        ASSERT_GT(hosts.size(), 2000u);
        for (int order = 0; order < 2; ++order) {
            if (order == 1) std::shuffle(hosts.begin(), hosts.end(), rng);
            GeoHandle db = open_geo(path);
            std::size_t found = 0;
            for (const std::string &host : hosts) {
                const Address address = parse_address(host);
                ASSERT_NE(address.family, 0) << host;
                Location fast;
                ASSERT_EQ(find_location(*db, address, fast), MMDB_SUCCESS) << host;
                const Location slow = ref::locate(db->mmdb, host.c_str());
                EXPECT_EQ(fast.country, slow.country) << "host " << host;
                EXPECT_EQ(fast.continent, slow.continent) << "host " << host;
                found += slow.continent >= 0;
            }
            EXPECT_GE(found, least_found);
        }
    }
}

// An IPv4 database with one busy /16, 10.20.0.0/16: its 256 /24s take
// turns among DE, US and no network, and 10.20.77.0/24 is split further
// into FR (/25), JP and BR (/26), BR going on through 10.20.78.0/24: the
// /16's list is long (257 runs, searched through its index), and one run crosses a /24's
// edge.
std::string database_with_busy_prefix() {
    std::string data;
    std::uint32_t offsets[5];
    const char *const locations[5][2] = {
        {"DE", "EU"}, {"US", "NA"}, {"FR", "EU"}, {"JP", "AS"}, {"BR", "SA"}};
    for (int i = 0; i < 5; ++i) {
        offsets[i] = static_cast<std::uint32_t>(data.size());
        data += test::mmdb_location(locations[i][0], locations[i][1]);
    }
    const std::uint32_t path_nodes = 16, subtree_nodes = 255, split_nodes = 2;
    const std::uint32_t node_count = path_nodes + subtree_nodes + split_nodes;
    const std::uint32_t empty = node_count;
    auto entry = [&](int i) { return node_count + 16 + offsets[i]; };
    std::string tree;
    const std::uint32_t high = 10u << 8 | 20u;
    for (std::uint32_t depth = 0; depth < 16; ++depth) {
        const unsigned bit = high >> (15 - depth) & 1;
        test::mmdb_record(tree, bit == 0 ? depth + 1 : empty);
        test::mmdb_record(tree, bit == 1 ? depth + 1 : empty);
    }
    // Node 16 + (2^k - 1 + j) is the subtree's node at depth k, index j.
    const std::uint32_t split = path_nodes + subtree_nodes;
    for (std::uint32_t k = 0; k < 8; ++k)
        for (std::uint32_t j = 0; j < 1u << k; ++j)
            for (std::uint32_t bit = 0; bit < 2; ++bit) {
                const std::uint32_t c = 2 * j + bit;
                std::uint32_t value;
                if (k + 1 < 8)
                    value = path_nodes + (1u << (k + 1)) - 1 + c;
                else if (c == 77)
                    value = split;
                else if (c == 78)
                    value = entry(4); // BR: 10.20.77.192's run goes on into it
                else
                    value = c % 3 == 2 ? empty : entry(static_cast<int>(c % 3));
                test::mmdb_record(tree, value);
            }
    test::mmdb_record(tree, entry(2)); // 10.20.77.0/25
    test::mmdb_record(tree, split + 1);
    test::mmdb_record(tree, entry(3)); // 10.20.77.128/26
    test::mmdb_record(tree, entry(4)); // 10.20.77.192/26
    return test::mmdb_file(tree, node_count, data, 4);
}

// ---------------------------------------------------------------- entries

// A pointer of `bytes` bytes (1 to 4) to `offset` in the data section,
// which must lie in the range that size holds.
std::string mmdb_pointer(std::uint32_t offset, unsigned bytes) {
    const std::uint32_t base[] = {0, 2048, 526336, 0};
    const std::uint32_t v = offset - base[bytes - 1];
    EXPECT_TRUE(offset >= base[bytes - 1] && (bytes == 4 || v >> (8 * bytes + 3) == 0));
    std::string out(
        1, static_cast<char>(0x20 | (bytes - 1) << 3 | (bytes < 4 ? v >> (8 * bytes) : 0)));
    for (unsigned k = bytes; k-- > 0;)
        out += static_cast<char>(v >> (8 * k) & 0xff);
    return out;
}

// Entries of every form the reader meets, and corrupt ones: it answers
// what the library's two queries answer, status and codes, for each.
TEST(EntryReader, AnswersAsTheLibrarysQueries) {
    using test::mmdb_control;
    using test::mmdb_string;
    const auto map = [](std::size_t pairs) { return mmdb_control(7, pairs); };
    const auto array = [](std::size_t items) { return mmdb_control(11, items); };
    const auto member = [&](const std::string &key, const std::string &value) {
        return map(1) + mmdb_string(key) + value;
    };
    const auto location = [&](const std::string &country, const std::string &continent) {
        return map(2) + mmdb_string("continent") + member("code", continent) +
               mmdb_string("country") + member("iso_code", country);
    };
    const auto nested = [&](unsigned depth) {
        std::string out;
        for (unsigned i = 0; i < depth; ++i)
            out += array(1);
        return out + mmdb_string("deep");
    };
    // Shared values, at offsets that take pointers of each size, in order.
    std::string data;
    const auto place = [&data](std::uint32_t at, const std::string &bytes) {
        data.resize(at, '\0');
        data += bytes;
    };
    place(0, mmdb_string("country"));
    place(100, member("iso_code", mmdb_string("FR")));
    place(200, mmdb_string("SE"));
    place(3000, member("code", mmdb_string("EU")));
    place(600000, member("iso_code", mmdb_pointer(200, 1)));
    place(600100, mmdb_pointer(100, 4)); // a pointer to a pointer
    place(600200, "");
    // Every kind of scalar, each skipped as a value of a map searched past.
    const std::string scalars =
        map(13) + mmdb_string("d") + mmdb_control(3, 8) + std::string(8, '\x01') +
        mmdb_string("f") + mmdb_control(15, 4) + std::string(4, '\x02') + mmdb_string("b") +
        mmdb_control(4, 3) + "abc" + mmdb_string("u16") + test::mmdb_unsigned(5, 513) +
        mmdb_string("u32") + test::mmdb_unsigned(6, 70000) + mmdb_string("i32") +
        mmdb_control(8, 4) + "\xff\xff\xff\xfe" + mmdb_string("u64") +
        test::mmdb_unsigned(9, 1ull << 40) + mmdb_string("u128") + mmdb_control(10, 16) +
        std::string(16, '\x03') + mmdb_string("t") + mmdb_control(14, 1) + mmdb_string("a") +
        array(3) + map(0) + array(0) + mmdb_string("") + mmdb_string("c") + mmdb_control(12, 2) +
        "xy" + mmdb_string("e") + mmdb_control(13, 0) + mmdb_string("p") +
        mmdb_pointer(0x7fffffff, 4); // skipped, not followed
    struct Case {
        const char *name;
        std::string entry;
        const char *answer; // country and continent, "-" for none; or "corrupt"
    };
    const Case cases[] = {
        {"usual", location(mmdb_string("DE"), mmdb_string("EU")), "DE EU"},
        {"continent last",
         map(2) + mmdb_string("country") + member("iso_code", mmdb_string("DE")) +
             mmdb_string("continent") + member("code", mmdb_string("EU")),
         "DE EU"},
        {"pointers of every size",
         map(3) + mmdb_string("city") + mmdb_pointer(3000, 2) + mmdb_pointer(0, 1) +
             mmdb_pointer(600000, 3) + mmdb_string("continent") + mmdb_pointer(3000, 4),
         "SE EU"},
        {"shared maps",
         map(2) + mmdb_pointer(0, 4) + mmdb_pointer(100, 1) + mmdb_string("continent") +
             mmdb_pointer(3000, 2),
         "FR EU"},
        {"scalars searched past",
         map(3) + mmdb_string("city") + scalars + mmdb_string("continent") +
             member("code", mmdb_string("AS")) + mmdb_string("country") + map(2) +
             mmdb_string("names") + scalars + mmdb_string("iso_code") + mmdb_string("JP"),
         "JP AS"},
        {"duplicate keys",
         map(3) + mmdb_string("country") + member("iso_code", mmdb_string("DE")) +
             mmdb_string("country") + member("iso_code", mmdb_string("US")) +
             mmdb_string("continent") + member("code", mmdb_string("EU")),
         "DE EU"},
        {"a map through the extended type byte",
         std::string("\x02\x00", 2) + mmdb_string("continent") + member("code", mmdb_string("EU")) +
             mmdb_string("country") + member("iso_code", mmdb_string("DE")),
         "DE EU"},
        {"corrupt after both",
         map(3) + mmdb_string("continent") + member("code", mmdb_string("EU")) +
             mmdb_string("country") + member("iso_code", mmdb_string("DE")) + mmdb_string("x") +
             mmdb_control(5, 3) + "abc",
         "DE EU"},
        {"no country", member("continent", member("code", mmdb_string("EU"))), "- EU"},
        {"empty", map(0), "- -"},
        {"an array", array(1) + location(mmdb_string("DE"), mmdb_string("EU")), "- -"},
        {"a string", mmdb_string("DE"), "- -"},
        {"country an array", member("country", array(1) + member("iso_code", mmdb_string("DE"))),
         "- -"},
        {"country a string", member("country", mmdb_string("DE")), "- -"},
        {"code a number", location(test::mmdb_unsigned(5, 0x4445), mmdb_string("EU")), "- EU"},
        {"code one byte", location(mmdb_string("D"), mmdb_string("E")), "- -"},
        {"code three letters", location(mmdb_string("DEU"), mmdb_string("EUR")), "DE EU"},
        {"code lower case", location(mmdb_string("de"), mmdb_string("eu")), "- -"},
        {"nested 512 deep",
         map(2) + mmdb_string("city") + nested(512) + mmdb_string("country") +
             member("iso_code", mmdb_string("DE")),
         "DE -"},
        // A map's keys are not entered when it is searched past: here the
        // inner map(1) is a key, "k" its value, and "v" the next key.
        {"a map as a key of a map searched past",
         map(2) + mmdb_string("city") + map(1) + map(1) + mmdb_string("k") + mmdb_string("v") +
             mmdb_string("x") + mmdb_string("country") + member("iso_code", mmdb_string("DE")),
         "- -"},
        // Corrupt: the library's queries fail, each of them for the reason named.
        {"a pointer to a pointer", mmdb_pointer(600100, 3), "corrupt"},
        {"a pointer past the end", mmdb_pointer(0x7fffffff, 4), "corrupt"},
        {"a key not a string", map(1) + test::mmdb_unsigned(5, 3) + mmdb_string("DE"), "corrupt"},
        {"a key's pointer to a pointer",
         map(1) + mmdb_pointer(600100, 3) + member("iso_code", mmdb_string("DE")), "corrupt"},
        {"a uint16 of three bytes",
         map(2) + mmdb_string("x") + mmdb_control(5, 3) + "abc" + mmdb_string("country") +
             member("iso_code", mmdb_string("DE")),
         "corrupt"},
        {"a float of eight bytes",
         map(2) + mmdb_string("x") + mmdb_control(15, 8) + std::string(8, '\0') +
             mmdb_string("country") + member("iso_code", mmdb_string("DE")),
         "corrupt"},
        {"a string past the end",
         map(1) + mmdb_string("country") + map(1) + mmdb_string("iso_code") + mmdb_control(2, 200),
         "corrupt"},
        {"a map's size past the end", map(2) + mmdb_string("x") + mmdb_string("y") + "\xfe",
         "corrupt"},
        {"a size byte past the end", "\x5d", "corrupt"},
    };
    std::vector<std::uint32_t> offsets;
    for (const Case &c : cases) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        data += c.entry;
    }
    // The last entry's bytes run to the end: nothing after it is read.
    MMDB_s mmdb{};
    mmdb.data_section = reinterpret_cast<const std::uint8_t *>(data.data());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each entry at the end of the section, so that one that runs past
        // its own bytes finds the end.
        mmdb.data_section_size = static_cast<std::uint32_t>(offsets[i] + cases[i].entry.size());
        GeoAnswer direct;
        GeoAnswer queried;
        MMDB_entry_s entry{&mmdb, offsets[i]};
        const int status = read_entry_answer(mmdb, offsets[i], direct);
        EXPECT_EQ(status, ref::read_answer(entry, queried));
        EXPECT_EQ(direct, queried);
        const Location l = decode_answer(direct);
        const auto code = [](int index, const auto &codes) {
            return index < 0 ? std::string("-") : std::string(codes[index]);
        };
        EXPECT_EQ(status != MMDB_SUCCESS
                      ? std::string("corrupt")
                      : code(l.country, country_codes) + " " + code(l.continent, continent_codes),
                  cases[i].answer);
    }
    // Deeper than the library's bound on decoded structures: corrupt,
    // where the library's own skip recurses as deep as the data goes.
    const std::string deep = map(2) + mmdb_string("city") + nested(513) + mmdb_string("country") +
                             member("iso_code", mmdb_string("DE"));
    mmdb.data_section = reinterpret_cast<const std::uint8_t *>(deep.data());
    mmdb.data_section_size = static_cast<std::uint32_t>(deep.size());
    GeoAnswer answer;
    EXPECT_EQ(read_entry_answer(mmdb, 0, answer), MMDB_INVALID_DATA_ERROR);
    EXPECT_EQ(answer, GEO_NOTHING);
}

// Also in 24-bit records, and in 28-bit ones with the data 16 MiB further
// on, so that every record of data has bits in the byte the two records of
// a node share.
TEST_F(DifferentialGeo, LongListAgreesAtEveryAddressOfItsPrefix) {
    test::TempDir dir;
    const std::string path = dir.file("busy.mmdb");
    test::write_file(path, database_with_busy_prefix());
    test::write_file(dir.file("busy-r24.mmdb"), with_record_size(path, 24));
    test::write_file(dir.file("busy-r28.mmdb"), with_record_size(path, 28, 1u << 24));
    for (const char *name : {"busy.mmdb", "busy-r24.mmdb", "busy-r28.mmdb"}) {
        SCOPED_TRACE(name);
        GeoHandle db = open_geo(dir.file(name));
        std::set<int> countries;
        for (std::uint32_t a = (10u << 24 | 20u << 16) - 1; a <= (10u << 24 | 21u << 16); ++a) {
            char host[16];
            std::snprintf(host, sizeof host, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xff, a >> 8 & 0xff,
                          a & 0xff);
            Location fast;
            ASSERT_EQ(find_location(*db, parse_address(host), fast), MMDB_SUCCESS) << host;
            const Location slow = ref::locate(db->mmdb, host);
            ASSERT_EQ(fast.country, slow.country) << host;
            ASSERT_EQ(fast.continent, slow.continent) << host;
            countries.insert(fast.country);
        }
        EXPECT_EQ(countries.size(), 6u); // five countries and none
        // The /16 was flattened into one indexed list, so that the lookups
        // above went through its index.
        const std::uint32_t word = db->caches.ipv4_prefixes[10u << 8 | 20u];
        ASSERT_NE(word & GEO_PREFIX_INDEXED, 0u);
        ASSERT_EQ(word & GEO_PREFIX_ANSWER, 0u);
        EXPECT_EQ(db->runs[(word & ~GEO_PREFIX_INDEXED) - 1].start, 257);
    }
}

// The text of an IPv4 address, or of its IPv4-mapped IPv6 form.
std::string ipv4_text(std::uint32_t a, bool mapped) {
    char text[INET6_ADDRSTRLEN];
    unsigned char bytes[16] = {};
    unsigned char *v4 = mapped ? bytes + 12 : bytes;
    if (mapped) bytes[10] = bytes[11] = 0xff;
    for (int i = 0; i < 4; ++i)
        v4[i] = static_cast<unsigned char>(a >> (24 - 8 * i));
    return inet_ntop(mapped ? AF_INET6 : AF_INET, bytes, text, sizeof text);
}

// The library's answer, and a corrupt database where it finds one; the
// lookups that found one are added to `*failed`.
void expect_same_as_library(GeoDb &db, const std::vector<std::string> &hosts,
                            std::size_t *failed = nullptr) {
    for (const std::string &host : hosts) {
        const Address address = parse_address(host);
        ASSERT_NE(address.family, 0) << host;
        Location fast;
        Location plain;
        const int status = find_location(db, address, fast);
        ASSERT_EQ(status != MMDB_SUCCESS,
                  ref::resolve_location(db.mmdb, address, plain) != MMDB_SUCCESS)
            << host;
        if (status != MMDB_SUCCESS) {
            if (failed != nullptr) ++*failed;
            continue;
        }
        const Location slow = ref::locate(db.mmdb, host.c_str());
        ASSERT_EQ(fast.country, slow.country) << "host " << host;
        ASSERT_EQ(fast.continent, slow.continent) << "host " << host;
    }
}

// The first, the last and a random address of every IPv4 /16, each also
// IPv4-mapped, in random order so that a /16 is built from any of them
// and may be reached first through its mapped form. A full country
// database named by VESTREL_TEST_COUNTRY_DB is checked too, with random
// IPv6 addresses in the ranges such databases fill.
TEST_F(DifferentialGeo, EveryIPv4PrefixAndItsMappedForm) {
    Rng rng(0x5eed000c);
    std::vector<std::string> paths;
    for (const char *name :
         {"fixture.mmdb", "ipv4-only.mmdb", "country-as-number.mmdb", "ipv4-tree-as-ipv6.mmdb"})
        paths.push_back(geo_path(name));
    if (const char *full = std::getenv("VESTREL_TEST_COUNTRY_DB"); full != nullptr && *full != 0)
        paths.push_back(full);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::vector<std::string> hosts;
        for (std::uint32_t high = 0; high < 65536; ++high)
            for (std::uint32_t low : {0u, 0xffffu, static_cast<std::uint32_t>(pick(rng, 0x10000))})
                for (bool mapped : {false, true})
                    hosts.push_back(ipv4_text(high << 16 | low, mapped));
        for (int i = 0; i < 20000; ++i) {
            char text[INET6_ADDRSTRLEN];
            unsigned char bytes[16];
            for (unsigned char &b : bytes)
                b = static_cast<unsigned char>(pick(rng, 256));
            bytes[0] = static_cast<unsigned char>(0x20 + pick(rng, 12)); // 2000::/4 to 2bff::
            hosts.push_back(inet_ntop(AF_INET6, bytes, text, sizeof text));
        }
        std::shuffle(hosts.begin(), hosts.end(), rng);
        GeoHandle db = open_geo(path);
        expect_same_as_library(*db, hosts);
    }
}

// A database with something corrupt in the subtree of one /16: the lookups
// that meet it fail as the library's do, and every other address of that
// /16 has its answer, whichever address reaches the /16 first. The busy
// database with one record of 10.20.5.0/24 pointing past the data section,
// and the broken fixtures.
TEST_F(DifferentialGeo, CorruptSubtreeFailsOnlyTheLookupsThatMeetIt) {
    test::TempDir dir;
    std::string busy = database_with_busy_prefix();
    // The tree's records are 4 bytes (test::mmdb_record), two to a node;
    // node 16 + 127 + 2 is the depth-7 node whose right record holds
    // 10.20.5.0/24.
    const std::size_t record = (std::size_t{16 + 127 + 2} * 2 + 1) * 4;
    busy.replace(record, 4, 4, '\xff');
    const std::string busy_path = dir.file("busy-corrupt.mmdb");
    test::write_file(busy_path, busy);
    const std::string paths[] = {busy_path, geo_path("nodes-plus-one.mmdb"),
                                 std::string(VESTREL_TEST_DIR) + "/fault/half-filled-value.mmdb"};
    Rng rng(0x5eed0022);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        std::vector<std::string> hosts;
        for (std::uint32_t a = 10u << 24 | 20u << 16; a < (10u << 24 | 21u << 16); a += 97)
            hosts.push_back(ipv4_text(a, false));
        for (std::uint32_t high = 0; high < 65536; ++high)
            hosts.push_back(ipv4_text(high << 16 | static_cast<std::uint32_t>(pick(rng, 0x10000)),
                                      chance(rng, 10)));
        for (int i = 0; i < 3000; ++i)
            hosts.push_back(random_ipv6(rng));
        for (int order = 0; order < 2; ++order) {
            std::shuffle(hosts.begin(), hosts.end(), rng);
            GeoHandle db = open_geo(path);
            std::size_t failed = 0;
            expect_same_as_library(*db, hosts, &failed);
            EXPECT_GT(failed, 0u) << "the corruption was met by no lookup";
        }
    }
    // The corruption is where it was put: in 10.20.0.0/16, its /24 alone fails.
    GeoHandle db = open_geo(busy_path);
    Location location;
    EXPECT_NE(find_location(*db, parse_address("10.20.5.1"), location), MMDB_SUCCESS);
    for (const char *host : {"10.20.4.255", "10.20.6.0", "10.20.120.1", "10.20.77.200"})
        EXPECT_EQ(find_location(*db, parse_address(host), location), MMDB_SUCCESS) << host;
}

// Lookups counted through the queue (lists' lookups finished later, at
// random flushes or when the queue is full) count what direct lookups
// count: in the busy database's indexed list of 10.20.0.0/16, which the
// queue reaches through its /16's word, and in the busy lists of a full
// country database too when VESTREL_TEST_COUNTRY_DB names one.
TEST(DifferentialGeoQueue, QueuedLookupsCountWhatDirectOnesDo) {
    Rng rng(0x5eed000e);
    test::TempDir dir;
    const std::string busy = dir.file("busy.mmdb");
    test::write_file(busy, database_with_busy_prefix());
    std::vector<std::string> paths = {geo_path("fixture.mmdb"), geo_path("ipv4-only.mmdb"), busy};
    if (const char *full = std::getenv("VESTREL_TEST_COUNTRY_DB"); full != nullptr && *full != 0)
        paths.push_back(full);
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        GeoHandle queued = open_geo(path);
        GeoHandle direct = open_geo(path);
        Results by_queue;
        Results by_lookup;
        for (int i = 0; i < 200000; ++i) {
            std::string host;
            if (chance(rng, 10)) {
                host = ipv4_text(10u << 24 | 20u << 16 |
                                     static_cast<std::uint32_t>(pick(rng, 0x10000)),
                                 chance(rng, 5));
            } else if (chance(rng, 30)) {
                host = random_geo_host(rng);
            } else if (chance(rng, 60)) {
                host = ipv4_text(static_cast<std::uint32_t>(rng()), chance(rng, 5));
            } else {
                char text[INET6_ADDRSTRLEN];
                unsigned char bytes[16];
                for (unsigned char &b : bytes)
                    b = static_cast<unsigned char>(pick(rng, 256));
                bytes[0] = static_cast<unsigned char>(0x20 + pick(rng, 12));
                bytes[1] = static_cast<unsigned char>(pick(rng, 4)); // a few busy /16s
                host = inet_ntop(AF_INET6, bytes, text, sizeof text);
            }
            const Address address = parse_address(host);
            if (address.family == 0) continue;
            Location location;
            ASSERT_EQ(find_location(*direct, address, location), MMDB_SUCCESS) << host;
            // Only addresses that count something, so that a lost lookup shows.
            if (location.continent < 0) continue;
            lookup_location(*queued, address, by_queue);
            if (chance(rng, 1)) flush_locations(*queued, by_queue);
            if (location.country >= 0) ++by_lookup.countries[location.country];
            if (location.continent >= 0) ++by_lookup.continents[location.continent];
        }
        flush_locations(*queued, by_queue);
        EXPECT_EQ(by_queue.countries, by_lookup.countries);
        EXPECT_EQ(by_queue.continents, by_lookup.continents);
        EXPECT_GT(total(by_lookup.continents), 100u);
    }
}

// An IPv6 database whose IPv4 subtree (::/96) sends 0.0.0.0/1 to DE and
// 128.0.0.0/1 to US, and whose ::ffff:0:0/96 leads to that same subtree,
// to another that answers the other way round, or straight to FR.
std::string database_with_mapped_range(int mapped) {
    std::string data;
    std::uint32_t offsets[3];
    const char *const locations[3][2] = {{"DE", "EU"}, {"US", "NA"}, {"FR", "EU"}};
    for (int i = 0; i < 3; ++i) {
        offsets[i] = static_cast<std::uint32_t>(data.size());
        data += test::mmdb_location(locations[i][0], locations[i][1]);
    }
    // Nodes 0-95: 96 zero bits; 96-110: the ones of bits 81-95 after
    // node 80's right; 111: the IPv4 subtree; 112: the other subtree.
    const std::uint32_t node_count = 113, empty = node_count, ipv4 = 111, other = 112;
    auto entry = [&](int i) { return node_count + 16 + offsets[i]; };
    std::string tree;
    for (std::uint32_t depth = 0; depth < 96; ++depth) {
        test::mmdb_record(tree, depth == 95 ? ipv4 : depth + 1);
        test::mmdb_record(tree, depth == 80 ? 96 : empty);
    }
    for (std::uint32_t node = 96; node <= 110; ++node) {
        test::mmdb_record(tree, empty);
        test::mmdb_record(tree, node < 110    ? node + 1
                                : mapped == 0 ? ipv4
                                : mapped == 1 ? other
                                              : entry(2));
    }
    test::mmdb_record(tree, entry(0));
    test::mmdb_record(tree, entry(1));
    test::mmdb_record(tree, entry(1));
    test::mmdb_record(tree, entry(0));
    return test::mmdb_file(tree, node_count, data, 6);
}

TEST_F(DifferentialGeo, MappedAddressesGoWhereTheTreeLeadsThem) {
    Rng rng(0x5eed000d);
    test::TempDir dir;
    for (int mapped = 0; mapped < 3; ++mapped) {
        SCOPED_TRACE(mapped);
        const std::string path = dir.file("mapped.mmdb");
        test::write_file(path, database_with_mapped_range(mapped));
        std::vector<std::string> hosts = {"::ffff:1.2.3.4", "1.2.3.4",   "::ffff:200.1.1.1",
                                          "200.1.1.1",      "::1.2.3.4", "::ffff:0:1",
                                          "::fffe:1:2"};
        for (int i = 0; i < 200; ++i)
            hosts.push_back(ipv4_text(static_cast<std::uint32_t>(rng()), chance(rng, 70)));
        GeoHandle db = open_geo(path);
        std::set<int> countries;
        for (const std::string &host : hosts)
            countries.insert(ref::locate(db->mmdb, host.c_str()).country);
        EXPECT_EQ(countries.size(), mapped == 2 ? 4u : 3u); // and none
        expect_same_as_library(*db, hosts);
    }
}

// The crafted databases of tests/geo/README.md, made here: IPv4 trees of
// 32-bit records. A DAG of 32 nodes, each leading both ways to the next,
// the last to DE/EU on the left and US/NA on the right: the answer changes
// with every address, and every /16 below holds 65,536 runs.
std::string database_alternating_every_address() {
    const std::string data = test::mmdb_location("DE", "EU") + test::mmdb_location("US", "NA");
    const std::uint32_t node_count = 32;
    std::string tree;
    for (std::uint32_t node = 0; node + 1 < node_count; ++node) {
        test::mmdb_record(tree, node + 1);
        test::mmdb_record(tree, node + 1);
    }
    test::mmdb_record(tree, node_count + 16);
    test::mmdb_record(tree, node_count + 16 +
                                static_cast<std::uint32_t>(test::mmdb_location("DE", "EU").size()));
    return test::mmdb_file(tree, node_count, data, 4);
}

// 16 nodes that lead every /16 to one full subtree of 15 levels, whose
// 32,768 leaves name 8,192 maps in turn; each map holds 50 other keys
// before its country and continent, so that a search in it is long. About
// 10 MB.
std::string database_of_shared_wide_leaves() {
    constexpr std::uint32_t maps = 8192;
    std::string data;
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t m = 0; m < maps; ++m) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        data += test::mmdb_control(7, 52);
        for (int k = 0; k < 50; ++k) {
            char key[8];
            std::snprintf(key, sizeof key, "k%03d", k);
            data += test::mmdb_string(key) + test::mmdb_string("filler value " + std::to_string(m));
        }
        data += test::mmdb_string("continent") + test::mmdb_control(7, 1) +
                test::mmdb_string("code") + test::mmdb_string(m % 2 ? "EU" : "AS");
        data += test::mmdb_string("country") + test::mmdb_control(7, 1) +
                test::mmdb_string("iso_code") +
                test::mmdb_string(std::string(country_codes[m % COUNTRY_COUNT]));
    }
    constexpr std::uint32_t path_nodes = 16, subtree_nodes = (1u << 15) - 1;
    const std::uint32_t node_count = path_nodes + subtree_nodes;
    std::string tree;
    for (std::uint32_t node = 0; node < path_nodes; ++node) {
        test::mmdb_record(tree, node + 1);
        test::mmdb_record(tree, node + 1);
    }
    // Subtree node j (0-based, heap order) is node 16 + j; its children
    // 2j + 1 and 2j + 2, past the last level the leaves.
    for (std::uint32_t j = 0; j < subtree_nodes; ++j)
        for (std::uint32_t side = 1; side <= 2; ++side) {
            const std::uint32_t c = 2 * j + side;
            test::mmdb_record(tree, c < subtree_nodes
                                        ? path_nodes + c
                                        : node_count + 16 + offsets[(c - subtree_nodes) % maps]);
        }
    return test::mmdb_file(tree, node_count, data, 4);
}

double seconds_since(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The flattening's budget: each crafted database counts what the library's
// own lookups count, in at most 20 times their time plus 1 s (51-62 s and
// 11-20 s before the budget, the library 0.07 s and 0.01 s).
TEST_F(DifferentialGeo, CraftedDatabasesTakeTheLibrarysTimeAtMost) {
    test::TempDir dir;
    struct Case {
        const char *name;
        std::string database;
        std::uint32_t lines; // one per /16, spread over the IPv4 space
    };
    const Case cases[] = {{"alternating.mmdb", database_alternating_every_address(), 65536},
                          {"wide.mmdb", database_of_shared_wide_leaves(), 64}};
    const std::string under = emulator();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = dir.file(c.name);
        test::write_file(db, c.database);
        std::string log;
        const std::uint32_t step = 65536 / c.lines;
        for (std::uint32_t high = 0; high < 65536; high += step)
            log += ipv4_text(high << 16 | (high * 40503u & 0xffff), false) +
                   " - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200 1\n";
        const std::string log_path = dir.file("access.log");
        test::write_file(log_path, log);

        GeoHandle slow_geo = open_geo(db);
        SketchedTally slow(slow_geo.get());
        timespec start{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        FILE *file = std::fopen(log_path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(ref::reference_tally_file(file, slow.tally), 0);
        std::fclose(file);
        const double library = seconds_since(start);

        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        GeoHandle fast_geo = open_geo(db);
        SketchedTally fast(fast_geo.get());
        const int fd = open(log_path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tally_stream(fast.tally, fd), 0);
        close(fd);
        finish_totals(fast.tally);
        const double flattened = seconds_since(start);

        EXPECT_EQ(counters_mismatch(fast.tally, slow.tally), "");
        EXPECT_EQ(total(slow.tally.results.countries), c.lines); // every line has a country
        // Under an emulator the two kinds of code slow down by different
        // factors (Debian 13's qemu-user took the wide database past the
        // bound on arm64, Debian 12's did not): the counts above still hold.
        if (under.empty())
            EXPECT_LE(flattened, 20 * library + 1)
                << "the library's lookups took " << library << " s";
        std::printf("%s: %.3f s, the library's lookups %.3f s\n", c.name, flattened, library);
    }
    if (!under.empty())
        GTEST_SKIP() << "time not bounded: it runs under " << under
                     << ", which slows some code far more than other";
}

TEST_F(DifferentialGeo, NumericCodesCountNothing) {
    const std::string db = geo_path("country-as-number.mmdb");
    Rng rng(0x5eed000a);
    std::vector<std::string> hosts(std::begin(FIXTURE_HOSTS), std::end(FIXTURE_HOSTS));
    expect_same_locations(db, hosts);
    const std::string log = geo_log(rng, 5000);
    Results results;
    expect_same_run(log, db.c_str(), Through::File, &results);
    EXPECT_GT(results.hits_total, 0u);
    EXPECT_EQ(total(results.countries), 0u);
    EXPECT_EQ(total(results.continents), 0u);
}

} // namespace
} // namespace vestrel
