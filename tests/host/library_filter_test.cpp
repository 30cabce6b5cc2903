/*
 * Checks that block_rules turns the CDN addresses into JSON rules that match those addresses and
 * reject near variants of them. The address list itself is held against the script tags of the
 * embedded page, so the two must change together. The generated patterns are run through
 * std::regex.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "assets.h"
#include "library_filter.h"

namespace {

// An unknown path gives an empty string, so the caller asserts that the page is not empty before
// it searches it.
std::string embedded(std::string_view path) {
    for (const auto& f : embedded_files())
        if (f.path == path) return std::string(f.data);
    return {};
}

// The filter covers exactly the scripts the page asks a CDN for.
TEST(LibraryFilter, NamesEveryRemoteScriptOfThePage) {
    const std::string page = embedded("index.html");
    ASSERT_FALSE(page.empty());
    std::vector<std::string> remote;
    // Group 1 is the address without its quotes. A script with a relative src does not match and
    // is left out.
    const std::regex script(R"re(<script src="(https?://[^"]+)")re");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it)
        remote.push_back((*it)[1]);
    // Compares vectors, so order and repeats count too.
    EXPECT_EQ(remote, std::vector<std::string>(CDN_LIBRARY_URLS.begin(), CDN_LIBRARY_URLS.end()));
}

// Each rule blocks its whole address and nothing else. The rule language's
// patterns read like ECMAScript ones for the characters used here.
TEST(LibraryFilter, RulesBlockExactlyTheAddresses) {
    const auto rules = nlohmann::json::parse(block_rules(CDN_LIBRARY_URLS));
    ASSERT_EQ(rules.size(), CDN_LIBRARY_URLS.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string url(CDN_LIBRARY_URLS[i]);
        const auto& rule = rules[i];
        EXPECT_EQ(rule["action"], nlohmann::json({{"type", "block"}}));
        EXPECT_EQ(rule["trigger"]["url-filter-is-case-sensitive"], true);
        EXPECT_EQ(rule["trigger"].size(), 2u) << "no other trigger narrows or widens the rule";
        const std::regex pattern(rule["trigger"]["url-filter"].get<std::string>());
        EXPECT_TRUE(std::regex_search(url, pattern)) << url;
        // An unescaped dot in the pattern would accept this variant: "a.b" becomes "axb".
        std::string dots_as_any = url;
        std::replace(dots_as_any.begin(), dots_as_any.end(), '.', 'x');
        // Suffixes test the end anchor and the "x" prefix the start anchor. substr(5) drops
        // "https", leaving an http address.
        const std::string others[] = {
            url + "?v=1", url + "#x", url + "/", "x" + url, dots_as_any,
            "http" + url.substr(5), url.substr(0, url.size() - 1),
        };
        for (const auto& other : others) EXPECT_FALSE(std::regex_search(other, pattern)) << other;
    }
}

TEST(LibraryFilter, EscapesEveryOperator) {
    // The address ends in one backslash, expected below as two, followed by the end anchor.
    const std::string_view urls[] = {"https://a.b/c+d?e=(f)|[g]{h}*$^\\"};
    const auto rules = nlohmann::json::parse(block_rules(urls));
    EXPECT_EQ(rules[0]["trigger"]["url-filter"], R"(^https://a\.b/c\+d\?e=\(f\)\|\[g\]\{h\}\*\$\^\\$)");
}

}  // namespace
