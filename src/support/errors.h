#pragma once

#include <stdexcept>
#include <string>

namespace velmora {

// A value of the wrong type (or a required value that is missing) met while reading a
// record from a document or from stored JSON. The record is not made.
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value outside the range its reader accepts (for example an instant beyond the
// supported calendar range).
class RangeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace velmora
