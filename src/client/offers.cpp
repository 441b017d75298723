// Which printers sessions are offered, by group.
#include "offers.h"

#include <grp.h>

#include <algorithm>

namespace {

// Turns the setting's text into an ordered list of rules kept for the whole process, and answers
// from it what one user is offered. Parsing fills a list of its own, which replaces the shared one
// only at the end; lookups walk the shared list and stop at the first match. A lookup therefore
// sees only what an earlier successful parse stored.
struct offer_rule {
    std::optional<gid_t> group; // none: for everyone
    devs_offer offer;
};
std::vector<offer_rule> rules;

// "all", "default", or names and patterns separated by commas.
std::optional<std::string> parse_which(std::string_view text, devs_offer &offer)
{
    if (text == "all") {
        offer.kind = devs_offer::all;
        return std::nullopt;
    }
    if (text == "default") {
        offer.kind = devs_offer::default_only;
        return std::nullopt;
    }
    offer.kind = devs_offer::named;
    // "a,b*" gives two patterns; "a,", "a,,b" and an empty text are refused.
    for (size_t start = 0;;) {
        const size_t comma = text.find(',', start);
        const std::string_view pattern =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (pattern.empty())
            return "an empty queue name or pattern";
        offer.patterns.emplace_back(pattern);
        if (comma == std::string_view::npos)
            return std::nullopt;
        start = comma + 1;
    }
}

} // namespace

std::optional<std::string> offers_parse(std::string_view setting)
{
    std::vector<offer_rule> parsed;
    for (size_t start = 0;;) {
        const size_t semicolon = setting.find(';', start);
        std::string_view rule = setting.substr(
            start, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - start);
        offer_rule r;
        if (rule.starts_with('@')) {
            const size_t eq = rule.find('=');
            if (eq == std::string_view::npos || eq == 1)
                return "a group rule is @GROUP=WHICH";
            // For "@lp=all" eq is 3: the name is the 2 characters from offset 1, and removing 4
            // leaves "all".
            const std::string name(rule.substr(1, eq - 1));
            const group *g = getgrnam(name.c_str());
            if (!g)
                return "no group '" + name + "'";
            r.group = g->gr_gid;
            rule.remove_prefix(eq + 1);
        }
        if (auto wrong = parse_which(rule, r.offer))
            return wrong;
        parsed.push_back(std::move(r));
        if (semicolon == std::string_view::npos)
            break;
        start = semicolon + 1;
    }
    // Reached only once each rule has parsed, so a wrong setting leaves the former rules in force.
    rules = std::move(parsed);
    return std::nullopt;
}

devs_offer offers_for(gid_t gid, const std::vector<gid_t> &groups)
{
    if (rules.empty())
        return {};
    // Order decides: in "all;@lp=default" the second rule is never reached.
    for (const auto &r : rules)
        if (!r.group || *r.group == gid ||
            std::find(groups.begin(), groups.end(), *r.group) != groups.end())
            return r.offer;
    // Named without patterns offers no printer, unlike an empty rule list.
    devs_offer none;
    none.kind = devs_offer::named;
    return none;
}
