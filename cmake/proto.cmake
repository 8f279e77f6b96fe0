# Protocol-buffer and gRPC code generation.
#
# Run as a script (cmake -DCX_PROTO_VIEW_IN=... -P proto.cmake) it derives a schema view; see
# cx_proto_view below.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED CX_PROTO_VIEW_IN)
  # Whole-text regex: a line-by-line list would split at every ";" of the schema.
  file(READ "${CX_PROTO_VIEW_IN}" text)
  string(REGEX REPLACE "[^\n]*${CX_PROTO_VIEW_MARK}[^\n]*\n" "" kept "${text}")
  file(WRITE "${CX_PROTO_VIEW_OUT}" "${kept}")
  return()
endif()
set(CX_PROTO_CMAKE_FILE "${CMAKE_CURRENT_LIST_FILE}")
#
# cx_proto_library(<target>
#                  PROTOS <files...>          .proto files, relative to the source tree or absolute
#                  IMPORT_DIRS <dirs...>      roots that give each file its schema file name; the
#                                             first root that holds a file names it
#                  [GRPC]                     also generate the gRPC service code of PROTOS
#                  [GRPC_PROTOS <files...>]   files whose gRPC service code is generated too
#                                             (as GRPC, for these files only)
#                  [PCH]                      precompile the protobuf headers that
#                                             every generated source includes
#                  [DEPS <targets...>])       proto libraries whose files these import
#
# The generated sources land in ${CMAKE_BINARY_DIR}/proto/<target>/, laid out by schema file
# name ("api/migrate_rpc_lister.proto" -> "api/migrate_rpc_lister.pb.h"), and that directory is
# the target's public include directory. Two targets may therefore generate the same schema file
# name (the lister's and the worker's builds of one schema) without seeing each other's headers;
# such targets must never be linked into one binary, because the protobuf runtime refuses two
# files of one name in its registry.
#
# Generated headers are heavy: include them from .cpp files and from headers that only their own
# package includes, never from headers that many packages include.

function(_cx_proto_rel_name proto import_dirs out)
  foreach(root ${import_dirs})
    file(RELATIVE_PATH rel "${root}" "${proto}")
    if(NOT rel MATCHES "^\\.\\./" AND NOT IS_ABSOLUTE "${rel}")
      set(${out} "${rel}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "cx_proto_library: ${proto} lies under none of the import roots ${import_dirs}")
endfunction()

function(_cx_abs_path p out)
  if(IS_ABSOLUTE "${p}")
    set(${out} "${p}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_SOURCE_DIR}/${p}" PARENT_SCOPE)
  endif()
endfunction()

# Headers that every generated source of a library includes (the message runtime, reflection, maps,
# the well-known types). Precompiled once per library, they are parsed once instead of once per
# schema file. The gRPC headers are left out: only the few service files need them, and in every
# message file they cost more to load than they save (measured on the registry schemas: clean
# Release build of the library 51 s with them, 34 s without, 48 s with no precompiled header).
function(_cx_proto_pch target)
  set(headers
      <google/protobuf/arena.h>
      <google/protobuf/arenastring.h>
      <google/protobuf/descriptor.h>
      <google/protobuf/extension_set.h>
      <google/protobuf/generated_enum_reflection.h>
      <google/protobuf/generated_message_reflection.h>
      <google/protobuf/generated_message_util.h>
      <google/protobuf/io/coded_stream.h>
      <google/protobuf/map.h>
      <google/protobuf/map_entry.h>
      <google/protobuf/map_field_inl.h>
      <google/protobuf/message.h>
      <google/protobuf/reflection_ops.h>
      <google/protobuf/repeated_field.h>
      <google/protobuf/unknown_field_set.h>
      <google/protobuf/wire_format.h>
      <google/protobuf/wire_format_lite.h>
      <google/protobuf/duration.pb.h>
      <google/protobuf/wrappers.pb.h>)
  target_precompile_headers(${target} PRIVATE ${headers})
  # ccache caches a compilation that uses a precompiled header only when told to ignore the
  # defines and time macros baked into it; the setting is kept to these targets.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                          "env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

function(cx_proto_library target)
  cmake_parse_arguments(P "GRPC;PCH" "" "PROTOS;GRPC_PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  if((NOT P_PROTOS AND NOT P_GRPC_PROTOS) OR NOT P_IMPORT_DIRS)
    message(FATAL_ERROR "cx_proto_library(${target}): PROTOS and IMPORT_DIRS are required")
  endif()
  set(grpc_abs "")
  foreach(p ${P_GRPC_PROTOS})
    _cx_abs_path("${p}" abs)
    list(APPEND grpc_abs "${abs}")
  endforeach()
  set(any_grpc ${P_GRPC})
  if(grpc_abs)
    set(any_grpc TRUE)
  endif()
  set(out_dir "${CMAKE_BINARY_DIR}/proto/${target}")
  file(MAKE_DIRECTORY "${out_dir}")

  set(roots "")
  foreach(d ${P_IMPORT_DIRS})
    _cx_abs_path("${d}" abs)
    list(APPEND roots "${abs}")
  endforeach()
  # Import roots of the libraries we depend on, so that their files resolve by schema file name.
  set(all_roots ${roots})
  foreach(dep ${P_DEPS})
    get_target_property(dep_roots ${dep} CX_PROTO_IMPORT_DIRS)
    if(dep_roots)
      list(APPEND all_roots ${dep_roots})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all_roots)
  set(import_flags "")
  foreach(r ${all_roots})
    list(APPEND import_flags "-I${r}")
  endforeach()

  set(srcs "")
  set(hdrs "")
  foreach(p ${P_PROTOS} ${P_GRPC_PROTOS})
    _cx_abs_path("${p}" proto)
    _cx_proto_rel_name("${proto}" "${roots}" rel)
    string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
    set(outs "${out_dir}/${stem}.pb.cc" "${out_dir}/${stem}.pb.h")
    set(gen_flags "--cpp_out=${out_dir}")
    if(P_GRPC OR proto IN_LIST grpc_abs)
      list(APPEND outs "${out_dir}/${stem}.grpc.pb.cc" "${out_dir}/${stem}.grpc.pb.h")
      list(APPEND gen_flags "--grpc_out=${out_dir}"
                            "--plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${import_flags} ${gen_flags} "${proto}"
      DEPENDS "${proto}" protobuf::protoc
      COMMENT "Generating C++ code for ${rel} (${target})"
      VERBATIM)
    foreach(o ${outs})
      if(o MATCHES "\\.cc$")
        list(APPEND srcs "${o}")
      else()
        list(APPEND hdrs "${o}")
      endif()
    endforeach()
  endforeach()

  add_library(${target} STATIC ${srcs} ${hdrs})
  # Generated sources each define the same file-local tables (schemas, default instances): they
  # cannot share a unity unit.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  # In the sanitized builds the generated code is compiled unoptimised (it is protoc's output, not
  # code to make fast). It keeps the sanitizers' checks: the inline functions it shares with our
  # code (the standard library's, the shared pointers' counts) are linked once for the whole
  # program, and a copy from an unchecked unit would leave our own calls unchecked and hide the
  # counts' ordering from the thread checker, which then reports races that cannot happen.
  if(CX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_include_directories(${target} PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(any_grpc)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  if(P_PCH)
    _cx_proto_pch(${target})
  elseif(TARGET cx_lib_pch)
    # A library of a few schema files reads the shared precompiled header (protobuf's message
    # layer and gRPC) instead of parsing protobuf's headers once per file.
    target_precompile_headers(${target} REUSE_FROM cx_lib_pch)
    _cx_pch_code_use(${target} cx_lib_pch)
  endif()
  set_target_properties(${target} PROPERTIES CX_PROTO_IMPORT_DIRS "${all_roots}")
endfunction()

# cx_proto_view(<out_proto> SOURCE <proto> DROP_MARK <text>): a build-time copy of <proto> without
# the lines that carry <text>. One schema serves two builds this way (the lister's, and the
# worker's view that lacks a few entries) and the two cannot drift apart.
function(cx_proto_view out_proto)
  cmake_parse_arguments(P "" "SOURCE;DROP_MARK" "" ${ARGN})
  _cx_abs_path("${P_SOURCE}" src)
  add_custom_command(
    OUTPUT "${out_proto}"
    COMMAND ${CMAKE_COMMAND} "-DCX_PROTO_VIEW_IN=${src}" "-DCX_PROTO_VIEW_OUT=${out_proto}"
            "-DCX_PROTO_VIEW_MARK=${P_DROP_MARK}" -P "${CX_PROTO_CMAKE_FILE}"
    DEPENDS "${src}" "${CX_PROTO_CMAKE_FILE}"
    COMMENT "Deriving ${out_proto}"
    VERBATIM)
endfunction()
