// The one unit of cx_lib_pch, the target whose precompiled header the tree's libraries and
// programs reuse (cmake/cx.cmake).
