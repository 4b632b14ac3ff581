// How a deep link's host is read.
#include "core/base/url.h"

#include <gtest/gtest.h>

using tavorin::url_host;

TEST(DeepLinkHost, IsReadByTheParserNotByPrefix) {
    struct Case {
        std::string_view name;
        std::string_view url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"set-up link", "tavorin-agent://setup", "setup"},
        {"set-up link with a path", "tavorin-agent://setup/checklist?x=1", "setup"},
        {"callback", "tavorin-agent://auth/callback?code=c&state=s", "auth"},
        {"user information is no host", "tavorin-agent://setup@evil.example/", "evil.example"},
        {"a longer host that starts like it", "tavorin-agent://setup.evil/", "setup.evil"},
        {"port left out", "tavorin-agent://setup:80/", "setup"},
        {"no authority", "tavorin-agent:setup", std::nullopt},
        {"empty host", "tavorin-agent:///setup", ""},
        {"case kept", "tavorin-agent://SETUP", "SETUP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(url_host(c.url), c.host);
    }
}
