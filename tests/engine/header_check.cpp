// The engine header compiles as C++ too, with no C++ type in it.
#include "header_check.c"

#include <type_traits>

static_assert(std::is_standard_layout_v<VelmoraEngineProject>);
static_assert(std::is_trivially_copyable_v<VelmoraEngineProject>);
