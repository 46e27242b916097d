#pragma once

// How PlayerVm's files describe a failure in its log lines and error texts.

#include <exception>
#include <string>

namespace velmora::detail {

// A failure's text, and the type it was thrown as (C++ has no stack trace to show).
struct FailureText {
    std::string text;
    std::string type;
};

FailureText describeFailure(std::exception_ptr failure);

} // namespace velmora::detail
