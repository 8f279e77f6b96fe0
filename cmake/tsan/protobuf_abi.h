// Read first in every file of a GCC ThreadSanitizer build that uses protobuf (see cmake/deps.cmake).
//
// Debian's libprotobuf is built without the thread checker. Its map_field.h adds two sequence
// counters to MapFieldBase when __SANITIZE_THREAD__ is set, so code compiled with
// -fsanitize=thread sees every map field's members eight bytes further on than the library
// that made them: reflection over any map field then reads a lock as a pointer and crashes.
// The header is read here once with the macro hidden, so the layout is the library's own;
// its include guard keeps it so for every later include. The thread checker still
// instruments the code; only protobuf's own race hint in map fields is lost.
#pragma once

// libstdc++ keys its own thread-checker hooks (the shared_ptr release path) on the same macro:
// its configuration is read with the macro still set.
#include <bits/c++config.h>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
