#pragma once

#include <stdexcept>
#include <string>

namespace velmora::stack {

// A failure of the local stack: a server that would not start, a request the stack
// refused, a fixture that cannot be read. The message says what and where.
class StackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace velmora::stack
