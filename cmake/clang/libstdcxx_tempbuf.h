// Read first in every unit that clang compiles (see CMakeLists.txt).
//
// libstdc++ 12's std::stable_sort, std::stable_partition and std::inplace_merge use the library's
// own std::get_temporary_buffer, deprecated since C++17; the library silences that for GCC only,
// and clang reports it in every unit that instantiates one of them, against the library's line.
// The header is read here once with that warning off, so it is off for those lines alone; its
// include guard keeps it so for every later include. Deprecations anywhere else still warn.
#pragma once

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
