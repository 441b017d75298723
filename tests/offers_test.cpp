// Which printers a session is offered, by the groups of its user: the
// first rule for everyone or for one of the user's groups, its primary
// group or any other.
#include "client/offers.h"

#include <gtest/gtest.h>
#include <grp.h>

#include <string>
#include <vector>

namespace {

gid_t gid_of(const char *name)
{
    const group *g = getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// An offer as text: "all", "default", or its patterns.
std::string describe(const devs_offer &o)
{
    if (o.kind == devs_offer::all)
        return "all";
    if (o.kind == devs_offer::default_only)
        return "default";
    std::string out = "named:";
    for (const auto &p : o.patterns)
        out += " " + p;
    return out;
}

TEST(Offers, RulesHoldForTheGroupsOfTheUser)
{
    const gid_t lp = gid_of("lp"), daemon_group = gid_of("daemon"), other = 54321;
    ASSERT_NE(lp, static_cast<gid_t>(-1));
    ASSERT_NE(daemon_group, static_cast<gid_t>(-1));
    struct offer_case {
        const char *setting;
        gid_t gid;
        std::vector<gid_t> groups;
        const char *offered;
    };
    const offer_case cases[] = {
        {"@lp=rawq;all", lp, {}, "named: rawq"},
        // A group the user is a member of beside their own.
        {"@lp=rawq;all", other, {other, lp}, "named: rawq"},
        {"@lp=rawq;all", other, {other}, "all"},
        {"@lp=default", other, {daemon_group}, "named:"},
        {"@lp=default", other, {daemon_group, lp}, "default"},
        // The first rule that holds, in the order written.
        {"@daemon=default;@lp=all", other, {lp, daemon_group}, "default"},
        {"@lp=a*,b;@daemon=default", daemon_group, {daemon_group, lp}, "named: a* b"},
        {"default", other, {}, "default"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(offers_parse(c.setting), std::nullopt) << c.setting;
        EXPECT_EQ(describe(offers_for(c.gid, c.groups)), c.offered) << c.setting << " gid " << c.gid;
    }
}

} // namespace
