#pragma once

// Environment variables handed to a test binary on its command line.

#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::testing {

// Takes every "--velmora-env=NAME=value" argument out of argv and sets it, before Qt or
// the C library read the environment (the locale among it).
inline void applyEnvironmentArguments(int& argc, char** argv)
{
    constexpr const char* prefix = "--velmora-env=";
    const std::size_t prefixLength = std::strlen(prefix);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, prefixLength) == 0) {
            const std::string assignment = argv[i] + prefixLength;
            const auto equals = assignment.find('=');
            if (equals != std::string::npos && equals > 0)
                setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
}

} // namespace velmora::testing
