// Which printers sessions are offered: rules tried in order, each for the
// members of one group or for everyone.
#pragma once

#include "devs.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Takes the rules of a setting "[@GROUP=]WHICH[;[@GROUP=]WHICH...]",
/// WHICH being "all", "default" or queue names and patterns separated by
/// commas. Nothing when they were taken; else what is wrong, for the
/// caller to say.
std::optional<std::string> offers_parse(std::string_view setting);
/// What a session of a user with these groups is offered: the first rule
/// for everyone or for one of the groups; none when no rule holds for
/// them; all when there are no rules.
devs_offer offers_for(gid_t gid, const std::vector<gid_t> &groups);
