// mq4410-check [--user NAME] [--root DIR]: runs the troubleshooting checks and prints one line
// per check. Exit status 0 when a scan can work, 1 when a check failed, 2 for a usage error.
#include "check/check.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUsage[] = "usage: mq4410-check [--user NAME] [--root DIR]\n";

} // namespace

int main(int argc, char** argv) {
    CheckSettings settings;
    settings.user = CUser::Current();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((arg == "--user" || arg == "--root") && i + 1 < argc) {
            const char* value = argv[++i];
            if (arg == "--root") {
                settings.root = value;
                // The fixed paths all begin with a slash.
                while (!settings.root.empty() && settings.root.back() == '/')
                    settings.root.pop_back();
                continue;
            }
            const std::optional<CUser> user = CUser::Named(value);
            if (!user) {
                std::fprintf(stderr, "mq4410-check: no user %s\n", value);
                return 2;
            }
            settings.user = *user;
            continue;
        }
        std::fprintf(stderr, "mq4410-check: unknown argument %s\n%s", argv[i], kUsage);
        return 2;
    }

    // saned's front-end is saned itself: check with the environment its unit gives it.
    if (!settings.user.is_current()) {
        const ServiceEnvironment env = SanedEnvironment(settings.root, settings.user.name());
        if (env.applies) settings.preface.push_back(UseServiceEnvironment(env, settings.root));
    }

    bool failed = false;
    for (const CheckLine& line : RunChecks(settings)) {
        std::puts(FormatLine(line).c_str());
        failed = failed || line.verdict == Verdict::fail;
    }
    return failed ? 1 : 0;
}
