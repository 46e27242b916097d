/*
 * Splits the process's command line the way the shell does and turns each argument after the
 * program path into UTF-8. narrowToUtf8 asks for the needed size first, then converts into a
 * buffer of exactly that size.
 */
#include "host/windows/launch_arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>

namespace velmora {

std::vector<std::string> launchArguments()
{
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        return {};
    }
    std::vector<std::string> result;
    // Starts at 1 because index 0 is the program path.
    for (int i = 1; i < count; ++i) {
        result.push_back(narrowToUtf8(arguments[i]));
    }
    // The whole array is one block from CommandLineToArgvW, freed once after every argument was
    // copied.
    LocalFree(arguments);
    return result;
}

std::string narrowToUtf8(const wchar_t* text)
{
    if (text == nullptr) {
        return {};
    }
    const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    // With a length of -1 the count includes the terminating zero, so 1 means an empty text and 0
    // a failure such as an unpaired surrogate.
    if (needed <= 1) {
        return {};
    }
    const int length = needed - 1;
    std::string result(static_cast<std::size_t>(length), '\0');
    // The characters without the terminating zero, which the result does not hold.
    const int characters = static_cast<int>(std::wcslen(text));
    const int converted = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, characters, result.data(),
                                              length, nullptr, nullptr);
    if (converted == 0) {
        return {};
    }
    return result;
}

} // namespace velmora
