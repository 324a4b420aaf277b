// The browser's address from a trusted proxy's forwarding header: what
// proxies write, and what a browser could smuggle past them or break. Every
// bad value reads as no address at all, never as some other one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway.h"

namespace {

using vellitor::web::forwardedClient;
using Forwarding = vellitor::web::Options::Forwarding;

// One row of a test table. Rows are brace-initialized by position, so the member order matters,
// and a row that stops after the address expects port 0.
struct Case {
    const char* name;
    std::vector<std::string> values;  // the header's field values, in order
    const char* address;              // nullptr: no address
    // 0 means the entry named no usable port. It is compared only when an address is expected, so
    // a port beside nullptr would go unnoticed.
    unsigned port = 0;
};

// Runs every row through forwardedClient under the given header kind. The four tests below differ
// only in that kind and in their tables.
void check(Forwarding header, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the row in any failure reported during this pass of the loop; without it, a
        // failure would point only at the shared lines below.
        SCOPED_TRACE(c.name);
        auto got = forwardedClient(header, c.values);
        // The message reads got->address only when the expectation fails, which is when got holds
        // a value, so a correct empty result is never dereferenced. EXPECT rather than ASSERT lets
        // the remaining rows still run.
        if (c.address == nullptr) {
            EXPECT_FALSE(got) << "took " << got->address << " port " << got->port;
            continue;
        }
        // The lines below dereference got, so an empty result has to end the function here. The
        // rows after it are then not run. ASSERT_TRUE returns without a value, which is why check
        // must stay void.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->address, c.address);
        EXPECT_EQ(got->port, c.port);
    }
}

TEST(Forwarded, XForwardedForTakesTheLastEntry) {
    check(
        Forwarding::XForwardedFor,
        {
            {"one address", {"192.0.2.7"}, "192.0.2.7"},
            {"the nearest proxy's entry is the last", {"203.0.113.9, 198.51.100.2, 192.0.2.7"}, "192.0.2.7"},
            {"a browser's own header comes first", {"6.6.6.6", "192.0.2.7"}, "192.0.2.7"},
            {"spaces and tabs around entries", {" 203.0.113.9 ,\t192.0.2.7 \t"}, "192.0.2.7"},
            {"with a port", {"192.0.2.7:51000"}, "192.0.2.7", 51000},
            {"port 65535", {"192.0.2.7:65535"}, "192.0.2.7", 65535},
            {"bare IPv6", {"2001:db8::1"}, "2001:db8::1"},
            {"IPv6 in brackets", {"[2001:db8::1]"}, "2001:db8::1"},
            {"IPv6 with a port", {"[2001:db8::1]:4711"}, "2001:db8::1", 4711},
            {"IPv6 in capitals, long form", {"2001:0DB8:0:0:0:0:0:1"}, "2001:db8::1"},
            {"IPv4-mapped IPv6 is IPv4", {"::ffff:192.0.2.7"}, "192.0.2.7"},
            {"IPv4-mapped in brackets with a port", {"[::ffff:192.0.2.7]:80"}, "192.0.2.7", 80},
            {"a broken earlier entry does not matter", {"garbage\x01, [x, 192.0.2.7"}, "192.0.2.7"},
        });
}

TEST(Forwarded, XForwardedForRefusesWhatIsNoAddress) {
    check(Forwarding::XForwardedFor,
          {
              {"no header", {}, nullptr},
              {"empty", {""}, nullptr},
              {"the last entry empty", {"192.0.2.7,"}, nullptr},
              {"the last field empty", {"192.0.2.7", ""}, nullptr},
              {"unknown", {"unknown"}, nullptr},
              {"a host name", {"game.example"}, nullptr},
              {"an octet over 255", {"192.0.2.256"}, nullptr},
              {"three octets", {"192.0.2"}, nullptr},
              {"a number", {"3221225991"}, nullptr},
              {"hexadecimal", {"0xc0.0.2.7"}, nullptr},
              {"an empty port", {"192.0.2.7:"}, nullptr},
              {"port 65536", {"192.0.2.7:65536"}, nullptr},
              {"a six-digit port", {"192.0.2.7:000080"}, nullptr},
              {"a negative port", {"192.0.2.7:-1"}, nullptr},
              {"a port with a sign", {"192.0.2.7:+80"}, nullptr},
              {"an unclosed bracket", {"[2001:db8::1"}, nullptr},
              {"bytes after the bracket", {"[2001:db8::1]x"}, nullptr},
              {"IPv4 in brackets", {"[192.0.2.7]"}, nullptr},
              {"empty brackets", {"[]"}, nullptr},
              {"a zone index", {"fe80::1%eth0"}, nullptr},
              {"an encoded zone index in brackets", {"[fe80::1%25eth0]:80"}, nullptr},
              {"a bad IPv6 address", {"2001:db8:::1"}, nullptr},
              {"two addresses without a comma", {"192.0.2.7 192.0.2.8"}, nullptr},
              {"quoted", {"\"192.0.2.7\""}, nullptr},
              {"a NUL after the address", {std::string("192.0.2.7\0", 10)}, nullptr},
              {"a NUL then another address",
               {std::string("6.6.6.6\0"
                            "192.0.2.7",
                            16)},
               nullptr},
              {"a line break", {"192.0.2.7\r\nX-Admin: 1"}, nullptr},
              {"bytes above ASCII", {"192.0.2.7\xc2\xa0"}, nullptr},
              {"full-width digits", {"\xef\xbc\x91\xef\xbc\x99\xef\xbc\x92.0.2.7"}, nullptr},
              {"a very long entry", {std::string(10000, '1')}, nullptr},
              {"a very long IPv6-looking entry", {std::string(5000, ':')}, nullptr},
              {"commas only", {",,,"}, nullptr},
              {"a Forwarded-style value", {"for=192.0.2.7"}, nullptr},
          });
}

TEST(Forwarded, ForwardedTakesTheLastElementsFor) {
    check(Forwarding::Forwarded,
          {
              {"for with other pairs", {"for=192.0.2.60;proto=http;by=203.0.113.43"}, "192.0.2.60"},
              {"the nearest proxy's element is the last",
               {"for=192.0.2.43, for=198.51.100.17"},
               "198.51.100.17"},
              {"a browser's own header comes first", {"for=6.6.6.6", "for=192.0.2.7"}, "192.0.2.7"},
              {"quoted IPv6 with a port", {"for=\"[2001:db8:cafe::17]:4711\""}, "2001:db8:cafe::17", 4711},
              {"quoted IPv6", {"For=\"[2001:db8::1]\""}, "2001:db8::1"},
              {"quoted IPv4", {"for=\"192.0.2.7\""}, "192.0.2.7"},
              {"IPv4 and port unquoted", {"proto=https;for=192.0.2.7:8443"}, "192.0.2.7", 8443},
              {"names in any case", {"FOR=192.0.2.7;PROTO=https"}, "192.0.2.7"},
              {"spaces around pairs and elements",
               {"for=6.6.6.6 ,  for=192.0.2.7 ; proto=https "},
               "192.0.2.7"},
              {"a comma inside quotes splits nothing", {"by=\"a, for=6.6.6.6\";for=192.0.2.7"}, "192.0.2.7"},
              {"an escaped quote inside quotes", {"by=\"a\\\"b\";for=192.0.2.7"}, "192.0.2.7"},
              {"an empty pair", {"for=192.0.2.7;;proto=http;"}, "192.0.2.7"},
              {"an obfuscated port", {"for=\"192.0.2.7:_gazonk\""}, "192.0.2.7"},
          });
}

TEST(Forwarded, ForwardedRefusesWhatIsNoAddress) {
    check(
        Forwarding::Forwarded,
        {
            {"no header", {}, nullptr},
            {"empty", {""}, nullptr},
            {"no for", {"by=203.0.113.43;proto=https"}, nullptr},
            {"for in an earlier element only", {"for=192.0.2.7, proto=https"}, nullptr},
            {"unknown", {"for=unknown"}, nullptr},
            {"an obfuscated node", {"for=_hidden"}, nullptr},
            {"an obfuscated node quoted", {"for=\"_hidden:80\""}, nullptr},
            {"for twice in one element", {"for=192.0.2.7;for=198.51.100.1"}, nullptr},
            {"a pair without a value sign", {"for"}, nullptr},
            {"a pair without a name", {"=192.0.2.7"}, nullptr},
            {"a pair with a bad name", {"f@r=1.2.3.4;for=192.0.2.7"}, nullptr},
            {"an empty value", {"for="}, nullptr},
            {"an empty quoted value", {"for=\"\""}, nullptr},
            {"bare IPv6", {"for=2001:db8::1"}, nullptr},
            {"IPv6 without its brackets, quoted", {"for=\"2001:db8::1\""}, nullptr},
            {"an unclosed quote", {"for=\"[2001:db8::1]:4711"}, nullptr},
            {"a quote opened in a browser's field runs into the proxy's", {"x=\"", "for=192.0.2.7"}, nullptr},
            {"a quote inside an unquoted value", {"for=192.0.2.7\"x"}, nullptr},
            {"a space inside an unquoted value", {"for=192.0.2.7 x"}, nullptr},
            {"a backslash at the end of quotes", {"for=\"192.0.2.7\\\""}, nullptr},
            {"an escaped quote in the address", {"for=\"\\\"192.0.2.7\""}, nullptr},
            {"a bad port", {"for=\"[2001:db8::1]:70000\""}, nullptr},
            {"a bad obfuscated port", {"for=\"192.0.2.7:_a/b\""}, nullptr},
            {"a line break", {"for=192.0.2.7\nfor=6.6.6.6"}, nullptr},
            {"a NUL", {std::string("for=192.0.2.7\0", 14)}, nullptr},
            {"an X-Forwarded-For-style value", {"192.0.2.7"}, nullptr},
            {"a very long value", {"for=\"" + std::string(10000, '[') + "\""}, nullptr},
            {"many quotes", {std::string(9999, '"')}, nullptr},
        });
}

}  // namespace
