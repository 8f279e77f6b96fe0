// The one unit of cx_test_pch, the target whose precompiled header every test program reuses
// (cmake/cx.cmake).
