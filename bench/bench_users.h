// The throw-away accounts benchmarks serve sessions of: zozerode-bench-N,
// made when missing.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// The uid and gid of the first `count` accounts; nothing when one could
/// not be made.
inline std::optional<std::vector<std::pair<uid_t, gid_t>>> bench_users(int count)
{
    std::vector<std::pair<uid_t, gid_t>> users;
    for (int i = 0; i < count; ++i) {
        const std::string name = "zozerode-bench-" + std::to_string(i);
        if (!getpwnam(name.c_str()))
            (void)!std::system(("useradd -M -U -d /nonexistent -s /usr/sbin/nologin " + name).c_str());
        const passwd *pw = getpwnam(name.c_str());
        if (!pw)
            return std::nullopt;
        users.emplace_back(pw->pw_uid, pw->pw_gid);
    }
    return users;
}
