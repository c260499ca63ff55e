// KORVAN.NET lookup and URLs: a table of files and names, each with the address or the words
// its failure must say.
#include "net/net_names.h"

#include <gtest/gtest.h>

namespace tamo::net {
namespace {

// In a row with ok false, scheme, host and port are fillers that are not compared; in a good row
// says is not used.
struct UrlCase {
    const char* url;
    bool ok;
    Scheme scheme;
    const char* host;
    uint16_t port;
    const char* says;  // a part of why, for a bad one
};

// The good rows show that lbserver falls back to port 1234, that the brackets of an IPv6 address
// are not part of the host, and that a slash at the end is accepted. Among the bad ones, 65536 is
// one more than a 16-bit port can hold, and a scheme in capitals is refused.
const UrlCase kUrls[] = {
    {"rfc2217://layout-pi:2217", true, Scheme::Rfc2217, "layout-pi", 2217, ""},
    {"socket://192.168.0.200:5550", true, Scheme::Socket, "192.168.0.200", 5550, ""},
    {"lbserver://club.local", true, Scheme::LbServer, "club.local", 1234, ""},
    {"lbserver://club.local:4321", true, Scheme::LbServer, "club.local", 4321, ""},
    {"lbserver://[::1]", true, Scheme::LbServer, "::1", 1234, ""},
    {"rfc2217://[fe80::1]:2217/", true, Scheme::Rfc2217, "fe80::1", 2217, ""},
    {"rfc2217://host", false, Scheme::Rfc2217, "", 0, "port is missing"},
    {"socket://host:", false, Scheme::Socket, "", 0, "not a number"},
    {"socket://host:0", false, Scheme::Socket, "", 0, "not a number"},
    {"socket://host:65536", false, Scheme::Socket, "", 0, "not a number"},
    {"socket://host:12a", false, Scheme::Socket, "", 0, "not a number"},
    {"socket://:2217", false, Scheme::Socket, "", 0, "host is missing"},
    {"socket://ho st:1", false, Scheme::Socket, "", 0, "host"},
    {"socket://h/etc/passwd:1", false, Scheme::Socket, "", 0, "host"},
    {"telnet://host:23", false, Scheme::Socket, "", 0, "is not a URL"},
    {"RFC2217://host:1", false, Scheme::Socket, "", 0, "is not a URL"},
    {"lbserver://[::1", false, Scheme::LbServer, "", 0, "closing ]"},
};

TEST(NetUrl, TableOfUrls) {
    for (const UrlCase& c : kUrls) {
        SCOPED_TRACE(c.url);
        std::string why;
        auto a = ParseNetUrl(c.url, why);
        // An assertion that ends the test, because the lines below read through a, which is empty
        // if a good URL was refused.
        ASSERT_EQ(a.has_value(), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(a->scheme, c.scheme);
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
        } else {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
    }
}

// Small letters are accepted, while a leading zero, a number outside 1 to 99 and anything after
// the digits are not.
TEST(NetNames, OnlyNet1ToNet99) {
    EXPECT_EQ(NetNameNumber("NET1"), 1u);
    EXPECT_EQ(NetNameNumber("net42"), 42u);
    EXPECT_EQ(NetNameNumber("NET99"), 99u);
    for (const char* bad : {"NET", "NET0", "NET01", "NET100", "NETX", "NET1A", "NE1", "NET-1"})
        EXPECT_FALSE(NetNameNumber(bad)) << bad;
}

// One lookup: the whole text of a file, the name sought in it and what must come back.
struct FileCase {
    const char* text;
    const char* name;
    bool ok;
    const char* hostOrSays;  // the host found, or a part of why
};

const FileCase kFiles[] = {
    {"NET1 rfc2217://pi:2217\n", "NET1", true, "pi"},
    {"# the club's layout\n\nNET1 socket://a:1  # raw\nNET2\tlbserver://b\n", "NET2", true, "b"},
    {"net3 socket://c:3\r\n", "NET3", true, "c"},
    {"NET1 socket://a:1", "NET1", true, "a"},
    {"NET1 socket://a:1\nNET1 socket://b:2\n", "NET1", true, "a"},
    {"NET1 socket://a:1\n", "NET2", false, "NET2 is not named in KORVAN.NET"},
    {"", "NET1", false, "not named"},
    {"NET1 socket://a:1\nNET2 socket://b\n", "NET2", false, "KORVAN.NET line 2: "},
    {"NET1 socket://a:1\n\n# x\nCOM1 socket://b:2\n", "NET1", true, "a"},
    {"NET1 socket://a:1\n\n# x\nCOM1 socket://b:2\nNET2 socket://c:3\n", "NET2", false,
     "line 4: \"COM1\" is not a name"},
    {"NET1\n", "NET1", false, "line 1: give the name, a blank and one URL"},
    {"NET1 socket://a:1 socket://b:2\n", "NET1", false, "line 1: give the name"},
    {"NET1 ftp://a:1\n", "NET1", false, "line 1: \"ftp://a:1\" is not a URL"},
};

TEST(NetNames, TableOfFiles) {
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.text);
        std::string why;
        auto a = LookUpNetName(c.text, c.name, "KORVAN.NET", why);
        // Ends the test on a mismatch, since a is read through in the good case.
        ASSERT_EQ(a.has_value(), c.ok) << why;
        if (c.ok)
            EXPECT_EQ(a->host, c.hostOrSays);
        else
            EXPECT_NE(why.find(c.hostOrSays), std::string::npos) << why;
    }
}

// Failure texts quote words of the file, as the table above shows. The escape sequence here would
// clear a terminal that printed it raw, so the line must be refused without its escape byte
// appearing in why.
TEST(NetNames, ControlBytesOfTheFileNeverReachTheTexts) {
    std::string why;
    EXPECT_FALSE(LookUpNetName("NET1 \x1b[2Jsocket://a:1\n", "NET1", "KORVAN.NET", why));
    EXPECT_EQ(why.find('\x1b'), std::string::npos) << why;
}

}  // namespace
}  // namespace tamo::net
